// The mode table of corvanta-core, run as the real executable.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "service/host/service_process.h"
#include "support/run_program.h"
#include "support/test_env.h"
#include "util/single_instance_manager.h"

namespace {

using corvanta_test::run_program;

// Each case gets its own runtime directory, so the service mode's lock and
// log files are its own.
class CorvantaCoreModes : public ::testing::Test {
protected:
    corvanta_test::TempDir runtime;
    corvanta_test::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.str().c_str()};
    corvanta_test::ScopedEnv lockEnv{"CORVANTA_TEST_LOCK_DIR", runtime.str().c_str()};
    corvanta_test::TempDir dir;
    const std::string program = corvanta_test::builtProgram("corvanta-core").string();
};

// Every argument list that is not a mode switch serves the API; SIGTERM
// then ends the service in order.
TEST_F(CorvantaCoreModes, AnythingButAModeSwitchStartsTheService) {
    const std::vector<std::string> cases[] = {
        {},
        {"--brassmoor-recorder", "extra"},
        {"--SELFTEST-ENCODE", (dir / "x.mp4").string()},
        {"--selftest-encode=x.mp4"},
        {"--selftest"},
        {"--list-windows-now"},
        {"serve"},
        {"--HELP"},
        {"-H"},
        {"--help=modes"},
        {"help"},
    };
    for (const auto& args : cases) {
        std::string label;
        for (const auto& a : args) label += a + " ";
        corvanta_test::TempDir own;
        host_test::ServiceProcess service(own.path(), {}, "0", args);
        ASSERT_TRUE(service.waitListening()) << label << service.log();
        kill(service.pid(), SIGTERM);
        EXPECT_EQ(service.wait(std::chrono::seconds(20)), 0) << label;
        const std::string log = service.log();
        EXPECT_NE(log.find("corvanta-core (Linux) starting"), std::string::npos) << label;
        EXPECT_NE(log.find("mac-service: stopped"), std::string::npos) << label;
    }
}

// --help and -h say how to use the program and exit: no service starts, so
// neither the lock nor the port is taken (a service holding both runs on),
// and nothing is logged.
TEST_F(CorvantaCoreModes, HelpPrintsTheModesAndSettingsAndExits) {
    host_test::ServiceProcess running(runtime.path());
    ASSERT_TRUE(running.waitListening()) << running.log();
    // The uploader's watchdog and the start-up look at the recordings
    // folders say so on their own threads, maybe after the port is open: the
    // log is compared from there on.
    ASSERT_TRUE(corvanta_test::waitFor([&] {
        const std::string log = running.log();
        return log.find("\"event\":\"uploader.watchdog\"") != std::string::npos &&
               log.find("mac-service: the start-up look at the recordings folders is done") != std::string::npos;
    })) << running.log();
    const std::string logBefore = running.log();
    const std::vector<std::string> cases[] = {{"--help"}, {"-h"}, {"--help", "--selftest-encode"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size() > 1 ? "--help with more" : args[0]);
        const corvanta_test::Run r = run_program(program, args, dir);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Usage: corvanta-core [mode]\n", 0), 0u) << r.out;
        for (const char* named : {"--selftest-encode", "--selftest-capture", "--list-windows", "--brassmoor-recorder",
                                  "CORVANTA_SESSION_SECRET", "CORVANTA_HTTP_PORT", "CORVANTA_DEV",
                                  "CORVANTA_TEST_GAME_EXE", "CORVANTA_MP4_FASTSTART", "DISPLAY", "PULSE_SERVER"}) {
            EXPECT_NE(r.out.find(named), std::string::npos) << named;
        }
    }
    EXPECT_EQ(running.log(), logBefore);
    auto ping = running.client()->Get("/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    kill(running.pid(), SIGTERM);
    EXPECT_EQ(running.wait(std::chrono::seconds(20)), 0);
}

// A port setting that is not a port stops the start with a clear line
// rather than serve somewhere the caller did not ask for.
TEST_F(CorvantaCoreModes, UnusablePortSettingStopsTheStart) {
    for (const char* value : {"80x", "-1", "65536", "99999999999999999999"}) {
        corvanta_test::ScopedEnv port("CORVANTA_HTTP_PORT", value);
        const corvanta_test::Run r = run_program(program, {}, dir);
        EXPECT_EQ(r.exit_code, 1) << value;
        EXPECT_EQ(r.err, "corvanta-core: CORVANTA_HTTP_PORT must be a port number (0 to 65535)\n") << value;
    }
}

// Held by another process (this test): exit code 1 and one line that says
// so, with the holder and the lock file.
TEST_F(CorvantaCoreModes, SecondServiceExitsWhileTheLockIsHeld) {
    util::SingleInstanceManager& lock = util::SingleInstanceManager::getInstance();
    ASSERT_TRUE(lock.acquireLock());
    const corvanta_test::Run r = run_program(program, {}, dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "corvanta-core: another instance (pid " + std::to_string(::getpid()) + ") holds the lock " +
                         lock.lockPath() + "; exiting\n");
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(runtime / "CorVanta/logs"))
        log += corvanta_test::readFile(entry.path());
    const auto starting = log.find("corvanta-core (Linux) starting");
    const auto refused = log.find("Another corvanta-core instance is already running; exiting");
    ASSERT_NE(starting, std::string::npos) << log;
    ASSERT_NE(refused, std::string::npos) << log;
    EXPECT_LT(starting, refused);
}

