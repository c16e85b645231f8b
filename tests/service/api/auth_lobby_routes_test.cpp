// Sign-in by header and by body with the hand-over hook installed, and the
// lobby routes' validation, answers and log lines over fake lobby hooks.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "hostile_bodies.h"
#include "route_test_fixture.h"

namespace {

using corvanta::service::TokenStore;
using corvanta_test::Answer;
using corvanta_test::errorBody;
using corvanta_test::HookCalls;
using nlohmann::json;

class AuthLobbyRoutesTest : public corvanta_test::RouteTest {
 protected:
  // Sign-in needs only the secret; no bearer token unless a case adds one.
  Answer signIn(const std::string& authorization, const std::string& body) {
    httplib::Headers headers{{"X-Api-Key", corvanta_test::kSessionSecret}};
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    return corvanta_test::sendRequest(server.boundPort(), "POST", "/api/auth", headers, body);
  }
};

// The refusal's bytes as the application matches them: an em dash in UTF-8.
const std::string kMissingTokenAnswer =
    "{\"error\":\"Missing token \xE2\x80\x94 send via Authorization: Bearer header or "
    "{\\\"access_token\\\": \\\"...\\\"}\"}";

TEST_F(AuthLobbyRoutesTest, SignInTakesTheTokenFromHeaderOrBody) {
  std::mutex mutex;
  bool accept = true;
  HookCalls<std::string> handedOver;
  server.authUpdateHandler = [&](const std::string& token) {
    handedOver.add(token);
    std::lock_guard<std::mutex> lock(mutex);
    return accept;
  };
  start();
  const std::string earlier = corvanta_test::makeJwt({{"sub", "earlier"}});
  const std::string token = corvanta_test::makeJwt({{"sub", "user-7"}});
  const std::string expired = corvanta_test::makeJwt({{"sub", "late"}, {"exp", 1}});
  const std::string ok = R"({"message":"Auth updated, games refreshed","success":true})";
  const std::string failed = R"({"message":"Auth update failed","success":false})";
  const std::string notJwt =
      R"x({"code":"TOKEN_NOT_JWT","message":"Sign-in refused: the token is not a JWT (three base64url parts joined )x"
      R"x(by dots, the middle one a JSON object of claims)","success":false})x";
  const std::string tooLate =
      R"({"code":"TOKEN_EXPIRED","message":"Sign-in refused: the token expired at 1970-01-01 00:00:01 UTC; sign in )"
      R"(again for a fresh one","success":false})";
  // The longest token taken, and one character more: a JWT whose signature
  // part fills it up.
  const auto sized = [&](size_t length) { return token + std::string(length - token.size(), 's'); };
  struct Case {
    const char* name;
    std::string authorization;  // empty: no header
    std::string body;
    bool accept;
    int status;
    std::string answer;
    std::string stored;      // the token store afterwards
    std::string handedOver;  // what the hook received; empty: not called
    const char* refused = nullptr;  // the refusal's code, logged
  };
  const std::vector<Case> cases = {
      {"bearer header", "Bearer " + token, "", true, 200, ok, token, token},
      {"scheme in any case", "bEaReR " + token, "", true, 200, ok, token, token},
      {"second blank stays in the token", "Bearer  " + token, "", true, 200, ok, " " + token, " " + token},
      {"body", "", json{{"access_token", token}}.dump(), true, 200, ok, token, token},
      {"header wins over body", "Bearer " + token, json{{"access_token", "other"}}.dump(), true, 200, ok, token,
       token},
      {"other scheme falls back to the body", "Basic " + token, json{{"access_token", token}}.dump(), true, 200, ok,
       token, token},
      {"scheme alone falls back to the body", "Bearer ", json{{"access_token", token}}.dump(), true, 200, ok, token,
       token},
      {"a token that is not a JWT is refused", "Bearer not-a-jwt", "", true, 400, notJwt, earlier, "",
       "TOKEN_NOT_JWT"},
      {"an expired token is refused", "", json{{"access_token", expired}}.dump(), true, 401, tooLate, earlier, "",
       "TOKEN_EXPIRED"},
      {"refused hand-over signs everyone out", "Bearer " + token, "", false, 200, failed, "", token},
      {"no token anywhere", "", "", true, 400, kMissingTokenAnswer, earlier, ""},
      {"other scheme and no body", "Basic " + token, "", true, 400, kMissingTokenAnswer, earlier, ""},
      {"token of 8193 characters", "", json{{"access_token", sized(8193)}}.dump(), true, 400, kMissingTokenAnswer,
       earlier, ""},
      {"token of 8192 characters", "", json{{"access_token", sized(8192)}}.dump(), true, 200, ok, sized(8192),
       sized(8192)},
      {"token not a string", "", R"({"access_token": 5})", true, 400, kMissingTokenAnswer, earlier, ""},
      // The first broken body on the path is the one logged: it holds the token.
      {"broken body holding a token", "", "{\"access_token\": \"" + token + "\", oops}", true, 400,
       errorBody("invalid json"), earlier, ""},
      {"broken body despite a header", "Bearer " + token, "{", true, 400, errorBody("invalid json"), earlier, ""},
      {"blank body is not empty", "Bearer " + token, " ", true, 400, errorBody("invalid json"), earlier, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenStore::instance().setToken(earlier);
    {
      std::lock_guard<std::mutex> lock(mutex);
      accept = c.accept;
    }
    const Answer answer = signIn(c.authorization, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(TokenStore::instance().getToken(), c.stored);
    const auto calls = handedOver.take();
    const auto events = newRequestEvents();
    if (c.refused != nullptr) {
      EXPECT_TRUE(calls.empty());
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message,
                std::string(R"({"event":"http.request","method":"POST","path":"/api/auth","status":"refused","reason":")") +
                    c.refused + "\"}");
      continue;
    }
    if (c.handedOver.empty()) {
      EXPECT_TRUE(calls.empty());
      EXPECT_TRUE(events.empty());
      continue;
    }
    EXPECT_EQ(calls, std::vector<std::string>{c.handedOver});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, std::string(R"({"event":"http.request","method":"POST","path":"/api/auth","status":")") +
                                     (c.accept ? "ok" : "error") + "\"}");
  }
  const auto invalid = corvanta_test::loggedEvents("http.invalid_json");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].message,
            R"({"event":"http.invalid_json","path":"/api/auth","error":"parse_error.101 at byte )" +
                std::to_string(token.size() + 22) + "\"}");
  EXPECT_EQ(corvanta_test::loggedText().find(token), std::string::npos) << "no token in the log";
}

