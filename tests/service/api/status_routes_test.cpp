// The status routes: the recorder object (golden for an idle recorder), the
// combined document with missing hooks, and the uploader object.

#include <gtest/gtest.h>

#include <string>

#include "api_test_support.h"
#include "service/api/status_routes.h"
#include "service/http/http_server.h"
#include "service/http/http_server_detail.h"
#include "service/http/token_store.h"

namespace {

using corvanta::service::HttpServer;
using corvanta::service::RecorderStatus;
using corvanta::service::UploaderStatus;
using corvanta_test::Answer;
using corvanta_test::errorBody;
using corvanta_test::sendRequest;
using nlohmann::json;
namespace detail = corvanta::service::api::status_routes_detail;

class StatusRoutesTest : public ::testing::Test {
 protected:
  void TearDown() override { corvanta::service::TokenStore::instance().clear(); }
};

// What the service's provider answers before the first recording, with no
// game detected: every default, indented by two, keys sorted.
TEST_F(StatusRoutesTest, IdleRecorderGolden) {
  HttpServer server;
  server.recorderStatusProvider = [] { return RecorderStatus{}; };
  corvanta_test::startServer(server);
  const Answer a = sendRequest(server.boundPort(), "GET", "/api/recorder/status",
                               corvanta_test::prepareCredentials(corvanta_test::Credentials::Secret));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.body, R"({
  "config": {
    "bitrate": 15000000,
    "codec": "h264",
    "fps": 60,
    "height": 1080,
    "width": 1920
  },
  "currentGame": "",
  "currentRecordingPath": "",
  "detectionAgeMs": null,
  "gameDetected": false,
  "gameSlug": "",
  "gameWindowId": "",
  "gameWindowRect": {
    "height": 0,
    "width": 0,
    "x": 0,
    "y": 0
  },
  "gameWindowResolved": true,
  "isPaused": false,
  "isRecording": false,
  "micEnabled": false,
  "micMuted": false,
  "overlayVisible": false,
  "pauseReason": "",
  "pauseReasons": [],
  "perf": null,
  "phase": "idle",
  "presentationState": "",
  "settings_enforcement": {
    "backup_available": false,
    "backup_timestamp_ms": 0,
    "game_store_id": "",
    "last_error": null,
    "last_violation_rule_id": null,
    "restart_required": false,
    "state": "unknown"
  },
  "stats": {
    "currentBitrate": 0.0,
    "currentFps": 0.0,
    "durationFormatted": "00:00:00",
    "durationMs": 0,
    "framesCaptured": 0,
    "framesDropped": 0,
    "framesEncoded": 0
  },
  "statsOverlayEnabled": false,
  "systemAudioOutputMissing": false,
  "videoOnly": false,
  "windowAspectOk": true,
  "windowFocused": false,
  "windowMinimized": false
})");
}

TEST(StatusRecorderObject, FieldsThatChangeShape) {
  RecorderStatus s;
  s.gameWindowId = 0x1234567890ull;  // beyond 32 bits
  s.settings_enforcement.last_error = "boom";
  s.settings_enforcement.last_violation_rule_id = "r1";
  s.stats.durationMs = 3723000;
  s.currentGame = "Caf\xc3\xa9";
  s.systemAudioOutputMissing = true;
  s.detectionAgeMs = 1250;
  corvanta::service::RecorderError error;
  error.code = corvanta::service::ErrorCode::WINDOW_LOST;
  error.ui_error.code = "WINDOW_LOST";
  s.lastTerminalError = error;
  const json j = detail::recorderToJson(s);
  EXPECT_EQ(j["gameWindowId"], "78187493520");
  EXPECT_EQ(j["settings_enforcement"]["last_error"], "boom");
  EXPECT_EQ(j["settings_enforcement"]["last_violation_rule_id"], "r1");
  EXPECT_EQ(j["stats"]["durationFormatted"], "01:02:03");
  EXPECT_EQ(j["last_terminal_error"]["code"], "WINDOW_LOST");
  EXPECT_EQ(j["currentGame"], "Caf\xc3\xa9");
  EXPECT_EQ(j["systemAudioOutputMissing"], true);
  EXPECT_EQ(j["detectionAgeMs"], 1250);
  EXPECT_FALSE(detail::recorderToJson(RecorderStatus{}).contains("last_terminal_error"));
}

TEST(StatusUploaderObject, FormattedMembers) {
  UploaderStatus u;
  EXPECT_EQ(detail::uploaderToJson(u)["currentBandwidthFormatted"],
            corvanta::service::http_server_detail::formatBytes(0) + "/s");
  EXPECT_EQ(detail::uploaderToJson(u)["lastUploadTime"], "");
  u.bytesUploaded = 1536;
  u.currentBandwidthBps = 2048;
  u.pendingFileNames = {"a.mp4", "a_input.csv"};
  u.pendingFiles = 2;
  const json j = detail::uploaderToJson(u);
  EXPECT_EQ(j["bytesUploadedFormatted"], "1.50 KB");
  EXPECT_EQ(j["currentBandwidthFormatted"], "2.00 KB/s");
  EXPECT_EQ(j["pendingFileNames"], json::array({"a.mp4", "a_input.csv"}));
  EXPECT_EQ(j["authState"], "ok");
  EXPECT_EQ(j.size(), 25u);
}

TEST_F(StatusRoutesTest, CombinedDocumentDegradesPerMissingHook) {
  HttpServer bare;
  corvanta_test::startServer(bare);
  const auto signedIn = corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);
  Answer a = sendRequest(bare.boundPort(), "GET", "/api/status", signedIn);
  EXPECT_EQ(a.status, 200);
  json doc = json::parse(a.body);
  EXPECT_EQ(doc, json::parse(R"({"authenticated":true,"lobby":{"active":false},
      "recorder":{"error":"Status provider not available"},
      "uploader":{"error":"Status provider not available"},"version":"5.1.0"})"));
  EXPECT_EQ(a.body.rfind("{\n  \"authenticated\": true,", 0), 0u);
  a = sendRequest(bare.boundPort(), "GET", "/api/recorder/status", signedIn);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, errorBody("Recorder status not available"));

  HttpServer full;
  int recorderCalls = 0;
  full.recorderStatusProvider = [&] {
    ++recorderCalls;
    RecorderStatus s;
    s.phase = "recording";
    return s;
  };
  full.uploaderStatusProvider = [] { return UploaderStatus{}; };
  full.lobbyStatusProvider = [] { return json{{"active", true}, {"code", "X1"}}; };
  full.connectionHealthProvider = [] {
    return corvanta::service::ConnectionHealthSnapshot{true, 2, 30};
  };
  corvanta_test::startServer(full);
  a = sendRequest(full.boundPort(), "GET", "/api/status", signedIn);
  doc = json::parse(a.body);
  EXPECT_EQ(recorderCalls, 1);
  EXPECT_EQ(doc["recorder"]["phase"], "recording");
  EXPECT_EQ(doc["lobby"], json::parse(R"({"active":true,"code":"X1"})"));
  EXPECT_EQ(doc["connection"], json::parse(R"({"consecutiveFailures":2,"healthy":true,"lastSuccessAgoS":30})"));
  EXPECT_EQ(doc["uploader"]["isRunning"], false);

  // The secret alone reads the recorder, not the combined document.
  const auto secret = corvanta_test::prepareCredentials(corvanta_test::Credentials::Secret);
  EXPECT_EQ(sendRequest(full.boundPort(), "GET", "/api/recorder/status", secret).status, 200);
  EXPECT_EQ(sendRequest(full.boundPort(), "GET", "/api/status", secret).status, 401);
}

}  // namespace
