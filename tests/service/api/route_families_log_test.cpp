// The request events the route families write: their names, levels, fields
// in order, and the throttling of the environment routes. Reads the log file
// its own lines go to, so nothing else may log first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route_family_fixture.h"
#include "util/util_test_helpers.h"

namespace {

using namespace corvanta::service;
using corvanta_test::Credentials;

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class RouteFamiliesLogTest : public corvanta_test::RouteFamilyTest {};

TEST_F(RouteFamiliesLogTest, RequestEvents) {
  util_test::processLogger();
  server.storeRootsUpdateHandler = [](const std::vector<StoreInstallRoot>&, std::string& error) {
    error = "roots locked";
    return false;
  };
  server.recordingsPathUpdateHandler = [](const std::wstring&, std::string&) { return true; };
  server.localDeleteHandler = [](const std::string&, const std::string&, bool, const std::string&, std::string&) {
    return false;
  };
  server.debugOverlayCycleCallback = [](int type) { return "overlay-" + std::to_string(type); };
  server.hotkeySettingsUpdateHandler = [](const HotkeySettings&, std::string&) { return true; };
  server.settingsEnforcementApplyHandler = [](const std::string&, std::string& error) {
    error = "not running";
    return false;
  };
  server.environmentCheckProvider = [] {
    EnvReport report;
    UiErrorDirective a, b;
    a.code = "SCREEN_RECORDING_DENIED";
    b.code = "DISK_INSUFFICIENT_SPACE";
    report.blockers = {a, b};
    return report;
  };
  start();

  send("POST", "/api/encoders/select", R"({"encoder_id": "no-such-encoder"})");
  send("POST", "/api/encoders/select", "{}");
  send("PUT", "/api/monitor/store-roots", R"({"roots": [{"store": "steam", "path": "D:/Games"}, 1]})",
       Credentials::Secret);
  send("POST", "/api/recordings/path", R"({"path": "relative"})");
  send("POST", "/api/recordings/path", R"({"path": "/srv/recordings"})");
  send("POST", "/api/recordings/delete", R"({"recording_session": "rec-1", "game_name": "Game"})");
  send("POST", "/api/debug/overlay/cycle", R"({"type": 3})", Credentials::Secret);
  send("PUT", "/api/hotkeys", R"({"stop_recording": "F12"})");
  send("POST", "/api/settings-enforcement/apply", R"({"game_store_id": "g-1"})", Credentials::Secret);
  send("PUT", "/api/settings/audio-cues", R"({"audio_cues_enabled": true})");
  for (int i = 0; i < 3; ++i) send("GET", "/api/environment/check", "", Credentials::Secret);
  server.stop();

  const std::string log = util_test::processLogText();
  const std::vector<std::string> lines = {
      R"({"event":"http.request","method":"POST","path":"/api/encoders/select","status":"unknown_encoder",)"
      R"("requested_id":"no-such-encoder"})",
      R"({"event":"http.request","method":"POST","path":"/api/encoders/select","status":"ok","selected_id":""})",
      R"({"event":"http.request","method":"PUT","path":"/api/monitor/store-roots","status":"error",)"
      R"("root_count":"1","rejected":"1","error":"roots locked"})",
      R"({"event":"http.request","method":"POST","path":"/api/recordings/path","status":"invalid_path",)"
      R"("reason":"NOT_ABSOLUTE"})",
      R"({"event":"http.request","method":"POST","path":"/api/recordings/path","status":"ok"})",
      R"({"event":"http.request","method":"POST","path":"/api/recordings/delete","recording_session":"rec-1",)"
      R"("session_db_id":"","game_name":"Game","files_only":"false","status":"failed","error":"delete failed"})",
      R"({"event":"http.request","method":"POST","path":"/api/debug/overlay/cycle","status":"ok",)"
      R"("type":"overlay-3"})",
      R"({"event":"http.hotkeys_update","path":"/api/hotkeys","status":"ok","start_recording":"F5",)"
      R"("stop_recording":"F12"})",
      R"({"event":"http.request","method":"POST","path":"/api/settings-enforcement/apply","status":"error",)"
      R"("game_store_id":"g-1","error":"not running"})",
      R"({"event":"http.request","method":"PUT","path":"/api/settings/audio-cues","audio_cues_enabled":"true"})",
      R"({"event":"http.request","method":"GET","path":"/api/environment/check","ok":"false","blockers":"2",)"
      R"("warnings":"0","blocker_codes":"SCREEN_RECORDING_DENIED,DISK_INSUFFICIENT_SPACE","warning_codes":""})",
  };
  for (const auto& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // Three checks within the throttle interval write one line.
  EXPECT_EQ(countOf(log, R"("path":"/api/environment/check")"), 1u) << log;
}

}  // namespace
