// Every route of the API with no hooks installed (only the sign-in test the
// service host always installs): who may call it, and what it answers
// without a configured secret, without credentials, with the secret alone
// and signed in. One table covers the route table, the authentication
// policy and the empty-hook answers.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "service/api/route_table.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"

namespace {

using corvanta::service::HttpAuthRequirement;
using corvanta::service::HttpServer;
using corvanta_test::Answer;
using corvanta_test::Credentials;
using corvanta_test::errorBody;

constexpr auto kNone = HttpAuthRequirement::None;
constexpr auto kSecret = HttpAuthRequirement::SessionSecret;
constexpr auto kFull = HttpAuthRequirement::FullAuth;

struct RouteCase {
  const char* method;
  const char* path;
  HttpAuthRequirement requirement;
  int status;                           // signed in, no body sent
  std::string body;                     // exact, or an ECMAScript pattern when it starts with "^"
  std::string bodyWithSecretOnly = {};  // where the answer shows the sign-in state
  std::string contentType = "application/json";  // of the route's own answer
};

std::string unavailable(const char* text) { return errorBody(text); }

const std::vector<RouteCase>& routeCases() {
  static const std::vector<RouteCase> cases = {
      {"GET", "/ping", kNone, 200, R"({"busy":false,"pendingUploads":0,"recording":false,"uploading":false})"},
      {"GET", "/health", kSecret, 200,
       R"(^\{"authenticated":true,"pendingUploads":0,"recording":false,"status":"ok","tokenExpiresAt":\d+,"uptime":\d+\}$)",
       R"(^\{"authenticated":false,"pendingUploads":0,"recording":false,"status":"ok","tokenExpiresAt":null,"uptime":\d+\}$)"},
      {"POST", "/auth/token", kSecret, 400, errorBody("Missing token \u2014 send {\"token\": \"...\"}")},
      {"POST", "/heartbeat", kSecret, 200, "{}"},
      {"POST", "/api/debug/toast", kSecret, 503, unavailable("Debug toast callback not available")},
      {"POST", "/api/debug/overlay/cycle", kSecret, 503, unavailable("Debug overlay cycle callback not available")},
      {"POST", "/shutdown", kSecret, 200, R"({"pending_uploads":0})"},
      {"PUT", "/api/monitor/targets", kSecret, 503, unavailable("Monitor target update not available")},
      {"PUT", "/api/monitor/store-roots", kSecret, 503, unavailable("Store roots update not available")},
      {"PUT", "/api/monitor/selection", kSecret, 503, unavailable("Monitor selection update not available")},
      {"GET", "/api/monitor/targets", kSecret, 503, unavailable("Monitor target provider not available")},
      {"POST", "/api/monitor/rescan", kSecret, 503, unavailable("Monitor rescan not available")},
      {"PUT", "/api/settings-enforcement/sync-targets", kSecret, 503,
       unavailable("Settings enforcement sync not available")},
      {"POST", "/api/settings-enforcement/apply", kSecret, 503,
       unavailable("Settings enforcement apply not available")},
      {"POST", "/api/settings-enforcement/restore", kSecret, 503,
       unavailable("Settings enforcement restore not available")},
      {"GET", "/api/settings-enforcement/status", kSecret, 503,
       unavailable("Settings enforcement status not available")},
      {"GET", "/api/games", kFull, 503, unavailable("Games provider not available")},
      {"POST", "/api/overlay/toggle", kFull, 503, unavailable("Overlay toggle not available")},
      {"POST", "/api/overlay/stats", kFull, 503, unavailable("Stats overlay not available")},
      {"POST", "/api/overlay/preflight-labels", kFull, 503, unavailable("Preflight labels sink not available")},
      {"POST", "/api/games/rescan", kFull, 503, unavailable("Games rescan not available")},
      {"POST", "/api/games/refresh", kFull, 503, unavailable("Games refresh not available")},
      {"POST", "/api/record/start", kFull, 503, unavailable("start not available")},
      {"POST", "/api/record/stop", kSecret, 503, unavailable("stop not available")},
      {"POST", "/api/record/pause", kSecret, 503, unavailable("pause not available")},
      {"POST", "/api/record/resume", kSecret, 503, unavailable("resume not available")},
      {"GET", "/api/encoders", kFull, 200,
       R"({"encoders":[{"available":true,"caps":{"accepts_d3d11_texture":false,"supported_codecs":["h264"],)"
       R"("supports_dynamic_bitrate":true,"supports_hdr":false,"supports_roi":false},"id":"videotoolbox_h264_tex",)"
       R"("reason":null}],"selected_encoder_id":""})"},
      {"POST", "/api/encoders/select", kFull, 400, errorBody("Invalid JSON body")},
      {"GET", "/api/recordings/path", kFull, 200, R"({"path":""})"},
      // Without its hooks only the key state; a test display may have Alt down.
      {"GET", "/api/overlay/alt-held", kFull, 200, R"(^\{"held":(true|false)\}$)"},
      {"POST", "/api/recordings/path", kFull, 400, errorBody("Invalid JSON body")},
      {"POST", "/api/recordings/delete", kFull, 503, unavailable("Local delete not available")},
      // GET of the rescan path is the game named "rescan", not route 21.
      {"GET", "/api/games/rescan", kFull, 503, unavailable("Games provider not available")},
      {"GET", "/api/settings", kFull, 200,
       R"({"hotkeys":{"mute_mic":"F7","start_recording":"F5","stop_recording":"F6","toggle_overlay":"F8",)"
       R"("toggle_recording":"F5"},"recording":{"bitrate_mbps":15,"codec":"h264","fps":60,"height":1080,)"
       R"("width":1920},"transcription":{"language":"auto"},"warnings":{"idle_recording_reminder_enabled":true}})"},
      {"PUT", "/api/settings", kFull, 400, errorBody("hotkeys, warnings, or transcription object is required")},
      {"GET", "/api/hotkeys", kFull, 200,
       R"({"mute_mic":"F7","start_recording":"F5","stop_recording":"F6","toggle_overlay":"F8","toggle_recording":"F5"})"},
      {"PUT", "/api/hotkeys", kFull, 503, unavailable("hotkey settings update not available")},
      {"GET", "/api/docs", kFull, 200, R"(^<!DOCTYPE html>[\s\S]*<title>Corvanta API Documentation</title>[\s\S]*$)",
       "", "text/html"},
      {"GET", "/api/status", kFull, 200,
       "{\n  \"authenticated\": true,\n  \"lobby\": {\n    \"active\": false\n  },\n  \"recorder\": {\n    "
       "\"error\": \"Status provider not available\"\n  },\n  \"uploader\": {\n    \"error\": \"Status provider not "
       "available\"\n  },\n  \"version\": \"5.1.0\"\n}"},
      {"GET", "/api/recorder/status", kSecret, 503, unavailable("Recorder status not available")},
      {"GET", "/api/environment/check", kSecret, 503, unavailable("env check not available")},
      {"GET", "/api/environment/adapter", kSecret, 200,
       R"(^\{"gpuName":"libx264 core \d+","nvencDriverMajor":0,"nvencDriverMinor":0,"nvencRequiredMajor":0,)"
       R"("nvencRequiredMinor":0,"vendor":"software","windowsDriverVersion":""\}$)"},
      {"GET", "/api/hw/snapshot", kSecret, 200,
       R"(^\{"cpu":\{"arch":"[^"]+","brand":"[^"]*"\},"encoder":"x264","gpu":\{"name":"[^"]*",)"
       R"("vendor_name":"[^"]*"\},"platform":"linux"\}$)"},
      {"GET", "/api/sound-cues", kFull, 200,
       R"({"available_sounds":["none"],"enabled":true,"events":{)"
       R"("game_detected":{"resolved_path":"","sound_key":"none"},)"
       R"("idle_recording_warning":{"resolved_path":"","sound_key":"none"},)"
       R"("notification_error":{"resolved_path":"","sound_key":"none"},)"
       R"("record_pause":{"resolved_path":"","sound_key":"none"},)"
       R"("record_resume":{"resolved_path":"","sound_key":"none"},)"
       R"("record_start":{"resolved_path":"","sound_key":"none"},)"
       R"("record_stop":{"resolved_path":"","sound_key":"none"}}})"},
      {"GET", "/api/settings/audio-cues", kFull, 200, R"({"audio_cues_enabled":true})"},
      {"PUT", "/api/settings/audio-cues", kFull, 400, errorBody("invalid JSON")},
      {"PUT", "/api/sound-cues", kFull, 400, errorBody("invalid JSON")},
      {"POST", "/api/sound-cues/preview", kFull, 400, errorBody("invalid JSON")},
      {"GET", "/api/uploader/status", kFull, 503, unavailable("Uploader status not available")},
      {"GET", "/api/uploader/history", kFull, 503, unavailable("Uploader history not available")},
      {"GET", "/api/uploader/config", kFull, 503, unavailable("Uploader config not available")},
      {"PUT", "/api/uploader/config", kFull, 503, unavailable("Uploader config not available")},
      {"GET", "/api/preprocessor/config", kFull, 503, unavailable("Preprocessor config not available")},
      {"PUT", "/api/preprocessor/config", kFull, 503, unavailable("Preprocessor config not available")},
      {"GET", "/api/audio/devices", kFull, 503, unavailable("Audio devices provider not available")},
      {"GET", "/api/audio/mic-config", kFull, 503, unavailable("Mic config not available")},
      {"POST", "/api/audio/mic-config", kFull, 503, unavailable("Mic config not available")},
      {"GET", "/api/ptt", kFull, 503, unavailable("PTT not available")},
      {"PUT", "/api/ptt", kFull, 503, unavailable("PTT not available")},
      {"GET", "/api/audio/mic-meter", kFull, 503, unavailable("Mic meter not available")},
      {"POST", "/api/audio/mic-test", kFull, 503, unavailable("Mic test not available")},
      {"POST", "/api/audio/mic-test/stop", kFull, 503, unavailable("Mic test stop not available")},
      {"GET", "/api/transcribe/recommended", kFull, 503, unavailable("Transcribe planner not available")},
      {"GET", "/api/transcribe/privacy-gate", kFull, 503, unavailable("Privacy gate not available")},
      {"GET", "/api/transcribe/jobs", kFull, 503, unavailable("Transcription jobs not available")},
      {"POST", "/api/transcribe/run", kFull, 503, unavailable("On-demand transcription not available")},
      {"POST", "/api/transcribe/file", kFull, 503, unavailable("File transcription not available")},
      {"GET", "/api/transcribe/models", kFull, 503, unavailable("Transcribe models not available")},
      {"POST", "/api/transcribe/download", kFull, 503, unavailable("Transcribe download not available")},
      {"DELETE", "/api/transcribe/model/base.en_v-2", kFull, 503, unavailable("Transcribe delete not available")},
      {"GET", "/api/transcribe/models-path", kFull, 503, unavailable("Transcribe models-path not available")},
      {"POST", "/api/transcribe/models-path", kFull, 503, unavailable("Transcribe models-path not available")},
      // Reads its body before it looks for its hook.
      {"POST", "/api/uploader/action", kFull, 400, errorBody("Missing 'action' field")},
      {"POST", "/api/uploader/release", kFull, 503, unavailable("Uploader release handler not available")},
      {"POST", "/api/uploader/session-pause", kFull, 503, unavailable("Pause-session handler not available")},
      {"POST", "/api/uploader/session-resume", kFull, 503, unavailable("Resume-session handler not available")},
      {"GET", "/api/uploader/auto", kFull, 200, R"({"enabled":true})"},
      {"PUT", "/api/uploader/auto", kFull, 503, unavailable("Auto-upload setting not available")},
      {"POST", "/api/auth", kSecret, 400,
       errorBody("Missing token \u2014 send via Authorization: Bearer header or {\"access_token\": \"...\"}")},
      {"POST", "/api/lobby/set", kFull, 503, unavailable("Lobby handler not available")},
      {"POST", "/api/lobby/clear", kFull, 503, unavailable("Lobby handler not available")},
      {"GET", "/api/lobby/status", kFull, 503, unavailable("Lobby status not available")},
  };
  return cases;
}

