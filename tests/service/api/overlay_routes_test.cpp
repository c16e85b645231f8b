// The overlay routes with every hook installed (the service installs only
// the game snapshot): the stats and label bodies, the toggle, and the
// members of the Option-key answer. The key state itself is checked on the
// test display (overlay_routes_x11_test).

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "route_family_fixture.h"

namespace {

using corvanta::service::HttpServer;
using corvanta::service::MicStateSnapshot;
using corvanta_test::Answer;
using corvanta_test::errorBody;

class OverlayRoutesTest : public corvanta_test::RouteFamilyTest {
 protected:
  void installCommandHooks() {
    server.overlayToggleCallback = [this] {
      visible = !visible;
      return visible.load();
    };
    server.statsOverlayCallback = [this](bool enabled) {
      ++statsCalls;
      statsRequested = enabled;
      return enabled && statsAllowed;
    };
    server.preflightLabelsSink = [this](std::map<std::string, std::wstring> given) {
      ++labelCalls;
      labels = std::move(given);
    };
  }

  std::atomic<bool> visible{false};
  std::atomic<int> statsCalls{0};
  std::atomic<bool> statsRequested{false};
  bool statsAllowed = true;
  std::atomic<int> labelCalls{0};
  std::map<std::string, std::wstring> labels;
};

TEST_F(OverlayRoutesTest, ToggleReportsVisibility) {
  installCommandHooks();
  start();
  EXPECT_EQ(send("POST", "/api/overlay/toggle", "{").body, R"({"success":true,"visible":true})");
  EXPECT_EQ(send("POST", "/api/overlay/toggle").body, R"({"success":true,"visible":false})");
}

TEST_F(OverlayRoutesTest, StatsNeedsABooleanEnabled) {
  installCommandHooks();
  start();
  const std::string bad = errorBody("Body must be {\"enabled\": bool}");
  struct Case {
    const char* name;
    std::string body;
    bool allowed;
    int status;
    std::string answer;
    int calls;
  };
  const std::vector<Case> cases = {
      {"on", R"({"enabled": true})", true, 200, R"({"enabled":true,"success":true})", 1},
      {"off", R"({"enabled": false})", true, 200, R"({"enabled":false,"success":true})", 1},
      {"the state applied is answered", R"({"enabled": true})", false, 200, R"({"enabled":false,"success":true})", 1},
      {"number", R"({"enabled": 1})", true, 400, bad, 0},
      {"string", R"({"enabled": "true"})", true, 400, bad, 0},
      {"no member", "{}", true, 400, bad, 0},
      {"empty body", "", true, 400, bad, 0},
      {"not JSON", "{\"enabled\": tru", true, 400, bad, 0},
      {"array", "[true]", true, 400, bad, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statsCalls = 0;
    statsAllowed = c.allowed;
    const Answer answer = send("POST", "/api/overlay/stats", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(statsCalls.load(), c.calls);
  }
}

TEST_F(OverlayRoutesTest, PreflightLabelsReachTheSinkAsWideText) {
  installCommandHooks();
  start();
  const std::string bad = errorBody("Body must be {\"labels\": {id: string}}");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::map<std::string, std::wstring> labels;  // what the sink got; unchecked when not called
  };
  const std::vector<Case> cases = {
      {"two labels",
       R"({"labels": {"start": "Start", "stop": "Arr\u00eater \u2603"}})",
       200,
       {{"start", L"Start"}, {"stop", L"Arr\u00eater \u2603"}}},
      {"empty object", R"({"labels": {}})", 200, {}},
      {"null", R"({"labels": null})", 200, {}},
      {"empty array", R"({"labels": []})", 200, {}},
      {"a number among strings", R"({"labels": {"a": "A", "b": 2}})", 400, {}},
      {"array of strings", R"({"labels": ["A"]})", 400, {}},
      {"a scalar", R"({"labels": "A"})", 400, {}},
      {"no labels", "{}", 400, {}},
      {"empty body", "", 400, {}},
      {"not JSON", "{\"labels\": {", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    labelCalls = 0;
    labels = {{"stale", L"x"}};
    const Answer answer = send("POST", "/api/overlay/preflight-labels", c.body);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, R"({"success":true})");
      EXPECT_EQ(labelCalls.load(), 1);
      EXPECT_EQ(labels, c.labels);
    } else {
      EXPECT_EQ(answer.body, bad);
      EXPECT_EQ(labelCalls.load(), 0);
    }
  }
}

TEST_F(OverlayRoutesTest, AltHeldCarriesWhatItsHooksProvide) {
  HttpServer::OverlayGameSnapshot snapshot;
  server.overlayGameSnapshotProvider = [&snapshot] { return snapshot; };
  server.micStateProvider = [] { return MicStateSnapshot{0.25f, true, false}; };
  start();
  struct Case {
    const char* name;
    HttpServer::OverlayGameSnapshot snapshot;
    nlohmann::json game;
    bool overlaysEnabled;
  };
  const std::vector<Case> cases = {
      {"no game detected",
       {},
       {{"focused", false}, {"rect", {{"height", 0}, {"width", 0}, {"x", 0}, {"y", 0}}}, {"windowId", ""}},
       true},
      {"game in front",
       {-10, 20, 1280, 720, 4194311, true, false},
       {{"focused", true},
        {"rect", {{"height", 720}, {"width", 1280}, {"x", -10}, {"y", 20}}},
        {"windowId", "4194311"}},
       false},
      {"window id above 2^53 keeps every digit",
       {0, 0, 1, 1, 18446744073709551615ull, false, true},
       {{"focused", false},
        {"rect", {{"height", 1}, {"width", 1}, {"x", 0}, {"y", 0}}},
        {"windowId", "18446744073709551615"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshot = c.snapshot;
    const Answer answer = send("GET", "/api/overlay/alt-held");
    ASSERT_EQ(answer.status, 200);
    nlohmann::json body = corvanta_test::parsed(answer);
    ASSERT_TRUE(body.contains("held") && body.at("held").is_boolean()) << answer.body;
    body.erase("held");
    EXPECT_EQ(body, (nlohmann::json{{"game", c.game},
                                    {"mic", {{"enabled", false}, {"level", 0.25}, {"muted", true}}},
                                    {"overlaysEnabled", c.overlaysEnabled}}));
  }
}

TEST_F(OverlayRoutesTest, CommandRoutesRefuseBeforeReadingAnything) {
  installCommandHooks();
  start();
  for (const char* path : {"/api/overlay/toggle", "/api/overlay/stats", "/api/overlay/preflight-labels"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(send("POST", path, "{", corvanta_test::Credentials::Secret).status, 401);
  }
  EXPECT_FALSE(visible.load());
  EXPECT_EQ(statsCalls.load() + labelCalls.load(), 0);
}

}  // namespace
