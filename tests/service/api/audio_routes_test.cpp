// The audio routes over fake hooks: the read routes' documents, the
// microphone configuration update and its rejection, push-to-talk, the
// microphone test's length and failures, and the missing-hook order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_bodies.h"
#include "route_test_fixture.h"

namespace {

using corvanta::service::HttpServer;
using corvanta_test::Answer;
using corvanta_test::errorBody;
using corvanta_test::HookCalls;
using nlohmann::json;

class AudioRoutesTest : public corvanta_test::RouteTest {};

const json kDevices = {{"devices",
                        {{{"id", "alsa_input.usb-mic"}, {"name", "USB Mic"}, {"isDefault", true},
                          {"sampleRate", 48000}, {"channels", 1}}}}};
const json kMicConfig = {{"deviceId", ""}, {"enabled", false}, {"muted", false}, {"aacBitrateBps", 128000}};

TEST_F(AudioRoutesTest, ReadRoutesAnswerTheHookDocument) {
  server.audioDevicesProvider = [] { return kDevices; };
  server.micConfigProvider = [] { return kMicConfig; };
  server.pttConfigProvider = [] { return json{{"enabled", true}, {"key", "F9"}}; };
  server.micMeterProvider = [] { return json{{"level", 0.0}, {"running", false}}; };
  start();
  struct Case {
    const char* path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/audio/devices", kDevices.dump(2)},
      {"/api/audio/mic-config", kMicConfig.dump(2)},
      {"/api/ptt", "{\n  \"enabled\": true,\n  \"key\": \"F9\"\n}"},
      {"/api/audio/mic-meter", R"({"level":0.0,"running":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer answer = send("GET", c.path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
  }
  EXPECT_TRUE(newRequestEvents().empty()) << "reads log nothing";
}

TEST_F(AudioRoutesTest, MicConfigUpdatePassesTheWholeBodyAndAnswersTheConfig) {
  std::mutex mutex;
  HttpServer::MicConfigSetResult result;
  HookCalls<json> bodies;
  server.micConfigProvider = [] { return kMicConfig; };
  server.micConfigUpdateHandler = [&](const json& body) {
    bodies.add(body);
    std::lock_guard<std::mutex> lock(mutex);
    return result;
  };
  start();
  const HttpServer::MicConfigSetResult accepted{true, "", "", 200};
  struct Case {
    const char* name;
    std::string body;
    json passed;
    HttpServer::MicConfigSetResult result;
    int status;
    json answer;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"empty body is the empty object", "", json::object(), accepted, 200,
       {{"success", true}, {"config", kMicConfig}},
       R"({"event":"http.request","method":"POST","path":"/api/audio/mic-config","status":"ok"})"},
      {"array passes as it is", "[1]", json::array({1}), accepted, 200, {{"success", true}, {"config", kMicConfig}},
       R"({"event":"http.request","method":"POST","path":"/api/audio/mic-config","status":"ok"})"},
      {"string passes as it is", R"("usb")", "usb", accepted, 200, {{"success", true}, {"config", kMicConfig}},
       R"({"event":"http.request","method":"POST","path":"/api/audio/mic-config","status":"ok"})"},
      {"members", R"({"deviceId": "usb", "aacBitrateBps": 96000})", {{"deviceId", "usb"}, {"aacBitrateBps", 96000}},
       accepted, 200, {{"success", true}, {"config", kMicConfig}},
       R"({"event":"http.request","method":"POST","path":"/api/audio/mic-config","status":"ok"})"},
      {"rejected with its own status", "{}", json::object(), {false, "DEVICE_BUSY", "in use", 423}, 423,
       {{"success", false}, {"reason", "DEVICE_BUSY"}, {"message", "in use"}, {"config", kMicConfig}},
       R"({"event":"http.request","method":"POST","path":"/api/audio/mic-config","status":"rejected","reason":"DEVICE_BUSY"})"},
      {"rejected without a status", "{}", json::object(), {false, "LOCKED", "", 0}, 403,
       {{"success", false}, {"reason", "LOCKED"}, {"message", ""}, {"config", kMicConfig}},
       R"({"event":"http.request","method":"POST","path":"/api/audio/mic-config","status":"rejected","reason":"LOCKED"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      result = c.result;
    }
    const Answer answer = send("POST", "/api/audio/mic-config", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer.dump());
    EXPECT_EQ(bodies.take(), std::vector<json>{c.passed});
    const auto events = newRequestEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "INFO");
    EXPECT_EQ(events[0].message, c.logged);
  }
}