// A lock that cannot be taken for another reason (here its directory is
// missing) is not blamed on another instance.
TEST_F(CorvantaCoreModes, ALockThatCannotBeTakenSaysWhereToLook) {
    corvanta_test::ScopedEnv gone("CORVANTA_TEST_LOCK_DIR", (dir / "missing" / "locks").c_str());
    const corvanta_test::Run r = run_program(program, {}, dir);
    EXPECT_EQ(r.exit_code, 1);
    const std::string expected = "corvanta-core: cannot take the lock " + (dir / "missing" / "locks").string() +
                                 "/Global_Corvanta_SingleInstance.lock; log: ";
    EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
}

// The recorder switch alone runs the local recorder; with stdin at its end
// the host counts as gone.
TEST_F(CorvantaCoreModes, RecorderSwitchAloneRunsTheLocalRecorder) {
    corvanta_test::ScopedEnv home("HOME", dir.str().c_str());
    const corvanta_test::Run r = run_program(program, {"--brassmoor-recorder"}, dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "{\"diagnostics\":1,\"event\":\"ready\",\"protocol\":1}\n"
              "{\"event\":\"error\",\"message\":\"Recorder host disconnected\"}\n");
}

// The capture self-test runs with a path, with or without seconds; without
// a display it stops at the capturer's set-up (code 2) and says why.
TEST_F(CorvantaCoreModes, CaptureSelfTestRunsWithAPath) {
    const std::string path = (dir / "c.mp4").string();
    const std::vector<std::string> cases[] = {
        {"--selftest-capture", path},
        {"--selftest-capture", path, "2"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        const corvanta_test::Run r = run_program(program, args, dir, {"DISPLAY"});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.err.rfind("capture-selftest: X display: nothing to capture (set DISPLAY", 0), 0u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A self-test given arguments it cannot take runs nothing: the usage status
// 2 and one line that says how to ask, before any capture or encoding (so
// without a display the capture's own line does not come).
TEST_F(CorvantaCoreModes, SelfTestArgumentsItCannotTakeAreAUsageError) {
    const std::string path = (dir / "c.mp4").string();
    const std::string capture = "corvanta-core: usage: corvanta-core --selftest-capture <out.mp4> [seconds: a "
                                "whole number from 1 to 3600]\n";
    const std::string encode = "corvanta-core: usage: corvanta-core --selftest-encode <out.mp4>\n";
    const struct Case {
        std::vector<std::string> args;
        const std::string& line;
    } cases[] = {
        {{"--selftest-capture", path, "abc"}, capture},
        {{"--selftest-capture", path, "-1"}, capture},
        {{"--selftest-capture", path, "0"}, capture},
        {{"--selftest-capture", path, "3x"}, capture},
        {{"--selftest-capture", path, " 3"}, capture},
        {{"--selftest-capture", path, ""}, capture},
        {{"--selftest-capture", path, "99999999999"}, capture},
        {{"--selftest-capture", path, "3601"}, capture},
        {{"--selftest-capture"}, capture},
        {{"--selftest-capture", path, "2", "extra"}, capture},
        {{"--selftest-capture", ""}, capture},
        {{"--selftest-encode", path, "extra"}, encode},
        {{"--selftest-encode", ""}, encode},
        {{"--selftest-encode"}, encode},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "] ";
        SCOPED_TRACE(label);
        const corvanta_test::Run r = run_program(program, c.args, dir, {"DISPLAY"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A service that will refuse every request (no session secret: a mistyped
// argument to scripts/run.sh, which makes one only without arguments) says
// so on standard error as it starts, before the line that says where it
// listens; with a secret nothing more is said.
TEST_F(CorvantaCoreModes, AStartWithoutASecretSaysSoOnTheTerminal) {
    struct Case {
        const char* what;
        const char* secret;  // null: not set
        int healthStatus;
    } cases[] = {{"no secret", nullptr, 503}, {"a secret", "s3cret", 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corvanta_test::TempDir own;
        corvanta_test::ChildProcess service(
            {"/bin/sh", "-c", "exec \"$0\" --verison 2>&1", program},
            {"HOME=" + own.str(), "XDG_RUNTIME_DIR=" + own.str(), "CORVANTA_TEST_LOCK_DIR=" + own.str(),
             "CORVANTA_HTTP_PORT=0",
             c.secret ? std::string("CORVANTA_SESSION_SECRET=") + c.secret : std::string("CORVANTA_SESSION_SECRET")});
        std::string said, line;
        int port = 0;
        while (port == 0 && service.readLine(line, std::chrono::seconds(20))) {
            const auto at = line.find("listening on http://127.0.0.1:");
            if (at != std::string::npos) port = std::atoi(line.c_str() + at + 30);
            else said += line + "\n";
        }
        ASSERT_NE(port, 0) << said;
        const std::string warning =
            "corvanta-core: CORVANTA_SESSION_SECRET is not set, so every request but GET /ping will be refused (503 "
            "SESSION_SECRET_NOT_CONFIGURED); set it to the key callers send in X-Api-Key (export "
            "CORVANTA_SESSION_SECRET=...) and start again, or start scripts/run.sh without arguments, which makes "
            "one\n";
        EXPECT_EQ(said.find(warning) != std::string::npos, c.secret == nullptr) << said;
        httplib::Client api("127.0.0.1", port);
        api.set_default_headers({{"X-Api-Key", c.secret ? c.secret : "anything"}});
        auto health = api.Get("/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, c.healthStatus) << health->body;
        ::kill(service.pid(), SIGTERM);
        EXPECT_EQ(service.wait(std::chrono::seconds(20)), 0);
    }
}

// Another user of the machine cannot keep the service from starting: a
// folder made in advance, open to all, at the name in /tmp where the lock
// and the logs once lay changes nothing, and two services of one user still
// exclude each other, one started with XDG_RUNTIME_DIR and one without.
TEST(ServiceLock, AnotherUsersFolderInTheTemporaryDirectoryBlocksNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as two other users of the machine (CI runs as root)";
    // Two user ids nobody has, and no folder at the old name yet.
    uid_t user = 20000 + static_cast<uid_t>(::getpid() % 20000);
    while (::getpwuid(user) != nullptr || ::getpwuid(user + 1) != nullptr ||
           std::filesystem::exists("/tmp/corvanta-" + std::to_string(user)))
        user += 2;
    const uid_t other = user + 1;
    const std::filesystem::path squatted = "/tmp/corvanta-" + std::to_string(user);
    corvanta_test::TempDir dir, home, runtime;
    auto as = [&](uid_t uid, std::vector<std::string> command) {
        std::vector<std::string> args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                         "--clear-groups", "--"};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    };
    ASSERT_EQ(run_program("/usr/bin/setpriv", as(other, {"/bin/mkdir", "-m", "0777", squatted.string()}), dir).exit_code,
              0);
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{squatted};
    for (const auto& d : {home.str(), runtime.str()})
        ASSERT_EQ(run_program("/bin/chown", {"-R", std::to_string(user) + ":" + std::to_string(user), d}, dir).exit_code,
                  0);
    // The service runs from a folder of the test's own: the build's may lie
    // where another user cannot reach (a checkout in a private folder).
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    const std::string program = (dir.path() / "corvanta-core").string();
    std::filesystem::copy_file(corvanta_test::builtProgram("corvanta-core"), program);
    std::filesystem::permissions(program, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const std::string lock = (home.path() / ".local/state/corvanta/Global_Corvanta_SingleInstance.lock").string();
    // The service's environment; TMPDIR unset, so /tmp is the temporary directory.
    auto environment = [&](bool xdg) {
        return std::vector<std::string>{
            "HOME=" + home.str(), xdg ? "XDG_RUNTIME_DIR=" + runtime.str() : "XDG_RUNTIME_DIR", "TMPDIR",
            "CORVANTA_TEST_LOCK_DIR", "CORVANTA_HTTP_PORT=0", "CORVANTA_SESSION_SECRET=s3cret"};
    };
    struct Case {
        const char* what;
        bool firstWithXdg;
    } cases[] = {{"the first with XDG_RUNTIME_DIR, the second without", true},
                 {"the first without XDG_RUNTIME_DIR, the second with", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> command = as(user, {"/bin/sh", "-c", "exec \"$0\" 2>&1", program});
        command.insert(command.begin(), "/usr/bin/setpriv");
        corvanta_test::ChildProcess first(command, environment(c.firstWithXdg));
        std::string said, line;
        bool listening = false;
        while (!listening && first.readLine(line, std::chrono::seconds(20))) {
            said += line + "\n";
            listening = line.find("corvanta-core: listening on http://127.0.0.1:") == 0;
        }
        ASSERT_TRUE(listening) << said;

        // env(1) takes what it unsets before what it sets.
        std::vector<std::string> unset = {"/usr/bin/env"}, set;
        for (const std::string& e : environment(!c.firstWithXdg)) {
            if (e.find('=') == std::string::npos) {
                unset.insert(unset.end(), {"-u", e});
            } else {
                set.push_back(e);
            }
        }
        std::vector<std::string> second = unset;
        second.insert(second.end(), set.begin(), set.end());
        second.push_back(program);
        const corvanta_test::Run refused = run_program("/usr/bin/setpriv", as(user, second), dir);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, "corvanta-core: another instance (pid " + std::to_string(first.pid()) +
                                   ") holds the lock " + lock + "; exiting\n");

        ::kill(first.pid(), SIGTERM);
        EXPECT_EQ(first.wait(std::chrono::seconds(20)), 0);
    }
    // Nothing of the service went into the other user's folder.
    EXPECT_TRUE(std::filesystem::is_empty(squatted));
}

TEST_F(CorvantaCoreModes, EncodeSelfTestRunsWithAPath) {
    const std::string path = (dir / "out.mp4").string();
    const corvanta_test::Run r = run_program(program, {"--selftest-encode", path}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Standard output carries nothing that is not the program's output.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::exists(path));
}

// Runs corvanta-core without HOME and with a password database of the
// test's own (nss_wrapper) in which this user's home is `home`, or which has
// no entry for this user when `home` is empty. False when nss_wrapper is
// missing.
bool runWithoutHome(const std::string& program, const std::vector<std::string>& args, const std::string& home,
                    const corvanta_test::TempDir& dir, corvanta_test::Run& out) {
    corvanta_test::TempDir passwdFiles;
    const std::vector<std::string> passwd = corvanta_test::fakePasswordDatabase(passwdFiles, home);
    if (passwd.empty()) return false;
    auto valueOf = [&](const std::string& name) {
        for (const auto& kv : passwd)
            if (kv.rfind(name + "=", 0) == 0) return kv.substr(name.size() + 1);
        return std::string();
    };
    corvanta_test::ScopedEnv preload("LD_PRELOAD", valueOf("LD_PRELOAD").c_str());
    corvanta_test::ScopedEnv users("NSS_WRAPPER_PASSWD", valueOf("NSS_WRAPPER_PASSWD").c_str());
    corvanta_test::ScopedEnv groups("NSS_WRAPPER_GROUP", valueOf("NSS_WRAPPER_GROUP").c_str());
    const mode_t saved = ::umask(022);
    out = run_program(program, args, dir, {"HOME"});
    ::umask(saved);
    return true;
}

#define CORVANTA_REQUIRE_NSS_WRAPPER(ran)                                                      \
    if (!(ran)) {                                                                              \
        if (corvanta_test::strictPeers()) FAIL() << "nss_wrapper (libnss-wrapper) is not installed"; \
        GTEST_SKIP() << "nss_wrapper (libnss-wrapper) is not installed";                      \
    }

// Without HOME, and with no entry of this user in the password database,
// there is no home for the recordings and the database: the service does not
// start (rather than use a folder other users can read) and says why.
TEST_F(CorvantaCoreModes, ServiceWithoutAnyHomeDoesNotStart) {
    corvanta_test::Run r;
    CORVANTA_REQUIRE_NSS_WRAPPER(runWithoutHome(program, {}, "", dir, r));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "corvanta-core: cannot find this user's home folder (HOME is not set and the password "
                     "database has no entry for user " +
                         std::to_string(::getuid()) + "); set HOME\n");
}

// The recorder mode without HOME logs under the home the password database
// names, in folders made for the user alone (umask 022 notwithstanding).
TEST_F(CorvantaCoreModes, RecorderWithoutHomeLogsUnderThePasswordDatabasesHome) {
    corvanta_test::TempDir home;
    corvanta_test::Run r;
    CORVANTA_REQUIRE_NSS_WRAPPER(runWithoutHome(program, {"--brassmoor-recorder"}, home.str(), dir, r));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("{\"diagnostics\":1,\"event\":\"ready\",\"protocol\":1}\n", 0), 0u) << r.out;
    const std::filesystem::path logs = home.path() / "Library" / "Application Support" / "Brassmoor" / "logs";
    size_t files = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec)) {
        ++files;
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
    EXPECT_EQ(files, 1u) << logs;
    for (std::filesystem::path p = logs; p != home.path(); p = p.parent_path()) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
}

}  // namespace
