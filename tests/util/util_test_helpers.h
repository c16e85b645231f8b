#pragma once
// Helpers shared by the foundation tests: the process-wide logger pointed at
// a private directory.

#include <string>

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

}  // namespace util_test
