// A child process for the crash test: opens the state database and writes
// until it is killed. "toggle" pauses and resumes every pending file in turn
// (each a single statement over many rows); "open" only opens the file, which
// runs whatever migration it needs.
#include <cstdio>
#include <string>

#include "service/store/sqlite_state.h"
#include "util/logger.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: state_crash_writer <db> <toggle|open> <log-dir>\n");
        return 2;
    }
    util::Logger::getInstance().setLogDirectory(argv[3]);
    corvanta::SQLiteState store;
    std::string err;
    if (!store.initialize(argv[1], err)) {
        std::fprintf(stderr, "state_crash_writer: %s\n", err.c_str());
        return 1;
    }
    if (std::string(argv[2]) != "toggle") return 0;
    for (;;) {
        store.pauseSessionUploads("*");
        store.resumeSessionUploads("*");
    }
}
