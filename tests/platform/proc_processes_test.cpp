#include "platform/proc_processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/child_process.h"
#include "support/test_env.h"

namespace {

const platform::ProcProcess* findPid(const std::vector<platform::ProcProcess>& list, int32_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.pid == pid; });
    return it == list.end() ? nullptr : &*it;
}

TEST(ProcProcesses, ListsUsAndAChildWithPathNameAndArguments) {
    corvanta_test::ChildProcess child({"/usr/bin/sleep", "30", "1.5"});
    ASSERT_TRUE(child.started());
    auto list = platform::proc_list_processes();
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));

    const auto* self = findPid(list, ::getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->exe_path, std::filesystem::read_symlink("/proc/self/exe").string());

    // The child may still be between fork and exec for a moment.
    std::vector<std::string> args;
    for (int i = 0; i < 200 && args.size() != 3; ++i) {
        args = platform::proc_command_line(child.pid());
        if (args.size() != 3) usleep(10000);
    }
    EXPECT_EQ(args, (std::vector<std::string>{"/usr/bin/sleep", "30", "1.5"}));
    list = platform::proc_list_processes();
    const auto* p = findPid(list, child.pid());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->exe_path, "/usr/bin/sleep");
    EXPECT_EQ(p->comm, "sleep");
}

TEST(ProcProcesses, ReplacedExecutableKeepsItsPath) {
    corvanta_test::TempDir dir;
    auto copy = dir / "game-binary";
    std::filesystem::copy_file("/usr/bin/sleep", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    corvanta_test::ChildProcess child({copy.string(), "30"});
    ASSERT_TRUE(child.started());
    for (int i = 0; i < 200 && platform::proc_executable_path(child.pid()) != copy.string(); ++i) usleep(10000);
    ASSERT_EQ(platform::proc_executable_path(child.pid()), copy.string());
    std::filesystem::remove(copy);
    EXPECT_EQ(platform::proc_executable_path(child.pid()), copy.string());
}

TEST(ProcProcesses, UnknownPidsGiveNothing) {
    for (int32_t pid : {0, -1, 0x7ffffff0}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(platform::proc_executable_path(pid), "");
        EXPECT_TRUE(platform::proc_command_line(pid).empty());
    }
}

// A process ends between the reader's open of one of its files and the
// read: the read fails with ESRCH. The file is opened here first and read
// through /proc/self/fd, so the reader meets exactly that moment, every time.
TEST(ProcProcesses, AProcessThatEndsBetweenOpenAndReadIsGoneNotAFault) {
    for (const char* file : {"cmdline", "comm", "status", "stat", "environ"}) {
        SCOPED_TRACE(file);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        const std::string path = "/proc/" + std::to_string(child) + "/" + file;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        std::string text = "unchanged";
        EXPECT_NO_THROW(text = platform::proc_processes_detail::readSmallFile("/proc/self/fd/" + std::to_string(fd)));
        EXPECT_EQ(text, "");
        ::close(fd);
    }
    // A live one still reads whole.
    EXPECT_EQ(platform::proc_processes_detail::readSmallFile("/proc/self/comm").empty(), false);
}

}  // namespace
