// The games routes with the hooks the service host installs stood in for by
// fakes: the list, the lookup by slug or executable name, rescan and refresh.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "route_family_fixture.h"

namespace {

using corvanta::service::MonitoredGame;
using corvanta_test::Answer;
using corvanta_test::errorBody;

MonitoredGame game(int igdb, const std::string& slug, const std::wstring& exe, const std::wstring& name) {
  MonitoredGame g;
  g.igdbId = igdb;
  g.slug = slug;
  g.exe = exe;
  g.name = name;
  g.gameStoreId = "gs-" + std::to_string(igdb);
  g.store = "steam";
  g.storeGameId = std::to_string(igdb * 10);
  g.enabled = igdb % 2 == 0;
  g.freePlay = true;
  g.cmdlineContainsAny = {L"-marker"};
  return g;
}

std::string gameJson(int igdb, const std::string& slug, const std::string& exe, const std::string& name) {
  return nlohmann::json{{"enabled", igdb % 2 == 0},
                        {"exe", exe},
                        {"game_store_id", "gs-" + std::to_string(igdb)},
                        {"igdb_id", igdb},
                        {"name", name},
                        {"slug", slug},
                        {"store", "steam"},
                        {"store_game_id", std::to_string(igdb * 10)}}
      .dump();
}

class GamesRoutesTest : public corvanta_test::RouteFamilyTest {
 protected:
  void SetUp() override {
    server.gamesProvider = [this] { return games; };
    server.monitorRescanCallback = [this] { ++rescans; };
    server.gamesRefreshCallback = [this] {
      ++refreshes;
      return refreshResult;
    };
    start();
  }

  std::vector<MonitoredGame> games;
  std::atomic<int> rescans{0};
  std::atomic<int> refreshes{0};
  bool refreshResult = true;
};

TEST_F(GamesRoutesTest, NoGamesWatched) {
  EXPECT_EQ(send("GET", "/api/games").body, "[]");
  const Answer answer = send("GET", "/api/games/anything");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, errorBody("Game not found"));
}

TEST_F(GamesRoutesTest, ListAndLookup) {
  games = {
      game(2, "alpha", L"Alpha.exe", L"Alpha"),
      game(3, "beta", L"beta-bin", L"Beta"),
      // Its executable name is another game's slug.
      game(4, "gamma", L"alpha", L"Gamma"),
      game(5, "delta", L"D\u00e9j\u00e0 Vu.exe", L"D\u00e9j\u00e0 \u2603"),
  };
  const std::string alpha = gameJson(2, "alpha", "Alpha.exe", "Alpha");
  const std::string beta = gameJson(3, "beta", "beta-bin", "Beta");
  const std::string gamma = gameJson(4, "gamma", "alpha", "Gamma");
  const std::string delta = gameJson(5, "delta", "D\u00e9j\u00e0 Vu.exe", "D\u00e9j\u00e0 \u2603");
  const Answer list = send("GET", "/api/games");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[" + alpha + "," + beta + "," + gamma + "," + delta + "]");

  struct Case {
    const char* path;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/api/games/beta", 200, beta},
      {"/api/games/beta-bin", 200, beta},
      {"/api/games/Alpha.exe", 200, alpha},
      {"/api/games/alpha", 200, "[" + alpha + "," + gamma + "]"},
      {"/api/games/ALPHA", 404, errorBody("Game not found")},
      {"/api/games/alpha.exe", 404, errorBody("Game not found")},
      {"/api/games/D%C3%A9j%C3%A0%20Vu.exe", 200, delta},
      // The rescan path under GET is a game name like any other.
      {"/api/games/rescan", 404, errorBody("Game not found")},
      {"/api/games/", 404, ""},
      {"/api/games/beta/more", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer answer = send("GET", c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
}

TEST_F(GamesRoutesTest, RescanIgnoresItsBody) {
  for (const std::string body : {"", "{", "[1]"}) {
    SCOPED_TRACE(body);
    rescans = 0;
    const Answer answer = send("POST", "/api/games/rescan", body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"message":"Process rescan triggered","success":true})");
    EXPECT_EQ(rescans.load(), 1);
  }
  EXPECT_EQ(send("POST", "/api/games/rescan", "", corvanta_test::Credentials::Secret).status, 401);
  EXPECT_EQ(rescans.load(), 1);
}

TEST_F(GamesRoutesTest, RefreshReportsTheHooksResult) {
  refreshResult = true;
  EXPECT_EQ(send("POST", "/api/games/refresh", "{").body,
            R"({"message":"Games refreshed from Supabase","success":true})");
  refreshResult = false;
  const Answer failed = send("POST", "/api/games/refresh");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"message":"Failed to refresh games","success":false})");
  EXPECT_EQ(refreshes.load(), 2);
}

}  // namespace
