// The monitor target routes over the service's real game monitor: how a
// target is read from a request, what is answered, and what a refused
// request leaves in force.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api_test_support.h"
#include "hostile_bodies.h"
#include "service/api/monitor_routes.h"
#include "service/host/game_monitor.h"
#include "service/http/http_server.h"
#include "service/recording/recording_test_support.h"
#include "support/test_env.h"
#include "util/string_util.h"

namespace {

using corvanta::service::HttpServer;
using corvanta::service::MonitoredGame;
using corvanta::service::http_service_detail::GameMonitor;
using corvanta_test::Answer;
using corvanta_test::errorBody;
using corvanta_test::sendRequest;
using nlohmann::json;
namespace detail = corvanta::service::api::monitor_routes_detail;

std::string narrow(const std::wstring& s) { return util::StringUtil::wstringToUtf8(s); }

TEST(MonitorTargetParsing, FieldsTable) {
  struct Case {
    const char* label;
    json element;
    bool kept;
    int32_t igdbId;
    std::string storeGameId;
    bool freePlay;
    std::vector<std::string> markers;
  };
  const json base = {{"name", "Game"}, {"exe", "game.exe"}};
  auto with = [&](json extra) {
    json e = base;
    e.update(extra);
    return e;
  };
  const Case cases[] = {
      {"plain", base, true, 0, "", false, {}},
      {"not an object", json::array({base}), false, 0, "", false, {}},
      {"no exe", {{"name", "Game"}}, false, 0, "", false, {}},
      {"empty name", with({{"name", ""}}), false, 0, "", false, {}},
      {"exe not a string", with({{"exe", 5}}), false, 0, "", false, {}},
      {"igdbId", with({{"igdbId", 42}, {"igdb_id", 7}}), true, 42, "", false, {}},
      {"igdbId as a string falls back", with({{"igdbId", "42"}, {"igdb_id", 7}}), true, 7, "", false, {}},
      {"igdbId with a fraction falls back", with({{"igdbId", 4.5}, {"igdb_id", 7}}), true, 7, "", false, {}},
      {"neither an integer", with({{"igdbId", 4.5}, {"igdb_id", "7"}}), true, 0, "", false, {}},
      {"igdbId saturates", with({{"igdbId", 5000000000ll}}), true, 2147483647, "", false, {}},
      {"igdbId saturates below", with({{"igdbId", -5000000000ll}}), true, -2147483648ll, "", false, {}},
      {"storeGameId as a number falls back", with({{"storeGameId", 9}, {"store_game_id", "s9"}}), true, 0, "s9",
       false, {}},
      {"freePlay", with({{"freePlay", true}}), true, 0, "", true, {}},
      {"freePlay as 1 does not count", with({{"freePlay", 1}}), true, 0, "", false, {}},
      {"free_play", with({{"free_play", true}}), true, 0, "", true, {}},
      {"markers lowered, empties and non-strings dropped",
       with({{"processMatch", {{"cmdlineContainsAny", {"-Server=EU", "", 5, "x", "x"}}}}}), true, 0, "", false,
       {"-server=eu", "x", "x"}},
      {"snake case keys", with({{"process_match", {{"cmdline_contains_any", {"A"}}}}}), true, 0, "", false, {"a"}},
      {"processMatch not an object hides process_match",
       with({{"processMatch", 1}, {"process_match", {{"cmdlineContainsAny", {"a"}}}}}), true, 0, "", false, {}},
      {"cmdlineContainsAny not an array hides the other",
       with({{"processMatch", {{"cmdlineContainsAny", "a"}, {"cmdline_contains_any", {"b"}}}}}), true, 0, "", false,
       {}},
      {"non-ASCII letters stay", with({{"processMatch", {{"cmdlineContainsAny", {"\xc3\x89TAT"}}}}}), true, 0, "",
       false, {"\xc3\x89tat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto target = detail::targetFromJson(c.element);
    ASSERT_EQ(target.has_value(), c.kept);
    if (!target) continue;
    EXPECT_EQ(target->igdbId, c.igdbId);
    EXPECT_EQ(target->storeGameId, c.storeGameId);
    EXPECT_EQ(target->freePlay, c.freePlay);
    EXPECT_TRUE(target->enabled);
    std::vector<std::string> markers;
    for (const auto& m : target->cmdlineContainsAny) markers.push_back(narrow(m));
    EXPECT_EQ(markers, c.markers);
  }
}

class MonitorRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_test::LogWatch::text();
    corvanta::service::http_service_detail::installGameMonitorHooks(server, monitor);
    corvanta_test::startServer(server);
  }
  Answer send(const char* method, const char* path, const std::string& body = "") {
    return sendRequest(server.boundPort(), method, path, headers, body);
  }

  corvanta_test::ScopedEnv testExe{"CORVANTA_TEST_GAME_EXE", "dev-game"};
  std::shared_ptr<GameMonitor> monitor = std::make_shared<GameMonitor>();
  HttpServer server;
  httplib::Headers headers = corvanta_test::prepareCredentials(corvanta_test::Credentials::Secret);
};

TEST_F(MonitorRoutesTest, TargetsReplaceAndReadBack) {
  Answer a = send("GET", "/api/monitor/targets");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");  // the test target is never listed

  recording_test::LogWatch log;
  const json request = {{"targets",
                         {{{"name", "Caf\xc3\xa9"}, {"exe", "cafe.exe"}, {"igdb_id", 3}, {"slug", "cafe"},
                           {"store", "steam"}, {"store_game_id", "77"}, {"game_store_id", "g1"}, {"freePlay", true},
                           {"processMatch", {{"cmdlineContainsAny", {"--Mode=Ranked"}}}}},
                          {{"name", "no exe"}},
                          "not an object",
                          {{"name", "Other"}, {"exe", "other"}}}}};
  a = send("PUT", "/api/monitor/targets", request.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true,"targetCount":2})");
  EXPECT_TRUE(log.has(
      R"({"event":"http.request","method":"PUT","path":"/api/monitor/targets","status":"ok","target_count":"2","error":""})"))
      << log.since();

