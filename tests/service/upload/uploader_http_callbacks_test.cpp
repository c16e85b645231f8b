// The uploader's ten hooks of the HTTP server and the upload history they
// serve, over a real store and uploader.
#include "service/upload/uploader_http_callbacks.h"
#include "upload_test_support.h"

namespace {

using corvanta::service::CorvantaUploader;
using corvanta::service::HttpServer;
using corvanta::service::registerUploaderHttpCallbacks;
using corvanta_test::StoreFault;
using corvanta_test::waitFor;
using nlohmann::json;
namespace detail = corvanta::service::uploader_http_callbacks_detail;
namespace fs = std::filesystem;

TEST(UploaderHistoryNamesTest, RecordingBaseName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/r/game.mp4", "game"},
        {"/r/game_input.csv", "game"},
        {"/r/game_meta.json", "game"},
        {"/r/game_mic.aac", "game"},
        {"/r/game_transcript.json", "game"},
        {"/r/game_input_mic.aac", "game_input"},  // at most one suffix
        {"/r/_mic.mp4", "_mic"},                  // nothing but a suffix: kept
        {"/r/_transcript.json", "_transcript"},
        {"/r/x_transcript.json", "x"},
        {"/r/_input.csv", "_input"},
    };
    for (const auto& [path, base] : cases) EXPECT_EQ(detail::recordingBaseName(path), base) << path;
}

class HooksTest : public upload_test::PeersTest {
protected:
    void install(std::function<bool()> authorized, std::function<CorvantaUploader*()> getter,
                 corvanta::SQLiteState& state) {
        registerUploaderHttpCallbacks(server, state, std::move(authorized), std::move(getter));
    }
    void installLive() {
        install([this] { return signedIn.load(); }, [this] { return uploader.get(); }, store_);
    }

    HttpServer server;
    std::atomic<bool> signedIn{true};
    json outcome = json::object();  // the uploader's own actions add nothing to it
};

TEST_F(HooksTest, WithoutStoreOrUploaderEveryHookAnswersItsFallback) {
    corvanta::SQLiteState closed;
    install([] { return true; }, [] { return nullptr; }, closed);

    const auto status = server.uploaderStatusProvider();
    EXPECT_FALSE(status.isRunning);
    EXPECT_EQ(status.authState, "ok");
    EXPECT_EQ(status.pendingFiles, 0);
    EXPECT_EQ(status.lastUploadTime.time_since_epoch().count(), 0);
    const auto config = server.uploaderConfigProvider();
    EXPECT_EQ(config.maxBandwidthBps, 0u);
    EXPECT_TRUE(config.pauseWhileRecording);
    EXPECT_EQ(config.fileStabilitySeconds, 2u);
    EXPECT_EQ(config.minVideoSizeBytes, 1048576u);
    EXPECT_EQ(config.maxRetries, 3);
    server.uploaderConfigUpdateHandler(config);  // nothing to update, nothing fails
    EXPECT_EQ(server.uploaderHistoryProvider(), json::parse(R"({"history":[]})"));
    EXPECT_TRUE(server.autoUploadProvider());

    using Counted = std::function<bool(const std::string&, int&, std::string&)>;
    const std::pair<const char*, Counted> counted[] = {
        {"release", server.uploaderReleaseHandler},
        {"pause session", server.pauseSessionHandler},
        {"resume session", server.resumeSessionHandler},
    };
    for (const auto& [name, hook] : counted) {
        int count = 0;
        std::string error;
        EXPECT_FALSE(hook("*", count, error)) << name;
        EXPECT_EQ(error, "UPLOADER_UNAVAILABLE") << name;
    }
    std::string error;
    EXPECT_FALSE(server.autoUploadUpdateHandler(false, error));
    EXPECT_EQ(error, "UPLOADER_UNAVAILABLE");

    struct Case {
        const char* name;
        std::function<bool()> authorized;
        std::string error;
    } actions[] = {
        {"no sign-in check", {}, "AUTH_EXPIRED"},
        {"signed out", [] { return false; }, "AUTH_EXPIRED"},
        {"signed in, no uploader", [] { return true; }, "UPLOADER_UNAVAILABLE"},
    };
    for (const auto& c : actions) {
        install(c.authorized, [] { return nullptr; }, closed);
        std::string e;
        EXPECT_FALSE(server.uploaderActionHandler("wakeup", e, outcome)) << c.name;
        EXPECT_EQ(e, c.error) << c.name;
    }
    install([] { return true; }, {}, closed);
    EXPECT_FALSE(server.uploaderActionHandler("wakeup", error, outcome));
    EXPECT_EQ(error, "UPLOADER_UNAVAILABLE") << "an empty getter means no uploader";
}