struct Expected {
  int status;
  std::string body;
  std::string contentType = "application/json";
};

const std::string kSecretRejected = R"({"code":"SESSION_SECRET_REQUIRED","error":"Invalid session secret"})";
const std::string kNotAuthenticated = R"({"code":"AUTH_REQUIRED","error":"Not authenticated"})";
const std::string kSecretNotConfigured =
    R"({"code":"SESSION_SECRET_NOT_CONFIGURED","error":"Session secret not configured"})";

Expected expectedWithSecretConfigured(const RouteCase& route, Credentials credentials) {
  if (route.requirement == kNone) return {route.status, route.body, route.contentType};
  if (credentials == Credentials::None) return {401, kSecretRejected};
  if (credentials == Credentials::Secret) {
    if (route.requirement == kFull) return {401, kNotAuthenticated};
    if (!route.bodyWithSecretOnly.empty()) return {route.status, route.bodyWithSecretOnly, route.contentType};
  }
  return {route.status, route.body, route.contentType};
}

// A service started without a secret refuses every protected route; the
// environment routes say so in their own words before authenticating.
Expected expectedWithoutSecret(const RouteCase& route) {
  const std::string path = route.path;
  if (path == "/api/environment/check") return {503, errorBody("env check unavailable")};
  if (path == "/api/environment/adapter") return {503, errorBody("env adapter unavailable")};
  if (path == "/api/hw/snapshot") return {503, errorBody("hw snapshot unavailable")};
  if (route.requirement == kNone) return {route.status, route.body, route.contentType};
  return {503, kSecretNotConfigured};
}