  a = send("GET", "/api/monitor/targets");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"([{"enabled":true,"exe":"cafe.exe","gameStoreId":"g1","igdbId":3,"name":"Caf)"
            "\xc3\xa9"
            R"(","processMatch":{"cmdlineContainsAny":["--mode=ranked"]},"slug":"cafe","store":"steam","storeGameId":"77"},)"
            R"({"enabled":true,"exe":"other","gameStoreId":"","igdbId":0,"name":"Other","slug":"","store":"","storeGameId":""}])");
  EXPECT_TRUE(monitor->targets()[0].freePlay);  // kept, never shown

  // An empty list clears.
  a = send("PUT", "/api/monitor/targets", R"({"targets":[]})");
  EXPECT_EQ(a.body, R"({"ok":true,"targetCount":0})");
  EXPECT_EQ(send("GET", "/api/monitor/targets").body, "[]");
}

TEST_F(MonitorRoutesTest, RefusedBodiesChangeNothing) {
  ASSERT_EQ(send("PUT", "/api/monitor/targets", R"({"targets":[{"name":"A","exe":"a"}]})").status, 200);
  json big = {{"targets", json::array()}};
  for (int i = 0; i < 1001; ++i) big["targets"].push_back({{"name", "n"}, {"exe", "e"}});
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"", 400, errorBody("Missing targets array")},
      {"{}", 400, errorBody("Missing targets array")},
      {R"({"targets":{}})", 400, errorBody("Missing targets array")},
      {"[1]", 400, errorBody("Missing targets array")},
      {"{targets:", 400, errorBody("invalid json")},
      {big.dump(), 400, errorBody("targets array too large")},
  };
  for (const auto& c : cases) {
    const Answer a = send("PUT", "/api/monitor/targets", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(a.body, c.answer) << c.body.substr(0, 40);
  }
  ASSERT_EQ(monitor->targets().size(), 1u);
  EXPECT_EQ(narrow(monitor->targets()[0].exe), "a");

  big["targets"].erase(big["targets"].begin());
  const Answer a = send("PUT", "/api/monitor/targets", big.dump());
  EXPECT_EQ(a.body, R"({"ok":true,"targetCount":1000})");
}

