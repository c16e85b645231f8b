// The recording control routes: what each outcome of the hooks becomes on
// the wire and in the log.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api_test_support.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "service/recording/recorder_error.h"
#include "service/recording/recording_test_support.h"

namespace {

using corvanta::service::ErrorCode;
using corvanta::service::HttpServer;
using corvanta::service::RecorderError;
using corvanta::service::UiMode;
using corvanta_test::Answer;
using corvanta_test::errorBody;
using corvanta_test::sendRequest;
using nlohmann::json;

RecorderError error(ErrorCode code, UiMode mode, const std::string& reason) {
  RecorderError e;
  e.code = code;
  e.reason = reason;
  e.ui_error.mode = mode;
  e.ui_error.title = "T";
  e.ui_error.message = "M";
  e.ui_error.code = std::string(corvanta::service::wire_code(code));
  e.ui_error.dismissible = mode == UiMode::Warning;
  return e;
}

class RecordRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { recording_test::LogWatch::text(); }
  void TearDown() override { corvanta::service::TokenStore::instance().clear(); }
};

TEST_F(RecordRoutesTest, StartOutcomes) {
  struct Case {
    const char* label;
    std::optional<RecorderError> outcome;
    int status;
    json body;
    std::string logged;  // the log line's fields after "path"
  };
  const RecorderError warning = error(ErrorCode::MIC_NOT_ENABLED, UiMode::Warning, "MIC_NOT_ENABLED: no mic");
  const RecorderError expired = error(ErrorCode::AUTH_EXPIRED, UiMode::BlockingModal, "AUTH_EXPIRED: token old");
  const RecorderError noGame = error(ErrorCode::NO_GAME_DETECTED, UiMode::BlockingModal, "NO_GAME_DETECTED: none");
  const Case cases[] = {
      {"started", std::nullopt, 200, {{"ok", true}}, R"("status":"ok"})"},
      {"started with a warning", warning, 200, {{"ok", true}, {"ui_error", to_json(warning.ui_error)}},
       R"("status":"ok_with_warning","code":"MIC_NOT_ENABLED"})"},
      {"sign-in expired", expired, 403,
       {{"ok", false}, {"reason", expired.reason}, {"ui_error", to_json(expired.ui_error)}},
       R"("status":"denied","code":"AUTH_EXPIRED","reason":"AUTH_EXPIRED: token old"})"},
      {"no game", noGame, 409, {{"ok", false}, {"reason", noGame.reason}, {"ui_error", to_json(noGame.ui_error)}},
       R"("status":"denied","code":"NO_GAME_DETECTED","reason":"NO_GAME_DETECTED: none"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpServer server;
    int calls = 0;
    server.recordStartHandler = [&] {
      ++calls;
      return c.outcome;
    };
    corvanta_test::startServer(server);
    recording_test::LogWatch log;
    const Answer a = sendRequest(server.boundPort(), "POST", "/api/record/start",
                                 corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn), "{not json");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body.dump());
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_TRUE(log.has(R"({"event":"http.request","method":"POST","path":"/api/record/start",)" + c.logged))
        << log.since();
  }
}

TEST_F(RecordRoutesTest, StopPauseResumeOutcomes) {
  struct Case {
    bool ok;
    std::string reason;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {true, "", 200, R"({"ok":true})"},
      // A success the caller should hear more of (a recording that paused at
      // once, or one kept but not registered) says so beside its ok.
      {true, "written anyway", 200, R"({"ok":true,"warning":"written anyway"})"},
      {false, "AUTH_EXPIRED", 403, R"({"ok":false,"reason":"AUTH_EXPIRED"})"},
      {false, "auth_expired", 409, R"({"ok":false,"reason":"auth_expired"})"},
      {false, "AUTH_EXPIRED: detail", 409, R"({"ok":false,"reason":"AUTH_EXPIRED: detail"})"},
      {false, "", 409, R"({"ok":false,"reason":""})"},
      {false, "not recording", 409, R"({"ok":false,"reason":"not recording"})"},
  };
  for (const char* name : {"stop", "pause", "resume"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.reason);
      HttpServer server;
      auto hook = [&](std::string& reason) {
        reason = c.reason;
        return c.ok;
      };
      server.recordStopHandler = hook;
      server.recordPauseHandler = hook;
      server.recordResumeHandler = hook;
      corvanta_test::startServer(server);
      recording_test::LogWatch log;
      const std::string path = std::string("/api/record/") + name;
      const Answer a = sendRequest(server.boundPort(), "POST", path,
                                   corvanta_test::prepareCredentials(corvanta_test::Credentials::Secret), "]");
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
      EXPECT_TRUE(log.has(R"({"event":"http.request","method":"POST","path":")" + path + R"(","status":")" +
                          (c.ok ? "ok" : "denied") + R"(","reason":")" + c.reason + R"("})"))
          << log.since();
    }
  }
}

TEST_F(RecordRoutesTest, EmptyHooksAndAuthentication) {
  HttpServer server;
  corvanta_test::startServer(server);
  for (const char* name : {"start", "stop", "pause", "resume"}) {
    const Answer a = sendRequest(server.boundPort(), "POST", std::string("/api/record/") + name,
                                 corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn));
    EXPECT_EQ(a.status, 503) << name;
    EXPECT_EQ(a.body, errorBody(std::string(name) + " not available")) << name;
  }
  // The session secret alone (nobody signed in) may stop, pause and resume, not start.
  const auto secret = corvanta_test::prepareCredentials(corvanta_test::Credentials::Secret);
  EXPECT_EQ(sendRequest(server.boundPort(), "POST", "/api/record/start", secret).status, 401);
  EXPECT_EQ(sendRequest(server.boundPort(), "POST", "/api/record/stop", secret).status, 503);
  EXPECT_EQ(sendRequest(server.boundPort(), "POST", "/api/record/stop", {}).status, 401);
}

}  // namespace
