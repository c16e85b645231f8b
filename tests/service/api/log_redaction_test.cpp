// No log line carries the session secret, a sign-in token or a request body
// that may hold one: rejected keys, bearer tokens and unparsable token bodies
// go through the routes that log about them, and the log file is searched.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  // Refused (not a JWT), and said so without the token.
  EXPECT_EQ(sendRequest(port, "POST", "/auth/token", key, R"({"token": "TOKEN-MARKER-5"})").status, 400);
  const std::string marked = corvanta_test::makeJwt({{"sub", "TOKEN-MARKER-6"}});
  EXPECT_EQ(sendRequest(port, "POST", "/auth/token", key, nlohmann::json{{"token", marked}}.dump()).status, 200);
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
  EXPECT_EQ(log.find(marked), std::string::npos) << log;
  EXPECT_EQ(log.find(corvanta_test::kSessionSecret), std::string::npos) << log;
}

// Control characters and bytes that are not UTF-8 in a request path reach the
// log escaped: every structured line parses as JSON, and the rejected path
// reads back with U+FFFD for the stray byte.
TEST(LogEscapingTest, HostilePathsLeaveParsableLines) {
  util_test::processLogger();
  HttpServer server;
  corvanta_test::startServer(server);
  const int port = server.boundPort();
  EXPECT_EQ(sendRequest(port, "GET", "/api/games/x%1B%5B31mRED%0Dfake%09tab%00nul%FF", {}).status, 401);
  const httplib::Headers key{{"X-Api-Key", corvanta_test::kSessionSecret}};
  EXPECT_EQ(sendRequest(port, "GET", "/api/games/%E2%82%0A%1B%5D0%3Btitle%07", key).status, 401);  // nobody signed in
  server.stop();

  const std::string log = util_test::processLogText();
  std::istringstream lines(log);
  std::string line;
  std::vector<nlohmann::json> events;
  while (std::getline(lines, line)) {
    const std::string message = line.substr(line.find("] ") + 2);
    if (message.empty() || message.front() != '{') continue;
    const auto parsed = nlohmann::json::parse(message, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << line;
    events.push_back(parsed);
  }
  auto pathOf = [&](const std::string& event) {
    for (const auto& e : events)
      if (e.value("event", "") == event) return e.value("path", "<none>");
    return std::string("<no event>");
  };
  using namespace std::string_literals;
  EXPECT_EQ(pathOf("http.session_secret_rejected"), "/api/games/x\x1b[31mRED\rfake\ttab\0nul\xEF\xBF\xBD"s);
  EXPECT_EQ(pathOf("http.auth_required"), "/api/games/\xEF\xBF\xBD\xEF\xBF\xBD\n\x1b]0;title\x07"s);
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a raw escape character in the log";
  EXPECT_EQ(log.find('\r'), std::string::npos) << "a raw carriage return in the log";
}

}  // namespace