TEST_F(AuthLobbyRoutesTest, SignInNeedsOnlyTheSecret) {
  server.authUpdateHandler = [](const std::string&) { return true; };
  start();
  const std::string token = corvanta_test::makeJwt({{"sub", "user-7"}});
  TokenStore::instance().clear();
  const Answer noSecret = corvanta_test::sendRequest(server.boundPort(), "POST", "/api/auth",
                                                     {{"Authorization", "Bearer " + token}}, "");
  EXPECT_EQ(noSecret.status, 401);
  EXPECT_EQ(TokenStore::instance().getToken(), "");
  EXPECT_EQ(signIn("Bearer " + token, "").status, 200);
  EXPECT_EQ(TokenStore::instance().userId(), "user-7");
}

const char kLobbyId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char kQuestId[] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

TEST_F(AuthLobbyRoutesTest, LobbySetValidatesInOrderBeforeTheHook) {
  using LobbyCall = std::tuple<std::string, std::string, std::string, std::string>;
  HookCalls<LobbyCall> calls;
  std::mutex mutex;
  bool accept = true;
  server.lobbySetHandler = [&](const std::string& id, const std::string& code, const std::string& slug,
                               const std::string& quest) {
    calls.add({id, code, slug, quest});
    std::lock_guard<std::mutex> lock(mutex);
    return accept;
  };
  start();
  const auto body = [](json overrides) {
    json b{{"lobby_id", kLobbyId}, {"lobby_code", "AB12CD"}, {"game_slug", "deep-rock-2"}};
    for (auto& [key, value] : overrides.items()) {
      if (value.is_null()) {
        b.erase(key);
      } else {
        b[key] = value;
      }
    }
    return b.dump();
  };
  const std::string missing = errorBody("Missing lobby_id, lobby_code, or game_slug");
  const std::string badId = errorBody("lobby_id must be a UUID");
  const std::string badCode = errorBody("lobby_code must be 6 alphanumeric chars");
  const std::string badSlug = errorBody("game_slug must be lowercase kebab-case");
  const std::string badQuest = errorBody("quest_id must be a UUID");
  struct Refusal {
    const char* name;
    std::string body;
    std::string answer;
  };
  const std::vector<Refusal> refusals = {
      {"empty body", "", missing},
      {"array body", "[]", missing},
      {"missing slug beats a bad id", body({{"game_slug", nullptr}, {"lobby_id", "nope"}}), missing},
      {"id as a number", body({{"lobby_id", 5}}), missing},
      {"id of 257 characters counts as missing", body({{"lobby_id", std::string(257, 'a')}}), missing},
      {"bad id beats a bad code", body({{"lobby_id", "0f8fad5b-d9cb-469f-a165"}, {"lobby_code", "ab"}}), badId},
      {"id with a brace", body({{"lobby_id", std::string("{") + kLobbyId + "}"}}), badId},
      {"lower-case code", body({{"lobby_code", "AB12cD"}}), badCode},
      {"seven-character code", body({{"lobby_code", "AB12CDE"}}), badCode},
      {"code with a blank", body({{"lobby_code", "AB 2CD"}}), badCode},
      {"doubled hyphen", body({{"game_slug", "deep--rock"}}), badSlug},
      {"leading hyphen", body({{"game_slug", "-deep"}}), badSlug},
      {"trailing hyphen", body({{"game_slug", "deep-"}}), badSlug},
      {"upper-case slug", body({{"game_slug", "Deep-rock"}}), badSlug},
      {"bad quest", body({{"quest_id", "quest-1"}}), badQuest},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const Answer answer = send("POST", "/api/lobby/set", r.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, r.answer);
  }
  EXPECT_TRUE(calls.take().empty());
  EXPECT_TRUE(newRequestEvents().empty());

  struct Accepted {
    const char* name;
    std::string body;
    bool accept;
    std::string quest;   // passed and echoed
    std::string reason;  // logged
  };
  const std::vector<Accepted> accepted = {
      {"without quest", body({}), true, "", "set"},
      {"with quest and reason", body({{"quest_id", kQuestId}, {"reason", "rejoin"}}), true, kQuestId, "rejoin"},
      {"quest of 300 characters counts as absent", body({{"quest_id", std::string(300, 'x')}}), true, "", "set"},
      {"reason of 65 characters is logged as set", body({{"reason", std::string(65, 'r')}}), true, "", "set"},
      {"reason of 64 characters", body({{"reason", std::string(64, 'r')}}), true, "", std::string(64, 'r')},
      {"hook fails", body({}), false, "", "set"},
  };
  for (const auto& a : accepted) {
    SCOPED_TRACE(a.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      accept = a.accept;
    }
    const Answer answer = send("POST", "/api/lobby/set", a.body);
    EXPECT_EQ(answer.status, 200);
    // The slug is neither echoed nor logged.
    EXPECT_EQ(answer.body,
              json({{"success", a.accept}, {"lobby_id", kLobbyId}, {"lobby_code", "AB12CD"}, {"quest_id", a.quest}})
                  .dump());
    const std::vector<LobbyCall> expectedCall{{kLobbyId, "AB12CD", "deep-rock-2", a.quest}};
    EXPECT_EQ(calls.take(), expectedCall);
    const auto events = newRequestEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, std::string(R"({"event":"http.request","method":"POST","path":"/api/lobby/set",)") +
                                     R"("status":")" + (a.accept ? "ok" : "error") + R"(","lobby_id":")" + kLobbyId +
                                     R"(","lobby_code":"AB12CD","quest_id":")" + a.quest + R"(","reason":")" +
                                     a.reason + "\"}");
  }
}

TEST_F(AuthLobbyRoutesTest, LobbyClearAndStatus) {
  HookCalls<bool> clears;
  server.lobbyClearHandler = [&] { clears.add(true); };
  server.lobbyStatusProvider = [] { return json{{"lobby_id", kLobbyId}, {"active", true}}; };
  start();
  const Answer cleared = send("POST", "/api/lobby/clear", "{not read");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"success":true})");
  EXPECT_EQ(clears.take().size(), 1u);
  const Answer status = send("GET", "/api/lobby/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, json({{"active", true}, {"lobby_id", kLobbyId}}).dump());
  const auto events = newRequestEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, R"({"event":"http.request","method":"POST","path":"/api/lobby/clear","status":"ok"})");
}

TEST_F(AuthLobbyRoutesTest, HostileBodiesReachTheHandlers) {
  server.authUpdateHandler = [](const std::string&) { return true; };
  server.lobbySetHandler = [](const std::string&, const std::string&, const std::string&, const std::string&) {
    return true;
  };
  server.lobbyClearHandler = [] {};
  start();
  corvanta_test::expectWriteRoutesSurviveHostileBodies(server);
}

}  // namespace
