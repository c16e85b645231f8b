// Entry point of corvanta-core: picks the mode from the first argument
// (compared whole and case-sensitively) and returns that mode's result as the
// exit code. "--help" and "-h" print the modes and settings and exit; anything
// else that is not a mode switch runs the service: the local HTTP API on
// 127.0.0.1:8080, one instance per user (the single-instance lock).

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "service/host/http_service.h"
#include "service/recorder/local_recorder.h"
#include "service/selftest/selftests.h"
#include "service/window_listing.h"
#include "util/logger.h"
#include "util/single_instance_manager.h"
#include "util/string_util.h"
#include "util/user_home.h"

namespace corvanta::service::main_detail {

bool is(const char* arg, const char* mode_switch) { return std::strcmp(arg, mode_switch) == 0; }

constexpr int kServicePort = 8080;

// CORVANTA_HTTP_PORT, for tests and development: a decimal port, or 0 for
// one the system chooses (the listening line on standard error and in the
// log names it); -1 for a value that is neither, which stops the start
// rather than serve elsewhere.
int service_port() {
    const char* text = std::getenv("CORVANTA_HTTP_PORT");
    if (text == nullptr || *text == '\0') return kServicePort;
    const std::string value = text;
    const int port = util::StringUtil::parsePort(value, -1);
    if (port > 0) return port;
    // The parser knows no port 0; here it asks the system for a free one.
    return value.find_first_not_of('0') == std::string::npos ? 0 : -1;
}

// A self-test asked for with arguments it cannot take does not run: the
// conventional usage status, and one line saying how to ask.
constexpr int kUsageError = 2;

constexpr long long kMaxSelfTestSeconds = 3600;

int usage_error(const char* form) {
    std::fprintf(stderr, "corvanta-core: usage: corvanta-core %s\n", form);
    return kUsageError;
}

// Seconds for the capture self-test: decimal digits alone, from 1 to an
// hour (the frames wait in memory until the file is written).
bool parse_seconds(const char* text, int& seconds) {
    if (*text == '\0') return false;
    long long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > kMaxSelfTestSeconds) return false;
    }
    if (value < 1) return false;
    seconds = static_cast<int>(value);
    return true;
}

constexpr const char kUsage[] =
    "Usage: corvanta-core [mode]\n"
    "\n"
    "Modes (the first argument, whole and case-sensitive):\n"
    "  (none, or anything not below)\n"
    "      the service: serves the local HTTP API on 127.0.0.1:8080 until POST /shutdown,\n"
    "      SIGTERM or SIGINT; one instance per user. Exit 0 after the shutdown, 1 when\n"
    "      another instance runs or the port cannot be bound.\n"
    "  --selftest-encode <out.mp4>\n"
    "      encodes 2 s of synthetic H.264 (libx264) and AAC into an MP4. Exit 0, or the\n"
    "      failing step's code (2 and above; see README.md).\n"
    "  --selftest-capture <out.mp4> [seconds]\n"
    "      records the X display (3 s by default; seconds a whole number from 1 to 3600)\n"
    "      into an H.264 MP4 of exactly 30 frames a second. Exit 0, or the failing step's\n"
    "      code (2: the X display cannot be read; 11: fewer frames came than asked).\n"
    "      A self-test missing its path or given arguments it does not take runs\n"
    "      nothing: exit 2 with a\n"
    "      \"corvanta-core: usage:\" line on standard error.\n"
    "  --list-windows [name]\n"
    "      prints the processes matching the name and the windows on the X display;\n"
    "      exit 1 with a line on standard error when the display cannot be read.\n"
    "  --brassmoor-recorder\n"
    "      the local recorder: one recording driven by JSON lines on stdin and stdout.\n"
    "  --help, -h\n"
    "      this text.\n"
    "\n"
    "Environment of the service:\n"
    "  CORVANTA_SESSION_SECRET     the API key callers present in X-Api-Key\n"
    "  CORVANTA_HTTP_PORT          another port (0: one the system chooses; the\n"
    "                              \"listening on\" line on standard error names it)\n"
    "  CORVANTA_DEV=1              a development run: /api/environment/check reports a\n"
    "                              display that cannot be read as a warning\n"
    "  CORVANTA_TEST_GAME_EXE, CORVANTA_TEST_GAME_NAME, CORVANTA_TEST_GAME_FREEPLAY\n"
    "                              a development test game whose recordings stay local\n"
    "  CORVANTA_INSTALLER_VERSION  the version named in exported log records\n"
    "  CORVANTA_MP4_FASTSTART=1    classic MP4 with the movie header first (not fragmented)\n"
    "  CORVANTA_E2E_CORE_TEST_MODE=1, CORVANTA_ALLOW_INSECURE_NO_SESSION_SECRET=1\n"
    "                              relaxed authentication, for tests only\n"
    "  HOME                        recordings in $HOME/Movies/CorvantaCaptures, the state\n"
    "                              database in $HOME/Library/Application Support/Corvanta\n"
    "                              (without HOME: the home the password database names)\n"
    "  LOCALAPPDATA, XDG_RUNTIME_DIR\n"
    "                              where the log files go: CorVanta/logs under the first\n"
    "                              set, else under ~/.local/state/corvanta (where the\n"
    "                              single-instance lock always lies)\n"
    "  DISPLAY                     the X display to capture and read input from\n"
    "  PULSE_SERVER                the PulseAudio server (system audio and microphone)\n";

