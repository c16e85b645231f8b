// The argument area built from /proc: the layout the parser above reads.

#include "platform/proc_arguments.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/child_process.h"
#include "support/test_env.h"

namespace {

using namespace std::string_literals;

TEST(ProcArguments, LayoutOfTheArea) {
    const std::string area = platform::proc_arguments_detail::build_argument_area({"/bin/x", "", "a b"}, "/bin/x");
    int32_t count = 0;
    std::memcpy(&count, area.data(), sizeof(count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(area.substr(4), "/bin/x\0\0\0\0\0\0/bin/x\0\0a b\0"s);
    EXPECT_EQ(area.find("/bin/x", 5), 16u);  // arguments start on an 8-byte boundary
}

TEST(ProcArguments, RealProcess) {
    corvanta_test::ChildProcess child({"/usr/bin/sleep", "30"});
    ASSERT_TRUE(child.started());
    const std::string expected =
        platform::proc_arguments_detail::build_argument_area({"/usr/bin/sleep", "30"}, "/usr/bin/sleep");
    ASSERT_TRUE(corvanta_test::waitFor([&] { return platform::proc_argument_area(child.pid()) == expected; }));
    for (int32_t pid : {0, -1, 0x7ffffff0}) EXPECT_EQ(platform::proc_argument_area(pid), "") << pid;
}

}  // namespace
