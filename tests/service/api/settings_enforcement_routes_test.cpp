// The settings-enforcement routes with their hooks installed, and the
// runtime tokens: string conversion, trimming and the aliases that fill one
// token name from another.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "route_family_fixture.h"
#include "service/api/settings_enforcement_routes.h"

namespace {

using corvanta::service::SettingsEnforcementTarget;
using corvanta_test::Answer;
using corvanta_test::Credentials;
using corvanta_test::errorBody;
namespace runtime_tokens = corvanta::service::runtime_tokens;

TEST(RuntimeTokens, ValuesAsStrings) {
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"null", nullptr, ""},
      {"string kept untrimmed", " a b ", " a b "},
      {"true", true, "true"},
      {"false", false, "false"},
      {"integer", 7, "7"},
      {"negative integer", -42, "-42"},
      {"largest signed", INT64_MAX, "9223372036854775807"},
      // Beyond the signed range the decimal text of the id itself, never a negative number.
      {"largest unsigned", UINT64_MAX, "18446744073709551615"},
      {"fraction", 2.5, "2.500000"},
      {"whole float", 12.0, "12.000000"},
      {"array", nlohmann::json::array({1, 2}), "[1,2]"},
      {"object", nlohmann::json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime_tokens::jsonToStringValue(c.value), c.text);
  }
}

TEST(RuntimeTokens, TrimAndMissing) {
  EXPECT_EQ(runtime_tokens::trimCopy(" \t\n\v\f\rx y\r\n"), "x y");
  EXPECT_EQ(runtime_tokens::trimCopy(" \t "), "");
  const runtime_tokens::TokenMap map{{"blank", " \t"}, {"set", "v"}};
  EXPECT_TRUE(runtime_tokens::isMissing(map, "absent"));
  EXPECT_TRUE(runtime_tokens::isMissing(map, "blank"));
  EXPECT_FALSE(runtime_tokens::isMissing(map, "set"));

  runtime_tokens::TokenMap target = map;
  runtime_tokens::setIfMissing(target, "blank", "filled");
  runtime_tokens::setIfMissing(target, "set", "other");
  runtime_tokens::setIfMissing(target, "absent", "");
  EXPECT_EQ(target, (runtime_tokens::TokenMap{{"blank", "filled"}, {"set", "v"}}));
}

TEST(RuntimeTokens, AliasRules) {
  struct Case {
    const char* name;
    nlohmann::json tokens;
    nlohmann::json normalized;
  };
  const std::vector<Case> cases = {
      {"store_id with blanks fills store_game_id and appid trimmed",
       {{"store_id", " 1234 "}},
       {{"store_id", " 1234 "}, {"store_game_id", "1234"}, {"appid", "1234"}}},
      {"store_game_id fills store_id", {{"store_game_id", "abc"}}, {{"store_game_id", "abc"}, {"store_id", "abc"}}},
      {"steam ids both ways",
       {{"steam_id3", "U:1:5"}, {"x", "y"}},
       {{"steam_id3", "U:1:5"}, {"steam_user_id", "U:1:5"}, {"x", "y"}}},
      {"steam_user_id fills a blank steam_id3",
       {{"steam_user_id", "77"}, {"steam_id3", "  "}},
       {{"steam_user_id", "77"}, {"steam_id3", "77"}}},
      {"a present appid is stored trimmed",
       {{"appid", " 9 "}, {"store_id", "123"}},
       {{"appid", "9"}, {"store_id", "123"}, {"store_game_id", "123"}}},
      {"appid stays blank without an all-digit store id",
       {{"appid", "  "}, {"store_game_id", "12a"}},
       {{"appid", "  "}, {"store_game_id", "12a"}, {"store_id", "12a"}}},
      {"values converted first",
       {{"store_id", 620}, {"flag", true}},
       {{"store_id", "620"}, {"store_game_id", "620"}, {"appid", "620"}, {"flag", "true"}}},
      {"null is missing", {{"store_id", nullptr}}, {{"store_id", ""}}},
      {"not an object", "text", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime_tokens::normalizeRuntimeTokens(c.tokens), c.normalized);
  }
}

TEST(RuntimeTokens, MergeOverwritesWithTheOverlayThenAppliesAliases) {
  const nlohmann::json base{{"store", "steam"}, {"store_id", "1"}, {"keep", "k"}};
  const nlohmann::json overlay{{"store", ""}, {"store_id", "2"}};
  EXPECT_EQ(runtime_tokens::mergeRuntimeTokens(base, overlay),
            (nlohmann::json{{"store", ""}, {"store_id", "2"}, {"store_game_id", "2"}, {"appid", "2"}, {"keep", "k"}}));
}

