// Entry point of corvanta-core: picks the mode from the first argument
// (compared whole and case-sensitively) and returns that mode's result as the
// exit code. The service mode is not in this build yet: it starts up, takes
// the single-instance lock, then says so on standard error and exits with 1.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/recorder/local_recorder.h"
#include "service/selftest/selftests.h"
#include "service/window_listing.h"
#include "util/logger.h"
#include "util/single_instance_manager.h"

namespace corvanta::service::main_detail {

int mode_unavailable(const char* mode) {
    std::fprintf(stderr, "corvanta-core: %s is not available in this build\n", mode);
    return 1;
}

bool is(const char* arg, const char* mode_switch) { return std::strcmp(arg, mode_switch) == 0; }

int run_service_mode() {
    util::Logger& logger = util::Logger::getInstance();
    logger.log(util::LogLevel::INFO, "corvanta-core (macOS) starting", __FILE__, __LINE__);
    if (!util::SingleInstanceManager::getInstance().acquireLock()) {
        logger.log(util::LogLevel::ERROR, "Another corvanta-core instance is already running; exiting", __FILE__,
                   __LINE__);
        return 1;
    }
    logger.log(util::LogLevel::ERROR, "mac-service: the HTTP service is not available in this build", __FILE__,
               __LINE__);
    return mode_unavailable("the service mode");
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
