// Routes whose empty-hook answer takes more than a fixed text: the sign-in
// hand-over that must leave nobody signed in, the recordings folder that is
// validated before the missing hook shows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_test_support.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"

namespace {

using corvanta::service::HttpServer;
using corvanta::service::TokenStore;
using corvanta_test::Answer;
using corvanta_test::errorBody;
using corvanta_test::sendRequest;

class EmptyHookRoutesTest : public ::testing::Test {
 protected:
  void TearDown() override { TokenStore::instance().clear(); }
};

TEST_F(EmptyHookRoutesTest, SignInWithoutHookEmptiesTheTokenStore) {
  HttpServer server;
  corvanta_test::startServer(server);
  const std::string earlier = corvanta_test::makeJwt({{"sub", "earlier"}});
  const std::string token = corvanta_test::makeJwt({{"sub", "new"}});
  const std::string unavailable = errorBody("Auth update handler not available");
  const std::string missing =
      errorBody("Missing token \u2014 send via Authorization: Bearer header or {\"access_token\": \"...\"}");
  struct Case {
    const char* name;
    std::string authorization;  // empty: no header
    std::string body;
    int status;
    std::string answer;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"bearer header", "Bearer " + token, "", 503, unavailable, ""},
      {"scheme in any case", "bEaReR " + token, "", 503, unavailable, ""},
      {"access_token in the body", "", nlohmann::json{{"access_token", token}}.dump(), 503, unavailable, ""},
      {"header wins over body", "Bearer " + token, nlohmann::json{{"access_token", "x"}}.dump(), 503, unavailable, ""},
      {"body not JSON despite a header", "Bearer " + token, "{", 400, errorBody("invalid json"), earlier},
      {"other scheme, no body", "Basic " + token, "", 400, missing, earlier},
      {"scheme alone", "Bearer ", "", 400, missing, earlier},
      {"access_token too long", "", nlohmann::json{{"access_token", std::string(8193, 't')}}.dump(), 400, missing,
       earlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenStore::instance().setToken(earlier);
    httplib::Headers headers{{"X-Api-Key", corvanta_test::kSessionSecret}};
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    const Answer answer = sendRequest(server.boundPort(), "POST", "/api/auth", headers, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(TokenStore::instance().getToken(), c.stored);
  }
}

TEST_F(EmptyHookRoutesTest, RecordingsFolderIsValidatedBeforeTheMissingHook) {
  HttpServer server;
  corvanta_test::startServer(server);
  const auto headers = corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);
  const std::string missing = errorBody("Missing 'path' field");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"empty body", "", 400, errorBody("Invalid JSON body")},
      {"not JSON", "{path", 400, errorBody("Invalid JSON body")},
      {"no path", "{}", 400, missing},
      {"path not a string", R"({"path": 5})", 400, missing},
      {"path of 1025 bytes", nlohmann::json{{"path", "/" + std::string(1024, 'a')}}.dump(), 400, missing},
      {"relative folder", R"({"path": "videos/new"})", 400,
       R"({"error":"NOT_ABSOLUTE","message":"recordings path rejected: NOT_ABSOLUTE"})"},
      {"parent traversal", R"({"path": "/home/user/../other"})", 400,
       R"({"error":"PARENT_TRAVERSAL","message":"recordings path rejected: PARENT_TRAVERSAL"})"},
      {"good folder of 1024 bytes", nlohmann::json{{"path", "/" + std::string(1023, 'a')}}.dump(), 500,
       errorBody("recordings path update not wired")},
      {"good folder", R"({"path": "/home/user/Videos"})", 500, errorBody("recordings path update not wired")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = sendRequest(server.boundPort(), "POST", "/api/recordings/path", headers, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
}

}  // namespace
