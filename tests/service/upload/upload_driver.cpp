// Runs the upload worker on a state database until nothing is left to send,
// the way the service runs it: a store opened on the file, the uploader
// initialised on the cloud API endpoint and started, a wake-up, and at the
// end stop before the store closes. The crash test kills it with SIGKILL in
// the middle of an upload and runs it again; bench/upload measures it.
//
// upload_driver <db> <api endpoint> <token> <user id> <log dir> [options]
//   --part-size <bytes>   size of a multipart part (default: production)
//   --fast                the tests' short waits
//   --timeout <seconds>   give up (exit 2) after this long; default 120
// Prints "ready <resident KiB>" once the uploader runs and
// "done <uploaded> <failed> <peak resident KiB> <milliseconds since ready>" at
// the end; exit 0 when every file ended uploaded or failed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "service/store/sqlite_state.h"
#include "service/upload/corvanta_uploader.h"
#include "util/logger.h"

namespace {

// VmRSS or VmHWM of this process, in KiB.
long long memoryKib(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atoll(line + n + 1);
    }
    std::fclose(f);
    return value;
}

int usage() {
    std::fprintf(stderr,
                 "usage: upload_driver <db> <api endpoint> <token> <user id> <log dir> "
                 "[--part-size N] [--fast] [--timeout S]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) return usage();
    const std::string db = argv[1];
    const std::string endpoint = argv[2];
    const std::string token = argv[3];
    const std::string user = argv[4];
    const std::string logDir = argv[5];
    corvanta::service::UploaderTuning tuning;
    int timeoutSeconds = 120;
    for (int i = 6; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--part-size" && i + 1 < argc) {
            tuning.partSizeBytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--timeout" && i + 1 < argc) {
            timeoutSeconds = std::atoi(argv[++i]);
        } else if (a == "--fast") {
            tuning.idleWait = std::chrono::milliseconds(20);
            tuning.gateRefusedWait = std::chrono::milliseconds(50);
            tuning.authRejectedWait = std::chrono::milliseconds(50);
            tuning.backoffBaseSeconds = 0;
            tuning.partRetryUnit = std::chrono::milliseconds(1);
        } else {
            return usage();
        }
    }
    // The service's HTTP server ignores SIGPIPE for the whole process; a
    // storage peer that hangs up must not end this one either.
    signal(SIGPIPE, SIG_IGN);
    util::Logger::getInstance(util::LocalLogOptions{util::LocalLogProduct::CoreService, logDir});

    corvanta::SQLiteState store;
    std::string error;
    if (!store.initialize(db, error)) {
        std::fprintf(stderr, "store: %s\n", error.c_str());
        return 1;
    }
    corvanta::service::CorvantaUploader uploader(
        [token, user] { return corvanta::service::SignInCredentials{token, 0, user}; }, tuning);
    if (!uploader.initialize({endpoint}, store, error) || !uploader.start(error)) {
        std::fprintf(stderr, "uploader: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready %lld\n", memoryKib("VmRSS"));
    std::fflush(stdout);
    const auto started = std::chrono::steady_clock::now();
    uploader.wakeUp();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 2;
    while (std::chrono::steady_clock::now() < deadline) {
        const int64_t waiting = store.getFileCountByStatus("pending") + store.getFileCountByStatus("uploading");
        if (waiting == 0) {
            status = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    uploader.stop();
    std::printf("done %lld %lld %lld %lld\n", static_cast<long long>(store.getFileCountByStatus("uploaded")),
                static_cast<long long>(store.getFileCountByStatus("failed")), memoryKib("VmHWM"),
                static_cast<long long>(elapsedMs));
    std::fflush(stdout);
    uploader.shutdown();
    store.shutdown();
    return status;
}
