// The upload worker's rules (back-off, parts, URLs, pacing, readiness) and
// its life: initialisation, start and stop, the token gate, the watchdog,
// the bandwidth window and the controls.
#include "service/build_config.h"
#include "service/http/token_store.h"
#include "upload_test_support.h"

namespace {

using corvanta::service::CorvantaUploader;
using corvanta::service::UploaderConfig;
using corvanta::service::UploaderTuning;
using corvanta_test::waitFor;
using namespace corvanta::service::corvanta_uploader_detail;
namespace fs = std::filesystem;

constexpr uint64_t kPart = 104857600;

TEST(UploaderRulesTest, BackoffDoublesFromThirtySecondsUpTo960) {
    const std::pair<int32_t, int64_t> cases[] = {{-1, 30}, {0, 30}, {1, 30}, {2, 60},  {3, 120},
                                                 {4, 240}, {5, 480}, {6, 960}, {7, 960}, {1000, 960}};
    for (const auto& [n, seconds] : cases) EXPECT_EQ(backoffSeconds(n, 30), seconds) << n;
}

TEST(UploaderRulesTest, PartRetriesWaitTwoToThirtyTwoSeconds) {
    int64_t total = 0;
    for (int attempt = 2; attempt <= 6; ++attempt) total += partRetryUnits(attempt);
    EXPECT_EQ(total, 2 + 4 + 8 + 16 + 32);
    EXPECT_EQ(partRetryUnits(2), 2);
    EXPECT_EQ(partRetryUnits(6), 32);
    EXPECT_EQ(partRetryUnits(8), 60);
}

TEST(UploaderRulesTest, PartsAtTheHundredMebibyteBoundaries) {
    struct Case {
        uint64_t size;
        std::vector<uint64_t> parts;
    } cases[] = {
        {kPart, {kPart}},
        {kPart + 1, {kPart, 1}},
        {262144000, {kPart, kPart, 52428800}},
        {3 * kPart, {kPart, kPart, kPart}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(partCount(c.size, kPart), c.parts.size()) << c.size;
        uint64_t expectedOffset = 0;
        for (uint64_t n = 1; n <= c.parts.size(); ++n) {
            const auto [offset, size] = partRange(c.size, kPart, n);
            EXPECT_EQ(offset, expectedOffset) << c.size << " part " << n;
            EXPECT_EQ(size, c.parts[n - 1]) << c.size << " part " << n;
            expectedOffset += size;
        }
        EXPECT_EQ(expectedOffset, c.size);
    }
}

TEST(UploaderRulesTest, PresignedUrlSplitting) {
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        int port;
        std::string target;
    } cases[] = {
        {"https://store.example/b/k.mp4?X-Sig=abc&X-Exp=1", true, "store.example", 443, "/b/k.mp4?X-Sig=abc&X-Exp=1"},
        // The scheme is not consulted: TLS to the named port.
        {"http://store.example:8080/b/k?q", true, "store.example", 8080, "/b/k?q"},
        {"https://127.0.0.1:65535/k?", true, "127.0.0.1", 65535, "/k?"},
        // The query goes out exactly as signed.
        {"https://s/a%2Fb?x=%2F%3D&y=a?b", true, "s", 443, "/a%2Fb?x=%2F%3D&y=a?b"},
        // A port that cannot be one makes the URL malformed.
        {"https://store.example:0/k?q", false, "", 0, ""},
        {"https://store.example:65536/k?q", false, "", 0, ""},
        {"https://store.example:x1/k?q", false, "", 0, ""},
        {"https://store.example:99999999999999999999/k?q", false, "", 0, ""},
        {"https://store.example/k", false, "", 0, ""},  // no query: not a presigned URL
        {"ftp://store.example/k?q", false, "", 0, ""},
        {"HTTPS://store.example/k?q", false, "", 0, ""},
        {"https://store.example?q", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        PresignedTarget t;
        ASSERT_EQ(splitPresignedUrl(c.url, t), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(t.host, c.host) << c.url;
        EXPECT_EQ(t.port, c.port) << c.url;
        EXPECT_EQ(t.target, c.target) << c.url;
    }
}

TEST(UploaderRulesTest, LoggedUrlPrefixStopsBeforeTheSignature) {
    EXPECT_EQ(loggableUrlPrefix("https://s.example/a/b?X-Signature=secret"), "https://s.example/a/b");
    const std::string longPath = "https://s.example/" + std::string(100, 'p');
    EXPECT_EQ(loggableUrlPrefix(longPath), longPath.substr(0, 60));
    EXPECT_EQ(loggableUrlPrefix("?sig"), "");
}

TEST(UploaderRulesTest, PacingPauses) {
    struct Case {
        uint64_t sent;
        int64_t elapsedMs;
        uint64_t cap;
        int64_t pause;
    } cases[] = {
        {65536, 10, 0, 0},               // no cap
        {65536, 0, 1000000, 0},          // below 1 ms: no pacing
        {65536, 1, 1000000, 64},         // (65536 - 1000) * 1000 / 1e6
        {1000000, 1000, 1000000, 0},     // exactly on the cap
        {2000000, 1000, 1000000, 1000},  // one second ahead
        {5999000, 1000, 1000000, 4999},  // the longest pause taken
        {6000000, 1000, 1000000, 0},     // 5000 ms or more: skipped, not shortened
        {65536, 1, 10, 0},               // a cap so low the pause would be hours
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pacingPauseMs(c.sent, c.elapsedMs, c.cap), c.pause) << c.sent << "@" << c.elapsedMs << "/" << c.cap;
    }
}

TEST(UploaderRulesTest, ThrottleDelay) {
    EXPECT_EQ(throttleDelayMs(4000, 1000, 1000), 4000);
    EXPECT_EQ(throttleDelayMs(4000, 1000, 2000), 5000);
    EXPECT_EQ(throttleDelayMs(1000, 1000, 1000), 0);
    EXPECT_EQ(throttleDelayMs(4000, 0, 1000), 0);
    EXPECT_EQ(throttleDelayMs(1500, 1000, 999), 1498);  // 1.5 x 999
}

TEST(UploaderRulesTest, ContentTypesAndReasons) {
    const std::pair<const char*, const char*> types[] = {
        {"/r/a.mp4", "video/mp4"},        {"/r/a.MP4", "video/mp4"},
        {"/r/a_input.csv", "text/csv"},   {"/r/a_meta.JSON", "application/json"},
        {"/r/a.aac", "application/octet-stream"}, {"/r/noext", "application/octet-stream"},
    };
    for (const auto& [path, type] : types) EXPECT_STREQ(contentTypeForPath(path), type) << path;
    EXPECT_EQ(reasonWithCode("presigned_url_failed", ""), "presigned_url_failed:unknown");
    EXPECT_EQ(reasonWithCode("multipart_create_failed", "HTTP_500"), "multipart_create_failed:HTTP_500");
    EXPECT_EQ(reasonWithNumber("s3_put_http_status", 403), "s3_put_http_status:403");
    EXPECT_EQ(shortId("0123456789abcdefXYZ", 16), "0123456789abcdef...");
}

// ---- with a store ------------------------------------------------------------

class UploaderTest : public upload_test::PeersTest {};

TEST_F(UploaderTest, ReadinessOfAFile) {
    CorvantaUploader u;
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        const char* name;
        std::string file;
        size_t size;
        std::optional<fs::file_time_type> written;  // none: the file does not exist
        bool ready;
        std::string reason;
    } cases[] = {
        {"missing", "gone.mp4", 0, std::nullopt, false, "File does not exist"},
        {"just written", "fresh.csv", 10, now, false, "File modified too recently"},
        {"written in the future", "future.csv", 10, now + std::chrono::hours(1), false, "File modified too recently"},
        {"small video, upper-case extension", "small.MP4", 1048575, now - std::chrono::hours(1), false,
         "Video file too small (< 1048576 bytes)"},
        {"video of exactly the minimum", "min.mp4", 1048576, now - std::chrono::hours(1), true, ""},
        {"small CSV", "tiny.csv", 10, now - std::chrono::hours(1), true, ""},
    };
    for (const auto& c : cases) {
        const fs::path path = dir_ / c.file;
        if (c.written) {
            upload_test::writeSparse(path, c.size);
            fs::last_write_time(path, *c.written);
        }
        std::string reason = "untouched";
        EXPECT_EQ(u.isFileReadyForUpload(path, reason), c.ready) << c.name;
        EXPECT_EQ(reason, c.ready ? "untouched" : c.reason) << c.name;
    }

    // The boundary in whole seconds: written exactly fileStabilitySeconds ago.
    UploaderConfig config = u.getConfig();
    config.fileStabilitySeconds = 5;
    u.updateConfig(config);
    const fs::path edge = dir_ / "edge.csv";
    corvanta_test::writeFile(edge, "a,b\n");
    fs::last_write_time(edge, fs::file_time_type::clock::now() - std::chrono::seconds(5));
    std::string reason;
    EXPECT_TRUE(u.isFileReadyForUpload(edge, reason)) << reason;
    fs::last_write_time(edge, fs::file_time_type::clock::now() - std::chrono::milliseconds(4000));
    EXPECT_FALSE(u.isFileReadyForUpload(edge, reason));
}

TEST_F(UploaderTest, ASettingCannotMakeTheWorkerSleepForDays) {
    CorvantaUploader u;
    UploaderConfig config;
    config.fileStabilitySeconds = 86400 * 7;
    config.maxBandwidthBps = 1;
    u.updateConfig(config);
    EXPECT_EQ(u.getConfig().fileStabilitySeconds, CorvantaUploader::kMaxFileStabilitySeconds);
    EXPECT_EQ(u.getConfig().maxBandwidthBps, 1u);
}

TEST_F(UploaderTest, InitialisationChecksAndStartStop) {
    CorvantaUploader u(credentials.source(), upload_test::fastTuning());
    std::string error;
    EXPECT_FALSE(u.start(error));
    EXPECT_EQ(error, "Uploader not initialized");
    EXPECT_TRUE(log_->has("uploader.start", {{"status", "not_initialized"}}));

    corvanta::SQLiteState closed;
    struct Case {
        const char* name;
        std::string endpoint;
        corvanta::SQLiteState* store;
        std::string error;
    } cases[] = {
        {"empty endpoint", "", &store_, "Invalid S3 configuration"},
        {"closed store", api->endpoint(), &closed, "SQLiteState not initialized"},
    };
    for (const auto& c : cases) {
        error.clear();
        EXPECT_FALSE(u.initialize({c.endpoint}, *c.store, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_FALSE(u.isInitialized()) << c.name;
    }
    ASSERT_TRUE(u.initialize({api->endpoint()}, store_, error)) << error;
    EXPECT_FALSE(u.initialize({api->endpoint()}, store_, error));
    EXPECT_EQ(error, "Uploader already initialized");

    ASSERT_TRUE(u.start(error));
    EXPECT_TRUE(u.start(error));
    EXPECT_TRUE(log_->has("uploader.start", {{"status", "already_running"}}));
    EXPECT_TRUE(u.getStatus().isRunning);
    u.pause();
    u.stop();
    EXPECT_FALSE(u.getStatus().isRunning);
    EXPECT_FALSE(u.getStatus().isPaused);
    ASSERT_TRUE(u.start(error));
    EXPECT_TRUE(u.getStatus().isRunning);
    EXPECT_TRUE(waitFor([&] { return log_->events("uploader.worker", {{"status", "started"}}).size() == 2; }));
    u.shutdown();
    EXPECT_FALSE(u.isInitialized());
    EXPECT_EQ(log_->events("uploader.watchdog", {{"status", "stopped"}}).size(), 2u);
    std::string e2;
    EXPECT_FALSE(u.updatePresignedApiEndpoint(corvanta::build_config::kApiOrigin, e2));
    EXPECT_EQ(e2, "Presigned client not initialized");
}

TEST_F(UploaderTest, InitialisationRecoversInterruptedUploadsAndHonoursManualUploads) {
    struct Case {
        const char* setting;
        std::string firstStatus;
    } cases[] = {
        {nullptr, "pending"},
        {"true", "pending"},
        {"False", "pending"},
        {"false", "paused"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto r = registerRecording("rec" + std::to_string(n++), 16, 8);
        ASSERT_TRUE(store_.updateFileStatus(r.video, "uploading", "", ""));  // left by a killed run
        if (c.setting) {
            ASSERT_TRUE(store_.setSetting("auto_upload_enabled", c.setting));
        }
        CorvantaUploader u(credentials.source(), upload_test::fastTuning());
        std::string error;
        ASSERT_TRUE(u.initialize({api->endpoint()}, store_, error)) << error;
        EXPECT_EQ(fileStatus(r.video), c.firstStatus) << (c.setting ? c.setting : "unset");
        EXPECT_EQ(fileStatus(r.csv), c.firstStatus) << (c.setting ? c.setting : "unset");
        ASSERT_TRUE(store_.updateFileStatus(r.video, "uploaded", "k", ""));
        ASSERT_TRUE(store_.updateFileStatus(r.csv, "uploaded", "k2", ""));
    }
    EXPECT_TRUE(log_->has("sqlite.reset_stuck"));
    EXPECT_TRUE(log_->has("uploader.startup_manual_pause", {{"files_paused", "2"}}));
}

TEST_F(UploaderTest, TokenGate) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    struct Case {
        const char* name;
        std::string token;
        int64_t exp;
        std::string user;
        std::string authState;
        std::string event;  // the gate's "state"
    } cases[] = {
        {"no token", "", 0, upload_test::kUser, "no_token", "no_token"},
        {"expired an hour ago", upload_test::kToken, now - 3600, upload_test::kUser, "expired", "token_expired"},
        {"expires this second", upload_test::kToken, now, upload_test::kUser, "expired", "token_expired"},
        {"no user id", upload_test::kToken, 0, "", "no_token", "invalid_token"},
        {"no expiry", upload_test::kToken, 0, upload_test::kUser, "ok", "authenticated"},
        {"expires later", upload_test::kToken, now + 3600, "another-user-42", "ok", "authenticated"},
    };
    credentials.clear();
    startUploader();
    for (const auto& c : cases) {
        credentials.set(c.token, c.exp, c.user);
        const size_t before = log_->events("uploader.auth_gate", {{"state", c.event}}).size();
        uploader->wakeUp();
        EXPECT_TRUE(waitFor([&] { return log_->events("uploader.auth_gate", {{"state", c.event}}).size() > before; }))
            << c.name;
        EXPECT_EQ(uploader->getStatus().authState, c.authState) << c.name;
        EXPECT_EQ(uploader->getUserId(), c.authState == "ok" ? c.user : "") << c.name;
    }
    // Logged again only when the accepted user changes; the id only as a prefix.
    const auto accepted = log_->events("uploader.auth_gate", {{"state", "authenticated"}});
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_NE(accepted[0].find("\"user_id\":\"user-012...\""), std::string::npos) << accepted[0];
    EXPECT_EQ(log_->text().find(upload_test::kUser), std::string::npos) << "a whole user id reached the log";
}

TEST_F(UploaderTest, WatchdogWarnsWhileFilesWaitAndTheWorkerMakesNoProgress) {
    registerRecording("stalled", 2 * 1048576);
    credentials.clear();
    startUploader();
    EXPECT_TRUE(waitFor([&] { return log_->has("uploader.worker.stalled", {{"auth_state", "no_token"}}); }));
    const auto line = log_->events("uploader.worker.stalled").front();
    EXPECT_NE(line.find("\"pending_files\":\"1\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"action\":\"soft_ping_wakeCV\""), std::string::npos) << line;

    // Paused: no warnings.
    uploader->pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t count = log_->events("uploader.worker.stalled").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log_->events("uploader.worker.stalled").size(), count);
}

TEST_F(UploaderTest, ControlsAndTheStatusSnapshot) {
    // Without a store the snapshot only shows the flags.
    CorvantaUploader bare;
    auto s = bare.getStatus();
    EXPECT_EQ(s.authState, "ok");
    EXPECT_EQ(s.pendingFiles, 0);
    EXPECT_EQ(bare.retryFailed(), 0);

    const auto a = registerRecording("a", 2 * 1048576, 10);
    const auto b = registerRecording("b", 2 * 1048576);
    ASSERT_TRUE(store_.updateFileStatus(b.video, "failed", "", "x"));
    credentials.clear();  // nothing moves while the test looks
    startUploader();
    s = uploader->getStatus();
    EXPECT_TRUE(s.isRunning);
    EXPECT_EQ(s.pendingFiles, 1);  // the CSV waits for its video
    EXPECT_EQ(s.pendingFileNames, std::vector<std::string>{"a.mp4"});
    EXPECT_EQ(s.pendingSessions, 2);
    EXPECT_EQ(s.totalFailed, 1u);

    EXPECT_EQ(uploader->retryFailed(), 1);
    EXPECT_EQ(retries(b.video), 0);
    EXPECT_EQ(fileStatus(b.video), "pending");
    EXPECT_EQ(uploader->retryFailed(), 0);
    EXPECT_EQ(log_->events("uploader.retry_failed").size(), 1u);

    uploader->onSessionPaused("*");  // nothing in flight
    EXPECT_FALSE(log_->has("upload.session_pause_inflight"));

    uploader->pause();
    EXPECT_TRUE(uploader->getStatus().isPaused);
    uploader->resume();
    EXPECT_FALSE(uploader->getStatus().isPaused);

    uploader->setRecordingActive(true);
    uploader->setRecordingActive(true);
    EXPECT_TRUE(uploader->shouldPauseForRecording());
    EXPECT_TRUE(uploader->getStatus().pausedForRecording);
    EXPECT_EQ(log_->events("uploader.recording_state", {{"action", "pause_for_recording"}}).size(), 1u);
    uploader->setRecordingActive(false);
    EXPECT_FALSE(uploader->getStatus().pausedForRecording);
    EXPECT_TRUE(log_->has("uploader.recording_state", {{"action", "resume_from_pause"}}));
    (void)a;
}

TEST_F(UploaderTest, ObjectKeys) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y/%m/%d", &local);

    CorvantaUploader noUser(credentials.source(), upload_test::fastTuning());
    const auto r = registerRecording("keys", 16);
    EXPECT_EQ(noUser.generateS3Key(*store_.getFile(r.video)), "");
    EXPECT_TRUE(log_->has("upload.s3_key_prefix", {{"error", "user_id not set, cannot build s3_key"}}));

    // The user id comes from the token gate; nothing is taken while the
    // test builds keys.
    startUploader(upload_test::fastTuning(), [](CorvantaUploader& u) { u.pause(); });
    uploader->resume();
    ASSERT_TRUE(waitFor([&] { return uploader->getUserId() == upload_test::kUser; }));
    uploader->pause();

    const auto noSlug = registerRecording("noslug", 16, 0, "");
    corvanta::File orphan;
    orphan.id = "no-such-file";
    orphan.file_path = (dir_ / "rec-folder" / "orphan.mp4").string();
    orphan.filename = "orphan.mp4";
    struct Case {
        const char* name;
        corvanta::File file;
        std::string key;
    } cases[] = {
        {"with its session", *store_.getFile(r.video),
         upload_test::kUser + "/test-game/" + date + "/uuid-keys/keys.mp4"},
        {"session without a slug", *store_.getFile(noSlug.video),
         upload_test::kUser + "/unknown/" + date + "/uuid-noslug/noslug.mp4"},
        {"no session: the folder's name", orphan, upload_test::kUser + "/unknown/" + date + "/rec-folder/orphan.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(uploader->generateS3Key(c.file), c.key) << c.name;
}

// A JWT whose payload is `claims` (the signature is never checked).
std::string jwt(const nlohmann::json& claims) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string in = claims.dump();
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        const size_t chars = std::min<size_t>(4, in.size() - i + 1);
        for (size_t k = 0; k < chars; ++k) out += alphabet[(v >> (18 - 6 * k)) & 63];
    }
    return "eyJhbGciOiJIUzI1NiJ9." + out + ".sig";
}

TEST(UploaderCredentialsTest, TheTokenStoreSource) {
    auto& tokens = corvanta::service::TokenStore::instance();
    const auto source = corvanta::service::tokenStoreCredentials();
    struct Case {
        const char* name;
        std::string token;
        int64_t expiresAt;
        std::string user;
    } cases[] = {
        {"nobody signed in", "", 0, ""},
        {"user and expiry", jwt({{"sub", "user-7"}, {"exp", 4102444800}}), 4102444800, "user-7"},
        {"no expiry", jwt({{"sub", "user-8"}}), 0, "user-8"},
        {"no user", jwt({{"exp", 4102444800}}), 4102444800, ""},
        // The local API refuses it; so does the upload gate.
        {"unreadable expiry", jwt({{"sub", "user-9"}, {"exp", "soon"}}), 1, "user-9"},
    };
    for (const auto& c : cases) {
        if (c.token.empty()) {
            tokens.clear();
        } else {
            tokens.setToken(c.token);
        }
        const auto got = source();
        EXPECT_EQ(got.token, c.token) << c.name;
        EXPECT_EQ(got.expiresAtUnix, c.expiresAt) << c.name;
        EXPECT_EQ(got.userId, c.user) << c.name;
    }
    tokens.clear();
}

TEST_F(UploaderTest, BandwidthWindow) {
    CorvantaUploader u;
    u.recordBandwidth(1000);
    EXPECT_EQ(u.getCurrentBandwidthBps(), 0u);
    u.recordBandwidth(1000);
    EXPECT_EQ(u.getCurrentBandwidthBps(), 200u);
    EXPECT_EQ(u.getStatus().currentBandwidthBps, 200u);
}

}  // namespace
