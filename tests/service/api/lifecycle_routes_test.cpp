// The lifecycle routes against a running server: liveness and its rate
// limit, the sign-in token hand-over, the heartbeat and the delayed shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "support/test_env.h"

namespace {

using corvanta::service::HttpServer;
using corvanta::service::PingSnapshot;
using corvanta::service::RecorderStatus;
using corvanta::service::TokenStore;
using corvanta::service::UploaderStatus;
using corvanta_test::Answer;
using corvanta_test::Credentials;
using corvanta_test::errorBody;
using corvanta_test::sendRequest;

class LifecycleRoutesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server.stop();
    TokenStore::instance().clear();
  }

  Answer get(const std::string& path, Credentials credentials = Credentials::Secret) {
    return sendRequest(server.boundPort(), "GET", path, corvanta_test::prepareCredentials(credentials));
  }
  // Keeps whatever the token store holds.
  Answer post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    headers.emplace("X-Api-Key", corvanta_test::kSessionSecret);
    return sendRequest(server.boundPort(), "POST", path, headers, body);
  }

  HttpServer server;
};

TEST_F(LifecycleRoutesTest, PingAnswersOncePerSecondHeadIncluded) {
  corvanta_test::startServer(server);
  const std::string idle = R"({"busy":false,"pendingUploads":0,"recording":false,"uploading":false})";

  Answer first = get("/ping?probe=1", Credentials::None);  // no credentials; the query takes no part
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, idle);
  Answer second = get("/ping", Credentials::None);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, R"({"error":"rate_limited"})");
  EXPECT_EQ(second.header("Content-Type"), "application/json");

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // HEAD runs the GET handler, so it uses up the second as well.
  Answer head = sendRequest(server.boundPort(), "HEAD", "/ping", {});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(get("/ping").status, 429);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(get("/ping").body, idle);
}

TEST_F(LifecycleRoutesTest, PingTakesActivityFromSnapshotOrElseRecorderThenUploader) {
  struct Case {
    const char* name;
    bool snapshotHook;
    bool recorderHook;
    bool uploaderHook;
    std::string body;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"snapshot hook wins",
       true,
       true,
       true,
       R"({"busy":true,"pendingUploads":3,"recording":false,"uploading":true})",
       {"snapshot"}},
      {"recorder then uploader",
       false,
       true,
       true,
       R"({"busy":true,"pendingUploads":2147483647,"recording":true,"uploading":false})",
       {"recorder", "uploader"}},
      {"recorder only",
       false,
       true,
       false,
       R"({"busy":true,"pendingUploads":0,"recording":true,"uploading":false})",
       {"recorder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer fresh;
    std::mutex mutex;
    std::vector<std::string> calls;
    auto note = [&](const char* what) {
      std::lock_guard lock(mutex);
      calls.push_back(what);
    };
    if (c.snapshotHook) {
      fresh.pingSnapshotProvider = [&] {
        note("snapshot");
        return PingSnapshot{false, true, 3};
      };
    }
    if (c.recorderHook) {
      fresh.recorderStatusProvider = [&] {
        note("recorder");
        RecorderStatus status;
        status.isRecording = true;
        return status;
      };
    }
    if (c.uploaderHook) {
      fresh.uploaderStatusProvider = [&] {
        note("uploader");
        UploaderStatus status;
        status.pendingFiles = 5000000000;  // beyond 32 bits: the count saturates
        return status;
      };
    }
    corvanta_test::startServer(fresh);
    const Answer answer = sendRequest(fresh.boundPort(), "GET", "/ping", {});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(LifecycleRoutesTest, HealthReportsSignInStateAndExpiry) {
  std::vector<std::string> calls;
  std::mutex mutex;
  server.recorderStatusProvider = [&] {
    std::lock_guard lock(mutex);
    calls.push_back("recorder");
    return RecorderStatus{};
  };
  server.uploaderStatusProvider = [&] {
    std::lock_guard lock(mutex);
    calls.push_back("uploader");
    UploaderStatus status;
    status.pendingFiles = 2;
    return status;
  };
  corvanta_test::startServer(server);

  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* name;
    std::string token;  // empty: nobody signed in
    bool authenticated;
    std::string expiresAt;
  };
  const std::vector<Case> cases = {
      {"nobody signed in", "", false, "null"},
      {"valid token", corvanta_test::makeJwt({{"exp", now + 3600}}), true, std::to_string(now + 3600)},
      {"token without exp", corvanta_test::makeJwt({{"sub", "u"}}), true, "null"},
      {"expired token", corvanta_test::makeJwt({{"exp", now - 10}}), false, std::to_string(now - 10)},
      {"exp that is no number", corvanta_test::makeJwt({{"exp", "soon"}}), false, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.token.empty()) {
      TokenStore::instance().clear();
    } else {
      TokenStore::instance().setToken(c.token);
    }
    {
      std::lock_guard lock(mutex);
      calls.clear();
    }
    const Answer answer =
        sendRequest(server.boundPort(), "GET", "/health", {{"X-Api-Key", corvanta_test::kSessionSecret}});
    ASSERT_EQ(answer.status, 200);
    const auto body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body["authenticated"], c.authenticated);
    EXPECT_EQ(body["tokenExpiresAt"].dump(), c.expiresAt);
    EXPECT_EQ(body["pendingUploads"], 2);
    EXPECT_EQ(body["status"], "ok");
    EXPECT_TRUE(body["uptime"].is_number_integer());
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, (std::vector<std::string>{"uploader", "recorder"}));
  }
}

