// The single-instance lock against other processes, stale and planted files.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/test_env.h"
#include "util/single_instance_manager.h"
#include "util_test_helpers.h"

namespace {

using corvanta_test::readFile;
using corvanta_test::TempDir;
using util::SingleInstanceManager;
using util::single_instance_manager_posix_detail::lockFilePath;
using util::single_instance_manager_posix_detail::processIsOurInstance;
using corvanta_test::ScopedEnv;
using util_test::processLogText;

const std::string kFileName = "Global_Corvanta_SingleInstance.lock";
const std::string kUserDir = "corvanta-" + std::to_string(::geteuid());

// A child process of this program that takes the lock and holds it until
// released (or killed).
class Holder {
public:
    explicit Holder(bool ignoreSigterm) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (ignoreSigterm) ::signal(SIGTERM, SIG_IGN);
            ::close(ready[0]);
            ::close(release[1]);
            SingleInstanceManager manager;
            char ok = manager.acquireLock() ? '1' : '0';
            [[maybe_unused]] ssize_t w = ::write(ready[1], &ok, 1);
            char c;
            [[maybe_unused]] ssize_t r = ::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        releaseFd_ = release[1];
        char ok = '0';
        acquired_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        if (releaseFd_ >= 0) ::close(releaseFd_);
    }
    bool acquired() const { return acquired_; }
    pid_t pid() const { return pid_; }
    void release() {
        ::close(releaseFd_);
        releaseFd_ = -1;
        reap();
    }
    // The signal that ended the child, 0 for a normal exit.
    int reap() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool acquired_ = false;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    std::string fileContent() { return readFile(lockPath); }
    size_t count(const std::string& text) {
        std::string log = processLogText();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    util::Logger& logger = util_test::processLogger();
    TempDir tmp;
    std::filesystem::path userDir = tmp / kUserDir;
    // This test's own lock, not the user's.
    ScopedEnv lockDir{"CORVANTA_TEST_LOCK_DIR", userDir.c_str()};
    std::string lockPath = (userDir / kFileName).string();
};

// One user, one lock: a service started from a desktop session, from cron or
// through su sees different environments and must still meet the same
// file, and it lies in the home, where no other user can make it first.
TEST(SingleInstancePathTest, TheHomeAloneDecides) {
    ScopedEnv noTestDir("CORVANTA_TEST_LOCK_DIR", nullptr);
    ScopedEnv home("HOME", "/home/u");
    const std::string expected = "/home/u/.local/state/corvanta/" + kFileName;
    struct Case {
        const char* tmpdir;
        const char* xdg;
    } cases[] = {
        {nullptr, nullptr}, {"", ""}, {"/private/tmp", nullptr}, {"/private/tmp/", nullptr},
        {nullptr, "/run/user/77"}, {"/private/tmp", "/run/user/77/"},
    };
    for (const auto& c : cases) {
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg);
        EXPECT_EQ(lockFilePath("Global\\Corvanta_SingleInstance"), expected)
            << (c.tmpdir ? c.tmpdir : "-") << " " << (c.xdg ? c.xdg : "-");
    }
    ScopedEnv testDir("CORVANTA_TEST_LOCK_DIR", "/r");
    EXPECT_EQ(lockFilePath("a/b:c\\d"), "/r/a_b_c_d.lock");
}