TEST_F(MonitorRoutesTest, HookRefusals) {
  struct Case {
    std::string error;
    int status;
    std::string targets;
    std::string selection;
  };
  const Case cases[] = {
      {"busy", 409, R"({"error":"busy","ok":false,"targetCount":0})",
       R"({"error":"busy","ok":false,"selectedGameStoreId":"s"})"},
      {"", 200, R"({"ok":false,"targetCount":0})", R"({"ok":false,"selectedGameStoreId":"s"})"},
  };
  for (const auto& c : cases) {
    HttpServer refusing;
    refusing.monitorTargetUpdateHandler = [&](const std::vector<MonitoredGame>&, std::string& error) {
      error = c.error;
      return false;
    };
    refusing.monitorSelectionUpdateHandler = [&](const std::string&, std::string& error) {
      error = c.error;
      return false;
    };
    corvanta_test::startServer(refusing);
    Answer a = sendRequest(refusing.boundPort(), "PUT", "/api/monitor/targets", headers, R"({"targets":[]})");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.targets);
    a = sendRequest(refusing.boundPort(), "PUT", "/api/monitor/selection", headers, R"({"selectedGameStoreId":"s"})");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.selection);
  }
}

TEST_F(MonitorRoutesTest, SelectionAndRescan) {
  struct Case {
    std::string body;
    std::string selection;
    std::string logged;
  };
  const Case cases[] = {
      {"", "", "<none>"},
      {R"({"selectedGameStoreId":"g1"})", "g1", "g1"},
      {R"({"selectedGameStoreId":5,"selected_game_store_id":"g2"})", "g2", "g2"},
      {R"(["g3"])", "", "<none>"},
  };
  for (const auto& c : cases) {
    recording_test::LogWatch log;
    const Answer a = send("PUT", "/api/monitor/selection", c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, json({{"ok", true}, {"selectedGameStoreId", c.selection}}).dump());
    EXPECT_TRUE(log.has(R"("path":"/api/monitor/selection","status":"ok","selected_game_store_id":")" + c.logged +
                        R"(","error":""})"))
        << log.since();
  }
  EXPECT_EQ(send("PUT", "/api/monitor/selection", "{").body, errorBody("invalid json"));

  const Answer a = send("POST", "/api/monitor/rescan", "not json at all");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");
}

// Malformed bodies against every write route, the monitor's real hooks installed.
TEST_F(MonitorRoutesTest, HostileBodiesLeaveTheMonitorServing) {
  corvanta_test::expectWriteRoutesSurviveHostileBodies(server);
}

TEST(MonitorRoutesEmpty, EmptyHooksAnswer503) {
  HttpServer server;
  corvanta_test::startServer(server);
  const auto headers = corvanta_test::prepareCredentials(corvanta_test::Credentials::Secret);
  struct Case {
    const char* method;
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {"PUT", "/api/monitor/targets", "Monitor target update not available"},
      {"PUT", "/api/monitor/selection", "Monitor selection update not available"},
      {"GET", "/api/monitor/targets", "Monitor target provider not available"},
      {"POST", "/api/monitor/rescan", "Monitor rescan not available"},
  };
  for (const auto& c : cases) {
    const Answer a = sendRequest(server.boundPort(), c.method, c.path, headers, "{");
    EXPECT_EQ(a.status, 503) << c.path;
    EXPECT_EQ(a.body, errorBody(c.text)) << c.path;
    EXPECT_EQ(sendRequest(server.boundPort(), c.method, c.path, {}).status, 401) << c.path;
  }
}

}  // namespace
