// No log line carries the session secret, a sign-in token or a request body
// that may hold one: rejected keys, bearer tokens and unparsable token bodies
// go through the routes that log about them, and the log file is searched.

#include <gtest/gtest.h>

#include <string>

#include "api_test_support.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "util/util_test_helpers.h"

namespace {

using corvanta::service::HttpServer;
using corvanta::service::TokenStore;
using corvanta_test::sendRequest;

TEST(LogRedactionTest, SecretsTokensAndBodiesStayOutOfTheLog) {
  util_test::processLogger();  // before anything logs: the lines go to a private file
  HttpServer server;
  server.authUpdateHandler = [](const std::string&) { return true; };
  corvanta_test::startServer(server);
  const int port = server.boundPort();
  const httplib::Headers key{{"X-Api-Key", corvanta_test::kSessionSecret}};

  EXPECT_EQ(sendRequest(port, "GET", "/health", {{"X-Api-Key", "WRONG-KEY-MARKER"}}).status, 401);
  EXPECT_EQ(sendRequest(port, "POST", "/auth/token", key, R"({"token": "TOKEN-MARKER-1)").status, 400);
  HttpServer withoutHooks;
  corvanta_test::startServer(withoutHooks);
  EXPECT_EQ(
      sendRequest(withoutHooks.boundPort(), "POST", "/api/auth", key, "{\"access_token\": \"TOKEN-MARKER-2\", oops}")
          .status,
      400);
  withoutHooks.stop();
  EXPECT_EQ(sendRequest(port, "POST", "/auth/token", key, "{\"token\": \"TOKEN-MARKER-3\xff\"}").status, 400);
  httplib::Headers bearer = key;
  bearer.emplace("Authorization", "Bearer TOKEN-MARKER-4");
  EXPECT_EQ(sendRequest(port, "GET", "/api/games", bearer).status, 401);  // nobody signed in
  EXPECT_EQ(sendRequest(port, "POST", "/auth/token", key, R"({"token": "TOKEN-MARKER-5"})").status, 200);
  EXPECT_EQ(sendRequest(port, "GET", "/api/games", bearer).status, 503);  // signed in now
  server.stop();
  TokenStore::instance().clear();

  const std::string log = util_test::processLogText();
  EXPECT_NE(log.find("http.session_secret_rejected"), std::string::npos) << log;
  EXPECT_NE(log.find("http.invalid_json"), std::string::npos) << log;
  EXPECT_NE(log.find("parse_error.101 at byte"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("path":"/auth/token","status":"ok")"), std::string::npos) << log;
  EXPECT_NE(log.find(":HttpWorker]"), std::string::npos) << "handler lines name their thread\n" << log;
  EXPECT_EQ(log.find("MARKER"), std::string::npos) << log;
  EXPECT_EQ(log.find(corvanta_test::kSessionSecret), std::string::npos) << log;
}

}  // namespace