TEST_F(LifecycleRoutesTest, AuthTokenStoresTheTokenAndAsksTheHook) {
  enum class Hook { Missing, Accepts, Refuses, Throws };
  const std::string earlier = corvanta_test::makeJwt({{"sub", "earlier"}});
  const std::string token = corvanta_test::makeJwt({{"sub", "new-user"}});
  const std::string other = corvanta_test::makeJwt({{"sub", "other"}});
  const std::string missing = errorBody("Missing token \u2014 send {\"token\": \"...\"}");
  struct Case {
    const char* name;
    Hook hook;
    std::string body;
    int status;
    std::string answer;
    std::string stored;  // the token store afterwards
  };
  const std::vector<Case> cases = {
      {"token accepted", Hook::Accepts, nlohmann::json{{"token", token}}.dump(), 200, R"({"success":true})", token},
      {"access_token accepted", Hook::Accepts, nlohmann::json{{"access_token", token}}.dump(), 200,
       R"({"success":true})", token},
      {"token wins over access_token", Hook::Accepts, nlohmann::json{{"access_token", other}, {"token", token}}.dump(),
       200, R"({"success":true})", token},
      {"hook refuses: signed out", Hook::Refuses, nlohmann::json{{"token", token}}.dump(), 200, R"({"success":false})",
       ""},
      {"no hook: signed out", Hook::Missing, nlohmann::json{{"token", token}}.dump(), 200, R"({"success":false})", ""},
      {"hook throws", Hook::Throws, nlohmann::json{{"token", token}}.dump(), 500, errorBody("internal server error"),
       token},
      {"empty body", Hook::Accepts, "", 400, missing, earlier},
      {"token of 8193 bytes", Hook::Accepts, nlohmann::json{{"token", std::string(8193, 'a')}}.dump(), 400, missing,
       earlier},
      {"token not a string", Hook::Accepts, R"({"token": 12, "access_token": null})", 400, missing, earlier},
      {"body not an object", Hook::Accepts, "[\"t\"]", 400, missing, earlier},
      {"body not JSON", Hook::Accepts, R"({"token": ")", 400, errorBody("invalid json"), earlier},
  };
  std::string handed;
  std::mutex mutex;
  Hook current = Hook::Missing;
  const std::function<bool(const std::string&)> hook = [&](const std::string& t) -> bool {
    std::lock_guard lock(mutex);
    handed = t;
    if (current == Hook::Throws) throw std::runtime_error("hook failed");
    return current == Hook::Accepts;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hooks are fixed while serving, so each case gets its own server.
    HttpServer fresh;
    if (c.hook != Hook::Missing) fresh.authUpdateHandler = hook;
    {
      std::lock_guard lock(mutex);
      current = c.hook;
      handed.clear();
    }
    corvanta_test::startServer(fresh);
    TokenStore::instance().setToken(earlier);
    const Answer answer =
        sendRequest(fresh.boundPort(), "POST", "/auth/token", {{"X-Api-Key", corvanta_test::kSessionSecret}}, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(TokenStore::instance().getToken(), c.stored);
    std::lock_guard lock(mutex);
    if (c.status == 200 && c.hook != Hook::Missing) {
      EXPECT_EQ(handed, token);
    }
  }
}

TEST_F(LifecycleRoutesTest, HeartbeatAnswersEmptyObject) {
  corvanta_test::startServer(server);
  const Answer answer = post("/heartbeat", "not even JSON");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{}");
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
}

TEST_F(LifecycleRoutesTest, ShutdownAnswersOnceThenRunsTheHookHalfASecondLaterOnItsOwnThread) {
  std::mutex mutex;
  std::thread::id handlerThread;
  std::thread::id hookThread;
  std::chrono::steady_clock::time_point hookTime;
  std::atomic<bool> hookDone{false};
  server.uploaderStatusProvider = [&] {
    std::lock_guard lock(mutex);
    handlerThread = std::this_thread::get_id();
    UploaderStatus status;
    status.pendingFiles = 4;
    return status;
  };
  server.shutdownCallback = [&] {
    {
      std::lock_guard lock(mutex);
      hookThread = std::this_thread::get_id();
      hookTime = std::chrono::steady_clock::now();
    }
    server.stop();  // as the service's main thread does once released
    hookDone = true;
  };
  corvanta_test::startServer(server);
  const int port = server.boundPort();

  const auto sent = std::chrono::steady_clock::now();
  const Answer first = post("/shutdown", "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"pending_uploads":4})");
  EXPECT_FALSE(hookDone.load()) << "the hook ran before the answer left";
  const Answer second = post("/shutdown", "");
  EXPECT_EQ(second.body, R"({"already_shutting_down":true,"pending_uploads":0})");

  ASSERT_TRUE(corvanta_test::waitFor([&] { return hookDone.load(); }));
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(hookTime - sent, std::chrono::milliseconds(500));
    EXPECT_NE(hookThread, handlerThread);
    EXPECT_NE(hookThread, std::this_thread::get_id());
  }
  EXPECT_FALSE(sendRequest(port, "GET", "/ping", {}).answered) << "the server still serves after the shutdown hook";
}

}  // namespace