TEST_F(AudioRoutesTest, PushToTalkAnswersWhatTheMonitorTook) {
  HookCalls<json> bodies;
  // Like push-to-talk itself: only a known key with "enabled" true switches it on.
  server.pttConfigUpdateHandler = [&](const json& body) {
    bodies.add(body);
    const bool enabled = body.is_object() && body.value("enabled", json()).is_boolean() && body["enabled"].get<bool>();
    const std::string key = body.is_object() && body.value("key", json()).is_string() ? body["key"].get<std::string>() : "";
    const bool known = key == "F9" || key == "Mouse4";
    return json{{"enabled", enabled && known}, {"key", known ? key : ""}};
  };
  start();
  struct Case {
    const char* name;
    std::string body;
    json passed;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"on with a known key", R"({"enabled": true, "key": "F9"})", {{"enabled", true}, {"key", "F9"}},
       R"({"enabled":true,"key":"F9"})"},
      {"a key alone switches it off", R"({"key": "F9"})", {{"key", "F9"}}, R"({"enabled":false,"key":"F9"})"},
      {"empty body", "", json::object(), R"({"enabled":false,"key":""})"},
      {"unknown key", R"({"enabled": true, "key": "Hyper"})", {{"enabled", true}, {"key", "Hyper"}},
       R"({"enabled":false,"key":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = send("PUT", "/api/ptt", c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(bodies.take(), std::vector<json>{c.passed});
    const auto events = newRequestEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, R"({"event":"http.request","method":"PUT","path":"/api/ptt","status":"ok"})");
  }
}

TEST_F(AudioRoutesTest, MicTestLengthAndFailures) {
  std::mutex mutex;
  std::string failure;
  bool fail = false;
  HookCalls<int> lengths;
  server.micTestHandler = [&](int seconds, std::string& path, std::string& error) {
    lengths.add(seconds);
    std::lock_guard<std::mutex> lock(mutex);
    if (fail) {
      error = failure;
      return false;
    }
    path = "/tmp/corvanta_mic_test.aac";
    return true;
  };
  start();
  struct Case {
    const char* name;
    std::string body;
    int seconds;  // passed to the hook and echoed
  };
  const std::vector<Case> cases = {
      {"no body", "", 5},
      {"no member", R"({"other": 9})", 5},
      {"zero is the hook's to bound", R"({"seconds": 0})", 0},
      {"two minutes", R"({"seconds": 120})", 120},
      {"negative", R"({"seconds": -4})", -4},
      {"a string", R"({"seconds": "10"})", 5},
      {"a fraction", R"({"seconds": 2.5})", 5},
      {"a whole float", R"({"seconds": 10.0})", 5},
      {"beyond 32 bits saturates", R"({"seconds": 4294967306})", 2147483647},
      {"far below saturates", R"({"seconds": -4294967306})", -2147483647 - 1},
      {"array", "[10]", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = send("POST", "/api/audio/mic-test", c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, json({{"success", true}, {"path", "/tmp/corvanta_mic_test.aac"}, {"seconds", c.seconds}})
                               .dump());
    EXPECT_EQ(lengths.take(), std::vector<int>{c.seconds});
  }
  struct Failure {
    std::string error;
    std::string answer;
  };
  for (const Failure& f : {Failure{"", errorBody("mic test failed")},
                           Failure{"Audio engine failed to start", errorBody("Audio engine failed to start")}}) {
    SCOPED_TRACE(f.error);
    {
      std::lock_guard<std::mutex> lock(mutex);
      fail = true;
      failure = f.error;
    }
    const Answer answer = send("POST", "/api/audio/mic-test", "{}");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, f.answer);
  }
  EXPECT_TRUE(newRequestEvents().empty()) << "the test clip logs nothing here";
}