TEST_F(HooksTest, ActionsDriveTheUploader) {
    // Not initialised: only "start" can fail.
    uploader = std::make_unique<CorvantaUploader>(credentials.source(), upload_test::fastTuning());
    installLive();
    std::string error;
    EXPECT_FALSE(server.uploaderActionHandler("start", error, outcome));
    EXPECT_EQ(error, "Uploader not initialized");
    ASSERT_TRUE(uploader->initialize({api->endpoint()}, store_, error)) << error;

    struct Case {
        std::string action;
        bool ok;
        std::function<bool()> check;
        std::string error;
    } cases[] = {
        {"Start", false, [] { return true; },
         "Unknown action: Start. Valid actions: start, stop, pause, resume, wakeup, scan"},
        {"start", true, [&] { return uploader->getStatus().isRunning; }, ""},
        {"pause", true, [&] { return uploader->getStatus().isPaused; }, ""},
        {"resume", true, [&] { return !uploader->getStatus().isPaused; }, ""},
        {"wakeup", true, [&] { return log_->events("uploader.wakeup").size() == 1; }, ""},
        {"scan", true, [&] { return log_->events("uploader.wakeup").size() == 2; }, ""},
        {"stop", true, [&] { return !uploader->getStatus().isRunning; }, ""},
        {"start", true, [&] { return uploader->getStatus().isRunning; }, ""},
    };
    for (const auto& c : cases) {
        std::string e;
        EXPECT_EQ(server.uploaderActionHandler(c.action, e, outcome), c.ok) << c.action;
        EXPECT_EQ(e, c.error) << c.action;
        EXPECT_TRUE(c.check()) << c.action;
    }
    EXPECT_FALSE(log_->has("uploader.retry_failed")) << "scan without failed files resets nothing";
    EXPECT_EQ(outcome, json::object());

    signedIn = false;
    EXPECT_FALSE(server.uploaderActionHandler("stop", error, outcome));
    EXPECT_EQ(error, "AUTH_EXPIRED");
    EXPECT_TRUE(uploader->getStatus().isRunning);
}

TEST_F(HooksTest, ReleasePauseAndResumeCountFilesOfOneOrAllSessions) {
    credentials.clear();  // keep the worker from taking files while the test counts
    startUploader();
    installLive();
    const auto a = registerRecording("a", 2 * 1048576, 10);
    const auto b = registerRecording("b", 2 * 1048576, 10);
    ASSERT_TRUE(store_.updateFileStatus(a.video, "held", "", ""));
    ASSERT_TRUE(store_.updateFileStatus(b.video, "held", "", ""));

    struct Case {
        const char* name;
        std::function<bool(const std::string&, int&, std::string&)> hook;
        std::string scope;
        int count;
    } cases[] = {
        {"release one session", server.uploaderReleaseHandler, a.session, 1},
        {"release the rest", server.uploaderReleaseHandler, "*", 1},
        {"pause one session", server.pauseSessionHandler, b.session, 2},
        {"pause all", server.pauseSessionHandler, "", 2},
        {"resume all", server.resumeSessionHandler, "*", 4},
        {"resume again", server.resumeSessionHandler, "", 0},
    };
    for (const auto& c : cases) {
        int count = -1;
        std::string error;
        EXPECT_TRUE(c.hook(c.scope, count, error)) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_EQ(error, "") << c.name;
    }
    for (const auto& id : {a.video, a.csv, b.video, b.csv}) EXPECT_EQ(fileStatus(id), "pending");
}

TEST_F(HooksTest, PausingTheSessionOfTheFileInFlightLeavesItPaused) {
    objects->script({StoreFault::Kind::Hold, 0, 65536});
    const auto r = registerRecording("inflight", 1536 * 1024, 10);
    startUploader();
    installLive();
    uploader->wakeUp();
    ASSERT_TRUE(objects->waitHeld());
    int count = -1;
    std::string error;
    ASSERT_TRUE(server.pauseSessionHandler(r.session, count, error));
    EXPECT_EQ(count, 1) << "the waiting CSV; the video is in flight";
    objects->release();
    ASSERT_TRUE(waitStatus(r.video, "paused"));
    EXPECT_EQ(fileStatus(r.csv), "paused");
    EXPECT_EQ(retries(r.video), 0);

    ASSERT_TRUE(server.resumeSessionHandler(r.session, count, error));
    EXPECT_EQ(count, 2);
    ASSERT_TRUE(waitStatus(r.video, "uploaded"));
    ASSERT_TRUE(waitStatus(r.csv, "uploaded"));
}

