// Entry point of corvanta-core: picks the mode from the first argument
// (compared whole and case-sensitively) and returns that mode's result as the
// exit code. Anything that is not a mode switch runs the service: the local
// HTTP API on 127.0.0.1:8080, one instance per user (the single-instance lock).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/host/http_service.h"
#include "service/recorder/local_recorder.h"
#include "service/selftest/selftests.h"
#include "service/window_listing.h"
#include "util/logger.h"
#include "util/single_instance_manager.h"
#include "util/string_util.h"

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

int run_service_mode() {
    util::Logger& logger = util::Logger::getInstance();
    logger.log(util::LogLevel::INFO, "corvanta-core (macOS) starting", __FILE__, __LINE__);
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

    if (argc == 2 && is(argv[1], "--brassmoor-recorder")) {
        return run_local_recorder();
    }
    if (argc >= 3) {
        if (is(argv[1], "--selftest-encode")) return run_encode_selftest(argv[2]);
        if (is(argv[1], "--selftest-capture")) {
            const int seconds = argc < 4 ? 3 : std::atoi(argv[3]);
            return run_capture_selftest(argv[2], seconds);
        }
    }
    if (argc >= 2 && is(argv[1], "--list-windows")) return print_window_listing(argc, argv);
    return run_service_mode();
}