void expectAnswer(const Answer& answer, const Expected& expected) {
  ASSERT_TRUE(answer.answered);
  EXPECT_EQ(answer.status, expected.status) << answer.body;
  if (!expected.body.empty() && expected.body.front() == '^') {
    EXPECT_TRUE(std::regex_match(answer.body, std::regex(expected.body))) << answer.body;
  } else {
    EXPECT_EQ(answer.body, expected.body);
  }
  EXPECT_EQ(answer.header("Content-Type"), expected.contentType);
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "Authorization, Content-Type, X-Api-Key");
}

class RouteTableTest : public ::testing::Test {
 protected:
  void TearDown() override { corvanta::service::TokenStore::instance().clear(); }
};

// Each case is registered under its method with the requirement the case
// names, and every registered route has a case: a route added, dropped,
// reordered behind a wider pattern or given another requirement shows here.
TEST_F(RouteTableTest, CasesAndRegisteredRoutesAgree) {
  const auto table = corvanta::service::routeTable();
  for (const auto& route : table) {
    SCOPED_TRACE(std::string(route.method) + " " + route.pattern);
    bool covered = false;
    for (const auto& c : routeCases()) {
      covered =
          covered || (std::string(c.method) == route.method && std::regex_match(c.path, std::regex(route.pattern)));
    }
    EXPECT_TRUE(covered) << "no case for this route";
  }
  for (const auto& c : routeCases()) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The first registered route of the method whose pattern matches serves it.
    const corvanta::service::Route* first = nullptr;
    for (const auto& route : table) {
      if (std::string(route.method) == c.method && std::regex_match(c.path, std::regex(route.pattern))) {
        first = &route;
        break;
      }
    }
    ASSERT_NE(first, nullptr) << "no route serves this case";
    EXPECT_EQ(first->requirement, c.requirement);
  }
}

TEST_F(RouteTableTest, EveryRouteAnswersPerCredentials) {
  for (Credentials credentials : {Credentials::None, Credentials::Secret, Credentials::SignedIn}) {
    // A fresh server per pass: /ping answers once a second and /shutdown once.
    HttpServer server;
    corvanta_test::startServer(server);
    for (const auto& route : routeCases()) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path + ", " + corvanta_test::credentialsName(credentials));
      const auto headers = corvanta_test::prepareCredentials(credentials);
      const Answer answer = corvanta_test::sendRequest(server.boundPort(), route.method, route.path, headers);
      expectAnswer(answer, expectedWithSecretConfigured(route, credentials));
    }
  }
}

TEST_F(RouteTableTest, WithoutConfiguredSecretOnlyPingAnswers) {
  HttpServer server;
  corvanta_test::startServer(server, "");
  for (const auto& route : routeCases()) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    // A stored sign-in and an "X-Api-Key" of any value change nothing.
    const auto headers = corvanta_test::prepareCredentials(Credentials::SignedIn);
    const Answer answer = corvanta_test::sendRequest(server.boundPort(), route.method, route.path, headers);
    expectAnswer(answer, expectedWithoutSecret(route));
  }
}

}  // namespace
