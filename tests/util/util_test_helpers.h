#pragma once
// Helpers shared by the foundation tests: the process-wide logger pointed at
// a private directory, and a bounded wait.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/test_env.h"
#include "util/logger.h"

namespace util_test {

// The process-wide logger, created on first use in a directory of its own so
// that lines written through LOG_* can be read back.
inline util::Logger& processLogger() {
    static corvanta_test::TempDir dir;
    static util::Logger& logger =
        util::Logger::getInstance(util::LocalLogOptions{util::LocalLogProduct::CoreService, dir.str()});
    return logger;
}

inline std::string processLogText() { return corvanta_test::readFile(processLogger().getLogFilePath()); }

// Polls until the predicate holds or the limit passes (a generous limit: it
// only bounds a failing test, nothing is measured).
inline bool waitFor(const std::function<bool()>& predicate,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace util_test
