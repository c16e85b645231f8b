#pragma once
// The real corvanta-core in service mode, as the desktop application starts
// it: its own HOME, TMPDIR, XDG_RUNTIME_DIR and lock directory (so the lock, the log and the
// database are its own), a session secret, and a port the system chooses,
// read back from the log's listening line.

#include <httplib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_env.h"
#include "support/test_token.h"

namespace host_test {

inline constexpr const char* kSecret = "e2e-secret-4f1c";

// A sign-in token whose "exp" lies an hour ahead (the signature is never checked).
inline std::string testToken(const std::string& user) {
    const long exp = static_cast<long>(std::time(nullptr)) + 3600;
    return corvanta_test::base64Url(R"({"alg":"none","typ":"JWT"})") + "." +
           corvanta_test::base64Url(R"({"sub":")" + user + R"(","exp":)" + std::to_string(exp) + "}") + ".c2ln";
}

class ServiceProcess {
public:
    // `runtime` may be shared with another instance (to meet its lock).
    // `args` follow the program's name (none: the service's usual start).
    // `program` runs instead of corvanta-core when given (a test driver that
    // serves the same way).
    explicit ServiceProcess(const std::filesystem::path& runtime, std::vector<std::string> env = {},
                            const std::string& port = "0", const std::vector<std::string>& args = {},
                            const std::filesystem::path& program = {})
        : runtime_(runtime) {
        std::filesystem::create_directories(home_.path() / "tmp");
        // The caller's entries come last, so they win (ChildProcess keeps the last of a name).
        std::vector<std::string> all = {"HOME=" + home_.str(), "TMPDIR=" + (home_.path() / "tmp").string(),
                                        "XDG_RUNTIME_DIR=" + runtime.string(), "CORVANTA_TEST_LOCK_DIR=" + runtime.string(),
                                        "CORVANTA_HTTP_PORT=" + port,
                                        std::string("CORVANTA_SESSION_SECRET=") + kSecret};
        all.insert(all.end(), env.begin(), env.end());
        std::vector<std::string> argv{
            (program.empty() ? corvanta_test::builtProgram("corvanta-core") : program).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<corvanta_test::ChildProcess>(argv, all);
    }

    const std::filesystem::path& home() const { return home_.path(); }  // unless the caller gave HOME
    pid_t pid() const { return process_->pid(); }
    std::filesystem::path database() const {
        return home_.path() / "Library" / "Application Support" / "Corvanta" / "upload_state.db";
    }
    std::filesystem::path recordings() const { return home_.path() / "Movies" / "CorvantaCaptures"; }

    // Every log file of the runtime directory, oldest name first.
    std::string log() const {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_ / "CorVanta" / "logs", ec))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::string text;
        for (const auto& f : files) text += corvanta_test::readFile(f);
        return text;
    }

    // Waits for the listening line; false when the process ends first.
    bool waitListening(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const std::regex line("listening on 127\\.0\\.0\\.1:([0-9]+)");
        return corvanta_test::waitFor(
            [&] {
                std::smatch m;
                const std::string text = log();
                if (std::regex_search(text, m, line)) port_ = std::stoi(m[1]);
                return port_ != 0 || exited();
            },
            limit) &&
               port_ != 0;
    }
    int port() const { return port_; }

    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        c->set_default_headers({{"X-Api-Key", kSecret}});
        c->set_read_timeout(std::chrono::seconds(30));
        return c;
    }

    bool exited() {
        if (exit_code_ >= 0) return true;
        exit_code_ = process_->wait(std::chrono::milliseconds(0));
        return exit_code_ >= 0;
    }
    int wait(std::chrono::milliseconds limit) {
        if (exit_code_ < 0) exit_code_ = process_->wait(limit);
        return exit_code_;
    }

    // The service in a mount namespace of its own, its HOME at `home`: the
    // shell command `setup` runs first, with "$0" naming `folder` (a
    // read-only or small file system mounted there, seen by this service
    // alone). Needs what corvanta_test::canMountPrivateTmpfs() asks for.
    static std::unique_ptr<ServiceProcess> underMount(const std::filesystem::path& runtime,
                                                      const std::filesystem::path& home, const std::string& setup,
                                                      const std::filesystem::path& folder) {
        return std::make_unique<ServiceProcess>(
            runtime, std::vector<std::string>{"HOME=" + home.string()}, "0",
            std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c",
                                     setup + " && exec \"$1\"", folder.string(),
                                     corvanta_test::builtProgram("corvanta-core").string()},
            "/usr/bin/unshare");
    }

private:
    corvanta_test::TempDir home_;
    std::filesystem::path runtime_;
    std::unique_ptr<corvanta_test::ChildProcess> process_;
    int port_ = 0;
    int exit_code_ = -1;
};

}  // namespace host_test