class SettingsEnforcementRoutesTest : public corvanta_test::RouteFamilyTest {
 protected:
  void SetUp() override {
    server.settingsEnforcementSyncHandler = [this](const std::vector<SettingsEnforcementTarget>& targets,
                                                   std::string& message) {
      ++calls;
      received = targets;
      message = hookText;
      return hookResult;
    };
    auto gameHook = [this](const char* which) {
      return [this, which](const std::string& id, std::string& error) {
        ++calls;
        lastHook = which;
        lastId = id;
        error = hookText;
        return hookResult;
      };
    };
    server.settingsEnforcementApplyHandler = gameHook("apply");
    server.settingsEnforcementRestoreHandler = gameHook("restore");
    server.settingsEnforcementStatusProvider = [this](const std::string& id) {
      ++calls;
      lastId = id;
      return nlohmann::json{{"state", "enforced"}, {"for", id}};
    };
    start();
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    calls = 0;
    lastHook.clear();
    lastId = "unset";
    received.clear();
    return send(method, path, body, Credentials::Secret);
  }

  std::atomic<int> calls{0};
  std::vector<SettingsEnforcementTarget> received;
  std::string lastHook;
  std::string lastId;
  bool hookResult = true;
  std::string hookText;
};

nlohmann::json targetsOf(size_t count) {
  nlohmann::json targets = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) targets.push_back({{"game_store_id", "g" + std::to_string(i)}});
  return nlohmann::json{{"targets", targets}};
}

TEST_F(SettingsEnforcementRoutesTest, SyncShapesLimitsAndOutcomes) {
  const std::string missing = errorBody("Missing targets array");
  struct Case {
    const char* name;
    std::string body;
    bool result;
    std::string text;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"empty body", "", true, "", 400, missing},
      {"not JSON", "{", true, "", 400, errorBody("invalid json")},
      {"targets not an array", R"({"targets": {}})", true, "", 400, missing},
      {"top-level array", "[]", true, "", 400, missing},
      {"1000 targets", targetsOf(1000).dump(), true, "", 200, R"({"ok":true,"targetCount":1000})"},
      {"1001 targets", targetsOf(1001).dump(), true, "", 400, errorBody("targets array too large")},
      {"accepted with a message", targetsOf(1).dump(), true, "2 games need a restart", 200,
       R"({"ok":true,"targetCount":1,"warning":"2 games need a restart"})"},
      {"refused without a message", targetsOf(1).dump(), false, "", 409, R"({"error":"","ok":false,"targetCount":1})"},
      {"refused with a message", targetsOf(2).dump(), false, "busy", 409,
       R"({"error":"busy","ok":false,"targetCount":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hookResult = c.result;
    hookText = c.text;
    const Answer answer = call("PUT", "/api/settings-enforcement/sync-targets", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(calls.load(), c.status == 400 ? 0 : 1);
  }
}

TEST_F(SettingsEnforcementRoutesTest, SyncReadsEachTargetAndItsTokens) {
  const nlohmann::json body = {{"runtime_tokens", "ignored: not an object"},
                               {"runtimeTokens", {{"store_id", " 1234 "}, {"steam_id3", "U:1:9"}}},
                               {"targets",
                                {
                                    {{"gameStoreId", "first"}, {"igdbId", 42}, {"exe", "Game.exe"}, {"slug", "game"}},
                                    7,
                                    {{"game_store_id", ""}, {"gameStoreId", "skipped: the first key is a string"}},
                                    {{"igdb_id", 12.0}},
                                    {{"game_store_id", "second"},
                                     {"igdb_id", 12.0},
                                     {"igdbId", 5},
                                     {"exe_name", "Named.exe"},
                                     {"exe", "Other.exe"},
                                     {"settings_enforcement", {{"rules", {1, 2}}}},
                                     {"tokens", {{"appid", "  "}, {"store", "epic"}}},
                                     {"store", "steam"},
                                     {"store_game_id", "abc"}},
                                    {{"game_store_id", "third"},
                                     {"igdb_id", 99999999999},
                                     {"settingsEnforcement", {{"mode", "strict"}}},
                                     {"store", "   "},
                                     {"storeId", " 77 "},
                                     {"tokens", {{"store_id", ""}, {"store_game_id", ""}}}},
                                    {{"game_store_id", "fourth"}, {"igdb_id", -99999999999}, {"igdbId", "1"}},
                                }}};
  const Answer answer = call("PUT", "/api/settings-enforcement/sync-targets", body.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"ok":true,"targetCount":4})");
  ASSERT_EQ(received.size(), 4u);

  const nlohmann::json shared{{"store_id", " 1234 "},
                              {"store_game_id", "1234"},
                              {"appid", "1234"},
                              {"steam_id3", "U:1:9"},
                              {"steam_user_id", "U:1:9"}};
  EXPECT_EQ(received[0].gameStoreId, "first");
  EXPECT_EQ(received[0].igdbId, 42);
  EXPECT_EQ(received[0].exeName, "Game.exe");
  EXPECT_EQ(received[0].slug, "game");
  EXPECT_EQ(received[0].settingsEnforcement, nlohmann::json::object());
  EXPECT_EQ(received[0].runtimeTokens, shared);

  // A floating "igdb_id" does not count; the camel-case key is used. The
  // target's "tokens" override the shared ones; its own "store" key fills
  // nothing because the tokens already name a store; the shared all-digit
  // store ids keep filling "appid".
  EXPECT_EQ(received[1].gameStoreId, "second");
  EXPECT_EQ(received[1].igdbId, 5);
  EXPECT_EQ(received[1].exeName, "Named.exe");
  EXPECT_EQ(received[1].settingsEnforcement, (nlohmann::json{{"rules", {1, 2}}}));
  EXPECT_EQ(received[1].runtimeTokens, (nlohmann::json{{"store_id", " 1234 "},
                                                       {"store_game_id", "1234"},
                                                       {"appid", "1234"},
                                                       {"steam_id3", "U:1:9"},
                                                       {"steam_user_id", "U:1:9"},
                                                       {"store", "epic"}}));

  // Ids beyond 32 bits saturate. Blank store ids from the tokens are filled
  // from the target's trimmed store-id key; a store of blanks fills nothing.
  EXPECT_EQ(received[2].igdbId, INT32_MAX);
  EXPECT_EQ(received[2].settingsEnforcement, (nlohmann::json{{"mode", "strict"}}));
  EXPECT_EQ(received[2].runtimeTokens, (nlohmann::json{{"store_id", "77"},
                                                       {"store_game_id", "77"},
                                                       {"appid", "1234"},
                                                       {"steam_id3", "U:1:9"},
                                                       {"steam_user_id", "U:1:9"}}));
  EXPECT_EQ(received[3].igdbId, INT32_MIN);
}

