#pragma once
// What the tests of recordings made through the real corvanta-core share:
// the watched game (a test window of ours), signing in as the desktop
// application does, and reading back what the store registered.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "service/host/service_process.h"
#include "service/store/sqlite_state.h"
#include "support/child_process.h"

namespace host_test {

// The watched game: the test window program, animating, told apart from
// other copies of it by a command-line marker. The service lists every
// process of the machine, so the marker is this test program's own: another
// test program's game (on another display) is never taken for ours.
inline std::string gameMarker() { return "e2e-game-" + std::to_string(::getpid()); }

inline std::string gameTargets() {
    return R"({"targets":[{
    "name": "E2E Game", "exe": "x11_test_window", "slug": "e2e-game", "gameStoreId": "store-e2e",
    "igdbId": 4711, "processMatch": {"cmdlineContainsAny": ["--title )" +
           gameMarker() + R"("]}}]})";
}

// The arguments of a copy of the watched game at (x, y).
inline std::vector<std::string> gameArguments(int x = 40, int y = 40) {
    return {"--fps", "30",  "--width", "640", "--height", "360", "--x", std::to_string(x), "--y", std::to_string(y),
            "--color", "22AA44", "--title", gameMarker()};
}

// The window of the watched game.
inline std::unique_ptr<corvanta_test::TestWindow> gameWindow() {
    return std::make_unique<corvanta_test::TestWindow>(gameArguments());
}

// Watched game set, user "e2e-user" signed in.
inline void signIn(httplib::Client& api) {
    using nlohmann::json;
    auto put = api.Put("/api/monitor/targets", gameTargets(), "application/json");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200) << put->body;
    EXPECT_EQ(json::parse(put->body), json::parse(R"({"ok":true,"targetCount":1})"));

    const json token = {{"token", testToken("e2e-user")}};
    auto auth = api.Post("/auth/token", token.dump(), "application/json");
    ASSERT_TRUE(auth);
    ASSERT_EQ(auth->status, 200) << auth->body;
    EXPECT_EQ(json::parse(auth->body), json::parse(R"({"success":true})"));
}

// The one MP4 in `folder`; empty when there is none or more than one.
inline std::filesystem::path onlyRecording(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> mp4;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".mp4") mp4.push_back(e.path());
    return mp4.size() == 1 ? mp4[0] : std::filesystem::path();
}

// Every recording that holds video, as the store has it once the service has
// let go of it: each registered video with its session row and files.
struct Kept {
    corvanta::Session session;
    std::vector<corvanta::File> files;
};
inline std::vector<Kept> keptRecordings(const std::filesystem::path& database) {
    corvanta::SQLiteState state;
    std::string err;
    EXPECT_TRUE(state.initialize(database, err)) << err;
    std::vector<Kept> out;
    for (const auto& entry : state.getUploadHistory(100)) {
        if (std::filesystem::path(entry.file_path).extension() != ".mp4") continue;
        const auto session = state.getSession(entry.session_id);
        if (session) out.push_back({*session, state.getFilesForSession(session->id)});
    }
    return out;
}

}  // namespace host_test
