#include "platform/machine_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "support/test_env.h"

namespace {

using namespace platform;
using namespace platform::machine_info_detail;

TEST(MachineInfo, CpuBrandIsTheFirstModelName) {
    struct Case {
        const char* cpuinfo;
        const char* brand;
    } cases[] = {
        {"processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel\t\t: 33\nmodel name\t: AMD Ryzen 7 5800X 8-Core "
         "Processor\nflags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: second\n",
         "AMD Ryzen 7 5800X 8-Core Processor"},
        {"model\t\t: 85\nmodel name\t:   Intel(R) Xeon(R)  \n", "Intel(R) Xeon(R)"},
        // arm64 kernels print no model name.
        {"processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n", ""},
        {"", ""},
        {"model name", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cpu_brand_from_cpuinfo(c.cpuinfo), c.brand) << c.cpuinfo;
}

TEST(MachineInfo, FirmwareFilesTrimmedWithFallback) {
    corvanta_test::TempDir dir;
    corvanta_test::writeFile(dir / "product_name", "  Standard PC (Q35 + ICH9, 2009)\n");
    corvanta_test::writeFile(dir / "empty", "\n");
    corvanta_test::writeFile(dir / "board_name", "X570 AORUS\nsecond line\n");
    const std::string missing = (dir / "missing").string();

    EXPECT_EQ(read_first_line((dir / "product_name").string()), "Standard PC (Q35 + ICH9, 2009)");
    EXPECT_EQ(read_first_line(missing), "");
    EXPECT_EQ(first_readable((dir / "product_name").string(), (dir / "board_name").string()),
              "Standard PC (Q35 + ICH9, 2009)");
    EXPECT_EQ(first_readable((dir / "empty").string(), (dir / "board_name").string()), "X570 AORUS");
    EXPECT_EQ(first_readable(missing, (dir / "board_name").string()), "X570 AORUS");
    EXPECT_EQ(first_readable(missing, missing), "");
}

TEST(MachineInfo, DescribesThisMachine) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(machine_platform(), "linux");
    EXPECT_EQ(machine_cpu_architecture(), u.machine);
    EXPECT_EQ(machine_cpu_brand(), cpu_brand_from_cpuinfo(corvanta_test::readFile("/proc/cpuinfo")));
    EXPECT_EQ(machine_model(), first_readable("/sys/class/dmi/id/product_name", "/sys/class/dmi/id/board_name"));
    EXPECT_EQ(machine_video_encoder(), "x264");
}

}  // namespace
