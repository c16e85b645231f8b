// A child process for the store's tests: opens the state database and writes
// until it is killed. "toggle" pauses and resumes every pending file in turn
// (each a single statement over many rows); "open" only opens the file, which
// runs whatever migration it needs; "hold" is another program holding the
// file's write lock: on a plain connection it begins a write transaction and
// writes a setting, says "held", and commits once it reads "commit" (then
// says "committed"); "register" registers recordings "rec-0", "rec-1"... (as
// state_test::crashRecording makes them) one after another; "delete"
// remembers recordings "gone-0", "gone-1"... (never issued before) as
// deleted from the Trash, the n-th with device n + 1 and inode n + 2.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "service/store/sqlite_state.h"
#include "crash_recording.h"
#include "util/logger.h"

namespace {

int hold(const char* path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) return 1;
    char* message = nullptr;
    const char* begin =
        "BEGIN IMMEDIATE; INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES ('held', 'yes', 1)";
    if (sqlite3_exec(db, begin, nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "state_crash_writer: %s\n", message ? message : "?");
        return 1;
    }
    std::cout << "held" << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "commit") {
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, &message) != SQLITE_OK) return 1;
    std::cout << "committed" << std::endl;
    sqlite3_close(db);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: state_crash_writer <db> <toggle|open|hold|register|delete> <log-dir>\n");
        return 2;
    }
    util::Logger::getInstance().setLogDirectory(argv[3]);
    if (std::string(argv[2]) == "hold") return hold(argv[1]);
    corvanta::SQLiteState store;
    std::string err;
    if (!store.initialize(argv[1], err)) {
        std::fprintf(stderr, "state_crash_writer: %s\n", err.c_str());
        return 1;
    }
    if (std::string(argv[2]) == "register") {
        for (int n = 0;; ++n) {
            if (store.registerRecording(state_test::crashRecording(argv[1], n), err).empty()) {
                std::fprintf(stderr, "state_crash_writer: %s\n", err.c_str());
                return 1;
            }
        }
    }
    if (std::string(argv[2]) == "delete") {
        for (uint64_t n = 0;; ++n) {
            if (!store.markRecordingDeleted("gone-" + std::to_string(n), n + 1, n + 2, err)) {
                std::fprintf(stderr, "state_crash_writer: %s\n", err.c_str());
                return 1;
            }
        }
    }
    if (std::string(argv[2]) != "toggle") return 0;
    for (;;) {
        store.pauseSessionUploads("*");
        store.resumeSessionUploads("*");
    }
}