TEST_F(HooksTest, AutoUploadSetting) {
    installLive();
    struct Case {
        const char* stored;  // null: absent
        bool enabled;
    } cases[] = {{nullptr, true}, {"false", false}, {"FALSE", true}, {"true", true}, {"", true}};
    for (const auto& c : cases) {
        if (c.stored) {
            ASSERT_TRUE(store_.setSetting("auto_upload_enabled", c.stored));
        }
        EXPECT_EQ(server.autoUploadProvider(), c.enabled) << (c.stored ? c.stored : "absent");
    }
    const auto r = registerRecording("manual", 2 * 1048576);
    std::string error;
    ASSERT_TRUE(server.autoUploadUpdateHandler(false, error));
    EXPECT_EQ(*store_.getSetting("auto_upload_enabled"), "false");
    EXPECT_EQ(fileStatus(r.video), "pending") << "only the next start pauses the queue";
    ASSERT_TRUE(server.autoUploadUpdateHandler(true, error));
    EXPECT_EQ(*store_.getSetting("auto_upload_enabled"), "true");
}

TEST_F(HooksTest, StatusAndSettingsComeFromTheUploader) {
    credentials.clear();
    startUploader();
    installLive();
    registerRecording("s", 2 * 1048576);
    const auto status = server.uploaderStatusProvider();
    EXPECT_TRUE(status.isRunning);
    EXPECT_EQ(status.pendingFiles, 1);
    auto config = server.uploaderConfigProvider();
    config.maxBandwidthBps = 5000000;
    config.maxRetries = 5;
    server.uploaderConfigUpdateHandler(config);
    EXPECT_EQ(uploader->getConfig().maxBandwidthBps, 5000000u);
    EXPECT_EQ(server.uploaderConfigProvider().maxRetries, 5);
}

TEST_F(HooksTest, HistoryDocument) {
    installLive();
    // A recording with a microphone track and a transcript beside its video.
    const auto rec = registerRecording("rec", 2 * 1048576, 10);
    corvanta_test::writeFile(dir_ / "rec_mic.aac", "aac");
    corvanta_test::writeFile(dir_ / "rec_transcript.json", "{}");
    ASSERT_TRUE(store_.updateFileStatus(rec.video, "uploaded", "k/rec.mp4", ""));
    ASSERT_TRUE(store_.updateFileStatus(rec.csv, "failed", "", "optional_file_not_ready"));
    // A file named only by a suffix keeps it as its base.
    const std::string odd = store_.createSession("uuid-odd", "o", "Odd", "", "", 0, "lobby-1", "ABC123", "");
    store_.addFile(odd, "mp4", dir_ / "_mic.mp4", true, "pending");
    corvanta_test::writeFile(dir_ / "_mic_transcript.json", "{}");
    // A failed session without files.
    const std::string empty = store_.createSession("uuid-empty", "o", "Empty", "", "", 0, "", "", "");
    ASSERT_TRUE(store_.updateSessionStatus(empty, "failed", "capture_failed"));

    const json history = server.uploaderHistoryProvider().at("history");
    ASSERT_EQ(history.size(), 4u);
    auto row = [&](const std::string& name) {
        for (const auto& h : history) {
            if (h.at("file_name") == name) return h;
        }
        ADD_FAILURE() << "no row " << name;
        return json();
    };
    const json video = row("rec.mp4");
    EXPECT_EQ(video["status"], "uploaded");
    EXPECT_EQ(video["recording_session"], "uuid-rec");
    EXPECT_EQ(video["recording_session_id"], "uuid-rec");
    EXPECT_EQ(video["session_id"], rec.session);
    EXPECT_EQ(video["game_name"], "Test Game");
    EXPECT_EQ(video["has_mic_audio"], true);
    EXPECT_EQ(video["has_transcript"], true);
    EXPECT_TRUE(video["uploaded_at"].is_number_integer());
    EXPECT_FALSE(video.contains("error_message"));
    EXPECT_FALSE(video.contains("lobby_id"));

    const json csv = row("rec_input.csv");
    EXPECT_EQ(csv["error_message"], "optional_file_not_ready");
    EXPECT_EQ(csv["has_mic_audio"], true) << "a sidecar finds the recording's siblings too";
    EXPECT_FALSE(csv.contains("uploaded_at")) << "zero times are left out";

    const json oddRow = row("_mic.mp4");
    EXPECT_EQ(oddRow["has_mic_audio"], false);
    EXPECT_EQ(oddRow["has_transcript"], true);
    EXPECT_EQ(oddRow["lobby_id"], "lobby-1");
    EXPECT_EQ(oddRow["lobby_code"], "ABC123");
    EXPECT_FALSE(oddRow.contains("ended_at")) << "the session has not ended";

    const json session = row("Recording session");
    EXPECT_EQ(session["status"], "failed");
    EXPECT_EQ(session["error_message"], "capture_failed");
    EXPECT_EQ(session["file_path"], "");
    EXPECT_FALSE(session.contains("has_mic_audio"));
    EXPECT_FALSE(session.contains("has_transcript"));
}

}  // namespace