TEST_F(SettingsEnforcementRoutesTest, TargetWithoutSharedTokensGetsItsStoreIdsAndAppid) {
  const nlohmann::json body = {{"targets", {{{"game_store_id", "g"}, {"store", " steam "}, {"storeGameId", " 620 "}}}}};
  ASSERT_EQ(call("PUT", "/api/settings-enforcement/sync-targets", body.dump()).status, 200);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].runtimeTokens,
            (nlohmann::json{{"store", "steam"}, {"store_game_id", "620"}, {"store_id", "620"}, {"appid", "620"}}));
}

TEST_F(SettingsEnforcementRoutesTest, ApplyAndRestore) {
  for (const char* action : {"apply", "restore"}) {
    const std::string path = std::string("/api/settings-enforcement/") + action;
    struct Case {
      const char* name;
      std::string body;
      bool result;
      std::string error;
      int status;
      std::string answer;
      std::string id;  // given to the hook; "unset": not called
    };
    const std::string missing = errorBody("Missing game_store_id");
    const std::vector<Case> cases = {
        {"snake-case id", R"({"game_store_id": "g-1"})", true, "", 200, R"({"game_store_id":"g-1","ok":true})", "g-1"},
        {"camel-case id", R"({"gameStoreId": "123"})", true, "ignored", 200, R"({"game_store_id":"123","ok":true})",
         "123"},
        {"numeric id falls back to the camel-case key", R"({"game_store_id": 5, "gameStoreId": "x"})", true, "", 200,
         R"({"game_store_id":"x","ok":true})", "x"},
        {"id not trimmed", R"({"game_store_id": " g "})", true, "", 200, R"({"game_store_id":" g ","ok":true})", " g "},
        {"numeric id only", R"({"game_store_id": 5})", true, "", 400, missing, "unset"},
        {"empty id", R"({"game_store_id": ""})", true, "", 400, missing, "unset"},
        {"empty body", "", true, "", 400, missing, "unset"},
        {"array body", R"(["g-1"])", true, "", 400, missing, "unset"},
        {"not JSON", "{", true, "", 400, errorBody("invalid json"), "unset"},
        {"refused with a text", R"({"game_store_id": "g"})", false, "game running", 409,
         R"({"error":"game running","game_store_id":"g","ok":false})", "g"},
        {"refused without a text", R"({"game_store_id": "g"})", false, "", 409,
         R"({"error":"","game_store_id":"g","ok":false})", "g"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(action) + ": " + c.name);
      hookResult = c.result;
      hookText = c.error;
      const Answer answer = call("POST", path, c.body);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.answer);
      EXPECT_EQ(lastId, c.id);
      if (c.id != "unset") {
        EXPECT_EQ(lastHook, action);
      }
    }
  }
}

TEST_F(SettingsEnforcementRoutesTest, StatusPassesTheQueryIdAndTheProvidersValue) {
  struct Case {
    const char* query;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"?game_store_id=g-1", "g-1"},
      {"?gameStoreId=g-2", "g-2"},
      {"?gameStoreId=camel&game_store_id=snake", "snake"},
      {"?game_store_id=first&game_store_id=second", "first"},
      {"?game_store_id=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer answer = call("GET", std::string("/api/settings-enforcement/status") + c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, nlohmann::json({{"for", c.id}, {"state", "enforced"}}).dump());
    EXPECT_EQ(lastId, c.id);
  }
}

}  // namespace
