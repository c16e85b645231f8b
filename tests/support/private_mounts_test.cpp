// The mount namespace the service's full-disk and read-only tests put it
// in, when its root is a folder that is no mount point (a chroot, as Debian's
// package builders run tests in), built here on any machine: a child chroots
// into a plain folder first.

#include "support/private_mounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/full_disk.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Gives the jail what a chroot has and the test needs (the machine's
// programs and libraries, and /proc) by bind mounts, in the caller's own
// namespace. Called in a forked child.
bool furnish(const fs::path& jail, std::string& err) {
    for (const char* dir : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "proc"}) {
        const fs::path from = fs::path("/") / dir, to = jail / dir;
        std::error_code ec;
        const fs::file_status is = fs::symlink_status(from, ec);
        if (fs::is_symlink(is)) {
            fs::create_symlink(fs::read_symlink(from, ec), to, ec);
        } else if (fs::is_directory(is)) {
            fs::create_directory(to, ec);
            // Read-only: a jail removed while they still showed would not take the machine's files with it.
            if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                err = "bind " + from.string() + ": " + std::strerror(errno);
                return false;
            }
        }
        if (ec && fs::exists(is)) {
            err = to.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

// A forked child in its own chroot and private mount namespace, held until the test ends.
class JailedChild {
public:
    explicit JailedChild(const fs::path& jail) {
        int report[2], hold[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(report[0]);
            ::close(report[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            std::string out, err;
            struct stat root {};
            if (!corvanta_test::enterPrivateMountNamespace(err) || !furnish(jail, err))
                out = "failed furnishing the jail: " + err;
            else if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0)
                out = std::string("skip chroot: ") + std::strerror(errno);
            else if (!corvanta_test::enterPrivateMountNamespace(err))
                out = "failed " + err;
            else if (::mount("corvanta-jail", "/disk", "tmpfs", 0, "size=64k") != 0)
                out = std::string("failed mount: ") + std::strerror(errno);
            else if (::stat("/", &root) != 0)
                out = std::string("failed stat /: ") + std::strerror(errno);
            else
                out = "ok " + std::to_string(root.st_dev) + " " + std::to_string(root.st_ino);
            out += "\n";
            if (::write(report[1], out.data(), out.size()) < 0) ::_exit(1);
            char c;
            while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        if (pid_ < 0) {
            ::close(report[0]);
            return;
        }
        char c;
        ssize_t n;
        while ((n = ::read(report[0], &c, 1)) == 1 && c != '\n') answer_ += c;
        ::close(report[0]);
    }
    ~JailedChild() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) {
            int status;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    JailedChild(const JailedChild&) = delete;
    JailedChild& operator=(const JailedChild&) = delete;

    pid_t pid() const { return pid_; }
    // "ok DEV INO" (its root as it sees it), "skip ..." or "failed ...".
    const std::string& answer() const { return answer_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    std::string answer_;
};

// In a chroot, making / private fails (it is no mount point) and entering
// the namespace puts a process at the machine's root: the child must still
// get its private tmpfs and stay in its jail, the tmpfs must not show
// outside, and the test must reach it from outside through the child's root
// (the full-disk test resizes the service's tmpfs so).
TEST(PrivateMounts, InAChrootTheTmpfsIsPrivateAndCanBeResizedFromOutside) {
    if (!corvanta_test::canMountPrivateTmpfs()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root and mount)";
    corvanta_test::TempDir scratch;
    const fs::path jail = scratch.path() / "jail";
    fs::create_directories(jail / "disk");

    JailedChild child(jail);
    ASSERT_GT(child.pid(), 0);
    if (child.answer().rfind("skip ", 0) == 0) GTEST_SKIP() << child.answer();
    ASSERT_EQ(child.answer().rfind("ok ", 0), 0u) << child.answer();

    struct stat jailStat {}, diskStat {};
    ASSERT_EQ(::stat(jail.c_str(), &jailStat), 0);
    EXPECT_EQ(child.answer(), "ok " + std::to_string(jailStat.st_dev) + " " + std::to_string(jailStat.st_ino))
        << "the child left its chroot";
    ASSERT_EQ(::stat((jail / "disk").c_str(), &diskStat), 0);
    EXPECT_EQ(diskStat.st_dev, jailStat.st_dev) << "the child's tmpfs shows outside its namespace";

    std::string err;
    EXPECT_TRUE(corvanta_test::resizePrivateTmpfs(child.pid(), "/disk", 128 * 1024, err)) << err;
}

}  // namespace