int run_service_mode() {
    util::Logger& logger = util::Logger::getInstance();
    logger.log(util::LogLevel::INFO, "corvanta-core (Linux) starting", __FILE__, __LINE__);
    // A peer that went away (an X server that crashed, a client that hung
    // up) makes a write to its socket fail; by default it would also end
    // the process with SIGPIPE. The failed write is handled where it happens.
    ::signal(SIGPIPE, SIG_IGN);
    // Recordings and the state database live in this user's home; with no
    // home to be found the service does not start rather than put them in a
    // folder other users can read.
    std::filesystem::path home;
    std::string homeError;
    if (!util::userHomeDirectory(home, homeError)) {
        logger.log(util::LogLevel::ERROR, "mac-service: no home folder: " + homeError, __FILE__, __LINE__);
        std::fprintf(stderr, "corvanta-core: cannot find this user's home folder (%s); set HOME\n",
                     homeError.c_str());
        return 1;
    }
    util::SingleInstanceManager& instance = util::SingleInstanceManager::getInstance();
    if (!instance.acquireLock()) {
        logger.log(util::LogLevel::ERROR, "Another corvanta-core instance is already running; exiting", __FILE__,
                   __LINE__);
        // One line for a user at a terminal, as for a busy port.
        const std::string path = instance.lockPath();
        const long holder = instance.holder();
        if (holder > 0) {
            std::fprintf(stderr, "corvanta-core: another instance (pid %ld) holds the lock %s; exiting\n", holder,
                         path.c_str());
        } else if (holder < 0) {
            std::fprintf(stderr, "corvanta-core: another instance holds the lock %s; exiting\n", path.c_str());
        } else {
            std::fprintf(stderr, "corvanta-core: cannot take the lock %s; log: %s\n", path.c_str(),
                         logger.getLogFilePath().c_str());
        }
        return 1;
    }
    const int port = service_port();
    if (port < 0) {
        logger.log(util::LogLevel::ERROR, "CORVANTA_HTTP_PORT is not a port number", __FILE__, __LINE__);
        std::fprintf(stderr, "corvanta-core: CORVANTA_HTTP_PORT must be a port number (0 to 65535)\n");
        return 1;
    }
    const int code = run_http_service(port);
    if (code != 0) {
        // The log file says why; a user at a terminal should not have to look.
        std::fprintf(stderr, "corvanta-core: cannot serve on 127.0.0.1:%d (is the port in use?); log: %s\n", port,
                     logger.getLogFilePath().c_str());
    }
    return code;
}

}  // namespace corvanta::service::main_detail

int main(int argc, char** argv) {
    using namespace corvanta::service;
    using namespace corvanta::service::main_detail;

    // Asking how to use the program must not start the service (and take its
    // port and lock); whatever follows the switch is ignored.
    if (argc >= 2 && (is(argv[1], "--help") || is(argv[1], "-h"))) {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && is(argv[1], "--brassmoor-recorder")) {
        return run_local_recorder();
    }
    if (argc >= 2) {
        if (is(argv[1], "--selftest-encode")) {
            if (argc != 3 || *argv[2] == '\0') return usage_error("--selftest-encode <out.mp4>");
            return run_encode_selftest(argv[2]);
        }
        if (is(argv[1], "--selftest-capture")) {
            int seconds = 3;
            if (argc < 3 || argc > 4 || *argv[2] == '\0' || (argc == 4 && !parse_seconds(argv[3], seconds)))
                return usage_error("--selftest-capture <out.mp4> [seconds: a whole number from 1 to 3600]");
            return run_capture_selftest(argv[2], seconds);
        }
    }
    if (argc >= 2 && is(argv[1], "--list-windows")) return print_window_listing(argc, argv);
    return run_service_mode();
}
