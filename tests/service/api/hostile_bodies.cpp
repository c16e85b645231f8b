#include "hostile_bodies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api_test_support.h"
#include "service/api/route_table.h"

namespace corvanta_test {

std::vector<HostileBody> hostileBodies() {
  const size_t mib = 1048576;
  std::vector<HostileBody> bodies = {
      {"not JSON", "hello there"},
      {"blanks only", "   \n\t "},
      {"truncated object", R"({"targets": [{"name": "a", "exe": )"},
      {"truncated string", R"({"path": "/home/us)"},
      {"trailing garbage", R"({"enabled": true} {"enabled": false})"},
      {"comment", "{\"enabled\": true} // on"},
      {"top-level array", "[1, 2, 3]"},
      {"top-level string", "\"text\""},
      {"top-level number", "42"},
      {"top-level null", "null"},
      {"wrongly typed members",
       R"({"token": 5, "access_token": [], "path": 7, "enabled": "yes", "targets": {}, "roots": 1,
           "hotkeys": [], "warnings": 3, "transcription": "de", "labels": 3, "type": {}, "sessionId": false,
           "modelId": 1, "lobby_id": 2, "lobby_code": null, "game_slug": [], "event": null, "sound_key": {},
           "audio_cues_enabled": "true", "encoder_id": 9, "seconds": "x", "action": [], "session_id": {},
           "deviceId": 4, "aacBitrateBps": "loud", "key": 5, "recording_session": 1, "files_only": "yes",
           "game_store_id": 3, "selectedGameStoreId": 4, "maxBandwidthBps": "fast", "language": 1})"},
      {"huge numbers",
       R"({"seconds": 1e20, "type": -1e300, "maxBandwidthBps": 184467440737095516150, "igdbId": -1e20,
           "aacBitrateBps": 99999999999999999999, "fileStabilitySeconds": -5, "maxRetries": 1e19,
           "minVideoSizeBytes": -1, "audio_cues_enabled": 1e20, "enabled": 1})"},
      {"number beyond double", R"({"seconds": 1e400})"},
      {"invalid UTF-8 in a value", "{\"path\": \"\xff\xfe\xfd\", \"token\": \"\xc3\x28\"}"},
      {"invalid UTF-8 in a key", "{\"\xff\": 1}"},
      {"overlong UTF-8", "{\"path\": \"\xc0\xaf\"}"},
      {"lone surrogate escape", R"({"path": "\ud800", "labels": {"a": "\udfff"}})"},
      {"NUL byte", std::string("{\"path\": \"a\0b\"}", 15)},
      {"megabyte of open brackets", std::string(mib, '[')},
      {"megabyte of open braces",
       [&] {
         std::string s;
         while (s.size() + 5 <= mib) s += "{\"a\":";
         return s;
       }()},
      {"megabyte of closed nesting", std::string(mib / 2, '[') + std::string(mib / 2, ']')},
      {"megabyte string", "{\"path\": \"" + std::string(mib - 16, 'a') + "\"}"},
  };
  return bodies;
}

void expectWriteRoutesSurviveHostileBodies(corvanta::service::HttpServer& server) {
  const int port = server.boundPort();
  ASSERT_GT(port, 0) << "the server is not running";
  const httplib::Headers headers = prepareCredentials(Credentials::SignedIn);
  const auto bodies = hostileBodies();
  for (const auto& route : corvanta::service::routeTable()) {
    const std::string method = route.method;
    if (method != "POST" && method != "PUT") continue;
    if (std::string(route.pattern) == "/shutdown") continue;
    for (const auto& hostile : bodies) {
      SCOPED_TRACE(method + " " + route.pattern + " with " + hostile.name);
      // A route may sign out on a bad hand-over; every body starts signed in.
      prepareCredentials(Credentials::SignedIn);
      const Answer answer = sendRequest(port, method, route.pattern, headers, hostile.body);
      ASSERT_TRUE(answer.answered) << "no answer";
      EXPECT_NE(answer.status, 500) << answer.body;
      if (answer.status >= 400) {
        const auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << answer.body;
        const auto error = parsed.find("error");
        ASSERT_TRUE(error != parsed.end() && error->is_string() && !error->get<std::string>().empty()) << answer.body;
      }
    }
  }
  // /ping answers once a second; wait out any earlier ping.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Answer ping = sendRequest(port, "GET", "/ping", {});
  ASSERT_TRUE(ping.answered);
  EXPECT_EQ(ping.status, 200) << ping.body;
}

}  // namespace corvanta_test
