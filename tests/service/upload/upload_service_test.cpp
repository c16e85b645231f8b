// The uploader inside the real corvanta-core: started over the service's
// store, signed in through the service's token store, serving its status
// through the API, stopped before the store closes. The cloud endpoint is
// the build's, so the recording here is one the uploader settles without
// the network (a video below the minimum size).
#include <signal.h>

#include <nlohmann/json.hpp>

#include "service/host/service_process.h"
#include "service/store/sqlite_state.h"
#include "service/store/state_test_support.h"
#include "upload_test_support.h"

namespace {

using host_test::ServiceProcess;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(UploadServiceTest, TheServiceRunsTheUploaderOverItsStore) {
    corvanta_test::TempDir runtime, home;
    const auto dbDir = home / "Library" / "Application Support" / "Corvanta";
    std::filesystem::create_directories(dbDir);
    std::string videoId, csvId;
    {
        // A finished recording, registered before the service starts, while
        // nobody was signed in: it goes to the first user who signs in.
        corvanta::SQLiteState store;
        std::string err;
        ASSERT_TRUE(store.initialize(dbDir / "upload_state.db", err)) << err;
        const auto session = store.createSession("uuid-svc", "", "Game", "game", "", 0, "", "", "");
        upload_test::writeSettled(home / "short.mp4", std::string(1000, 'v'));
        upload_test::writeSettled(home / "short_input.csv", "t,key\n");
        videoId = store.addFile(session, "mp4", home / "short.mp4", true, "pending");
        csvId = store.addFile(session, "csv", home / "short_input.csv", false, "pending");
        ASSERT_TRUE(store.endSession(session, 0));
        // Left in the middle of an attempt by an earlier run.
        ASSERT_TRUE(store.updateFileStatus(videoId, "uploading", "", ""));
        store.shutdown();
    }

    ServiceProcess service(runtime.path(), {"HOME=" + home.str()});
    ASSERT_TRUE(service.waitListening()) << service.log();
    auto api = service.client();
    // Signed in before the worker's first look (five seconds after start).
    const json token = {{"token", host_test::testToken("svc-user-1234")}};
    auto auth = api->Post("/auth/token", token.dump(), "application/json");
    ASSERT_TRUE(auth);
    ASSERT_EQ(auth->status, 200) << auth->body;

    auto uploader = [&] {
        auto status = api->Get("/api/status", {{"Authorization", "Bearer " + token["token"].get<std::string>()}});
        return status && status->status == 200 ? json::parse(status->body).value("uploader", json::object())
                                                 : json::object();
    };
    ASSERT_TRUE(corvanta_test::waitFor([&] { return uploader().value("totalFailed", 0) == 2; }, 30s))
        << uploader().dump() << "\n" << service.log();
    const json status = uploader();
    EXPECT_EQ(status["isRunning"], true);
    EXPECT_EQ(status["authState"], "ok");
    EXPECT_EQ(status["lastError"], "Discarded small video file");
    EXPECT_EQ(status["pendingFiles"], 0);

    auto bye = api->Post("/shutdown", "", "application/json");
    ASSERT_TRUE(bye);
    EXPECT_EQ(service.wait(30s), 0);

    const std::string log = service.log();
    EXPECT_NE(log.find(R"("event":"sqlite.reset_stuck","files_reset":"1")"), std::string::npos);
    EXPECT_NE(log.find(R"({"event":"uploader.auth_gate","state":"authenticated","user_id":"svc-user...")"),
              std::string::npos)
        << log;
    const size_t workerStopped = log.find(R"({"event":"uploader.worker","status":"stopped"})");
    const size_t serviceStopped = log.find("mac-service: stopped");
    ASSERT_NE(workerStopped, std::string::npos);
    ASSERT_NE(serviceStopped, std::string::npos);
    EXPECT_LT(workerStopped, serviceStopped) << "the uploader stops before the store closes";

    state_test::RawDb db(dbDir / "upload_state.db");
    EXPECT_EQ(db.text("SELECT status || ':' || error_message FROM files WHERE id = '" + videoId + "'"),
              "failed:mp4_too_small");
    EXPECT_EQ(db.text("SELECT status || ':' || error_message FROM files WHERE id = '" + csvId + "'"),
              "failed:mp4_too_small");
}

// Signing in wakes the uploader, as a stop does: a recording that waited
// while nobody was signed in is taken at once, not after the long wait of a
// look that was refused for want of a sign-in.
TEST(UploadServiceTest, SigningInWakesTheUploader) {
    corvanta_test::TempDir runtime, home;
    const auto dbDir = home / "Library" / "Application Support" / "Corvanta";
    std::filesystem::create_directories(dbDir);
    {
        // A recording registered while nobody is signed in.
        corvanta::SQLiteState store;
        std::string err;
        ASSERT_TRUE(store.initialize(dbDir / "upload_state.db", err)) << err;
        const auto session = store.createSession("uuid-wake", "", "Game", "game", "", 0, "", "", "");
        upload_test::writeSettled(home / "short.mp4", std::string(1000, 'v'));
        store.addFile(session, "mp4", home / "short.mp4", true, "pending");
        ASSERT_TRUE(store.endSession(session, 0));
        store.shutdown();
    }
    ServiceProcess service(runtime.path(), {"HOME=" + home.str()});
    ASSERT_TRUE(service.waitListening()) << service.log();
    // The uploader's first look, five seconds after the start, is refused.
    ASSERT_TRUE(corvanta_test::waitFor(
        [&] { return service.log().find(R"("event":"uploader.auth_gate","state":"no_token")") != std::string::npos; },
        30s))
        << service.log();

    auto api = service.client();
    const json token = {{"token", host_test::testToken("wake-user")}};
    const auto signedIn = std::chrono::steady_clock::now();
    auto auth = api->Post("/auth/token", token.dump(), "application/json");
    ASSERT_TRUE(auth);
    ASSERT_EQ(auth->status, 200) << auth->body;
    auto taken = [&] {
        auto status = api->Get("/api/status", {{"Authorization", "Bearer " + token["token"].get<std::string>()}});
        return status && status->status == 200 &&
               json::parse(status->body).value("uploader", json::object()).value("totalFailed", 0) >= 1;
    };
    ASSERT_TRUE(corvanta_test::waitFor(taken, 60s)) << service.log();
    EXPECT_LT(std::chrono::steady_clock::now() - signedIn, 5s) << service.log();

    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(30s), 0);
}

}  // namespace