TEST_F(SingleInstanceTest, SecondProcessIsRefusedUntilTheFirstEnds) {
    Holder first(false);
    ASSERT_TRUE(first.acquired());
    EXPECT_EQ(fileContent(), std::to_string(first.pid()));

    SingleInstanceManager second;
    EXPECT_FALSE(second.isRunning());
    EXPECT_FALSE(second.acquireLock());
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(count("[ERROR]"), count("] Another instance of the application is already running\n"));
    EXPECT_GE(count("] Another instance of the application is already running\n"), 1u);
    EXPECT_EQ(fileContent(), std::to_string(first.pid()));

    first.release();
    ASSERT_TRUE(second.acquireLock());
    EXPECT_TRUE(second.isRunning());
    EXPECT_EQ(fileContent(), std::to_string(::getpid()));
    EXPECT_GE(count("[INFO]"), 1u);
    EXPECT_NE(processLogText().find("[single_instance_manager_posix.cpp:"), std::string::npos);
    EXPECT_NE(processLogText().find("] Single instance lock acquired successfully\n"), std::string::npos);

    // Again in the holding process: refused, still held.
    EXPECT_FALSE(second.acquireLock());
    EXPECT_TRUE(second.isRunning());
    SingleInstanceManager third;
    EXPECT_FALSE(third.acquireLock());

    struct stat st {};
    ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(userDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Who holds the lock, for the message of a refused start: the process the
// file records while another process holds it, -1 when the file names none,
// 0 when nobody holds it (whatever a file left behind says).
TEST_F(SingleInstanceTest, HolderIsTheRecordedProcessWhileTheLockIsHeld) {
    SingleInstanceManager asking;
    EXPECT_EQ(asking.holder(), 0) << "no file";
    {
        Holder first(false);
        ASSERT_TRUE(first.acquired());
        EXPECT_EQ(asking.holder(), first.pid());
        struct Case {
            const char* content;
            long holder;
        } cases[] = {{"", -1}, {"abc", -1}, {"0", -1}, {"-5", -1}, {"99999999999", -1}, {"4242\n", 4242}};
        for (const auto& c : cases) {
            corvanta_test::writeFile(lockPath, c.content);
            EXPECT_EQ(asking.holder(), c.holder) << c.content;
        }
    }
    EXPECT_EQ(asking.holder(), 0) << "the holder has gone";
}

TEST_F(SingleInstanceTest, StaleFileIsTakenOver) {
    std::filesystem::create_directory(userDir);
    corvanta_test::writeFile(lockPath, "9999999999");
    SingleInstanceManager manager;
    ASSERT_TRUE(manager.acquireLock());
    EXPECT_EQ(fileContent(), std::to_string(::getpid()));
}

TEST_F(SingleInstanceTest, MissingParentDirectory) {
    const auto missing = tmp / "missing";
    ScopedEnv gone("CORVANTA_TEST_LOCK_DIR", (missing / kUserDir).c_str());
    SingleInstanceManager manager;
    EXPECT_FALSE(manager.acquireLock());
    EXPECT_FALSE(manager.isRunning());
    EXPECT_NE(processLogText().find("[ERROR]"), std::string::npos);
    EXPECT_NE(processLogText().find("] Failed to open single-instance lock file: " + missing.string() + "/" +
                                    kUserDir + "/" + kFileName + "\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SingleInstanceTest, PlantedLinksAreNotFollowed) {
    TempDir elsewhere;
    const auto victim = elsewhere / "victim";
    corvanta_test::writeFile(victim, "keep");
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"lock file is a link", [&] {
             std::filesystem::create_directory(userDir);
             std::filesystem::create_symlink(victim, lockPath);
         }},
        {"user directory is a link", [&] {
             std::filesystem::create_directory_symlink(elsewhere.path(), userDir);
             std::filesystem::create_symlink(victim, elsewhere / kFileName);
         }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(userDir);
        std::filesystem::remove(elsewhere / kFileName);
        c.plant();
        SingleInstanceManager manager;
        EXPECT_FALSE(manager.acquireLock()) << c.what;
        EXPECT_FALSE(manager.terminateExistingInstanceAndAcquireLock()) << c.what;
        EXPECT_EQ(readFile(victim), "keep") << c.what;
    }
    EXPECT_NE(processLogText().find("] Failed to open single-instance lock file: " + lockPath + "\n"),
              std::string::npos);
}

TEST_F(SingleInstanceTest, TerminateSignalsNothingButOurOwnInstance) {
    // A process of this user that is not this program. Until it has exec'd
    // it is still this program, so wait for that: the exec closes the
    // close-on-exec pipe, and a failed exec writes to it.
    int execd[2];
    ASSERT_EQ(::pipe2(execd, O_CLOEXEC), 0);
    pid_t stranger = ::fork();
    if (stranger == 0) {
        ::close(execd[0]);
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        [[maybe_unused]] ssize_t w = ::write(execd[1], "x", 1);
        ::_exit(127);
    }
    ASSERT_GT(stranger, 0);
    ::close(execd[1]);
    char failed;
    ssize_t got;
    do {
        got = ::read(execd[0], &failed, 1);
    } while (got < 0 && errno == EINTR);
    ::close(execd[0]);
    ASSERT_EQ(got, 0) << "sleep could not be started";
    struct Case {
        const char* what;
        std::optional<std::string> content;  // nullopt: no file
    } cases[] = {
        {"no file", std::nullopt},
        {"empty", ""},
        {"no digits", "abc"},
        {"zero", "0"},
        {"negative", "-5"},
        {"own pid", std::to_string(::getpid())},
        {"not our program", std::to_string(stranger)},
        {"gone", "2147483647"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(userDir);
        if (c.content) {
            std::filesystem::create_directory(userDir);
            corvanta_test::writeFile(lockPath, *c.content);
        }
        SingleInstanceManager manager;
        EXPECT_TRUE(manager.terminateExistingInstanceAndAcquireLock()) << c.what;
    }
    EXPECT_EQ(processLogText().find("Found existing instance"), std::string::npos);
    EXPECT_NE(processLogText().find("Lock file names PID " + std::to_string(stranger)), std::string::npos);
    EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), 0) << "the stranger was signalled";
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

TEST_F(SingleInstanceTest, TerminateEndsAHolderThatObeys) {
    Holder holder(false);
    ASSERT_TRUE(holder.acquired());
    EXPECT_TRUE(processIsOurInstance(holder.pid(), ::getuid()));
    EXPECT_FALSE(processIsOurInstance(holder.pid(), ::getuid() + 1));

    SingleInstanceManager manager;
    const pid_t pid = holder.pid();
    EXPECT_TRUE(manager.terminateExistingInstanceAndAcquireLock());
    EXPECT_NE(processLogText().find("] Found existing instance with PID: " + std::to_string(pid) +
                                    ", sending SIGTERM\n"),
              std::string::npos);
    EXPECT_EQ(holder.reap(), SIGTERM);
    EXPECT_EQ(fileContent(), std::to_string(::getpid()));
}

TEST_F(SingleInstanceTest, TerminateGivesUpOnAHolderThatIgnoresIt) {
    Holder holder(true);
    ASSERT_TRUE(holder.acquired());
    SingleInstanceManager manager;
    EXPECT_FALSE(manager.terminateExistingInstanceAndAcquireLock());
    EXPECT_FALSE(manager.isRunning());
    EXPECT_EQ(fileContent(), std::to_string(holder.pid()));
}

}  // namespace