TEST_F(AudioRoutesTest, MicTestStopAnswersAtOnce) {
  HookCalls<bool> stops;
  server.micTestStopCallback = [&] { stops.add(true); };
  start();
  const Answer answer = send("POST", "/api/audio/mic-test/stop", "{not read");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"success":true})");
  EXPECT_EQ(stops.take().size(), 1u);
}

// A missing hook is found before the body is read; with the hooks, the
// same broken body is refused as JSON.
TEST_F(AudioRoutesTest, MissingHookWinsOverBrokenBody) {
  HttpServer withHooks;
  withHooks.micConfigProvider = [] { return kMicConfig; };
  withHooks.micConfigUpdateHandler = [](const json&) { return HttpServer::MicConfigSetResult{}; };
  withHooks.pttConfigUpdateHandler = [](const json&) { return json::object(); };
  withHooks.micTestHandler = [](int, std::string&, std::string&) { return true; };
  corvanta_test::startServer(withHooks);
  // Only the provider: the update route needs both.
  server.micConfigProvider = [] { return kMicConfig; };
  start();
  struct Case {
    const char* method;
    const char* path;
    const char* unavailable;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/audio/mic-config", "Mic config not available"},
      {"PUT", "/api/ptt", "PTT not available"},
      {"POST", "/api/audio/mic-test", "Mic test not available"},
  };
  const auto headers = corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer without = send(c.method, c.path, "{");
    EXPECT_EQ(without.status, 503);
    EXPECT_EQ(without.body, errorBody(c.unavailable));
    const Answer with = corvanta_test::sendRequest(withHooks.boundPort(), c.method, c.path, headers, "{");
    EXPECT_EQ(with.status, 400);
    EXPECT_EQ(with.body, errorBody("invalid json"));
  }
}

TEST_F(AudioRoutesTest, ReadHookExceptionReachesTheServerAnswer) {
  server.audioDevicesProvider = []() -> json { throw std::runtime_error("device list failed"); };
  server.micConfigProvider = [] { return kMicConfig; };
  server.micConfigUpdateHandler = [](const json&) -> HttpServer::MicConfigSetResult {
    throw std::runtime_error("config lock failed");
  };
  start();
  const Answer read = send("GET", "/api/audio/devices");
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(read.body, "");
  EXPECT_EQ(read.header("EXCEPTION_WHAT"), "device list failed");
  const Answer write = send("POST", "/api/audio/mic-config", "{}");
  EXPECT_EQ(write.status, 500);
  EXPECT_EQ(write.body, errorBody("internal server error"));
  const auto events = corvanta_test::loggedEvents("http.handler_exception");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            R"({"event":"http.handler_exception","error":"config lock failed","path":"/api/audio/mic-config"})");
}

TEST_F(AudioRoutesTest, HostileBodiesReachTheHandlers) {
  server.micConfigProvider = [] { return kMicConfig; };
  server.micConfigUpdateHandler = [](const json&) { return HttpServer::MicConfigSetResult{}; };
  server.pttConfigUpdateHandler = [](const json&) { return json{{"enabled", false}, {"key", ""}}; };
  server.micTestHandler = [](int, std::string& path, std::string&) {
    path = "/tmp/corvanta_mic_test.aac";
    return true;
  };
  server.micTestStopCallback = [] {};
  start();
  corvanta_test::expectWriteRoutesSurviveHostileBodies(server);
}

}  // namespace
