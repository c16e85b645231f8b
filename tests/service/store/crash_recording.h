#pragma once
// The recordings state_crash_writer registers one after another, and the
// crash test registers again after the kill: "rec-N", beside the database.

#include <filesystem>
#include <string>

#include "service/store/sqlite_state.h"

namespace state_test {

inline corvanta::RecordingRegistration crashRecording(const std::filesystem::path& db, int n) {
    const std::filesystem::path folder = db.parent_path();
    const std::string id = "rec-" + std::to_string(n);
    corvanta::RecordingRegistration r;
    r.sessionId = id;
    r.ownerId = "o";
    r.gameName = "G";
    r.mode = "quest";
    r.startedAtMs = 1'700'000'000'000 + n;
    r.endedAtMs = 1'700'000'060'000 + n;
    r.video = folder / (id + ".mp4");
    r.inputLog = folder / (id + "_input.csv");
    return r;
}

}  // namespace state_test
