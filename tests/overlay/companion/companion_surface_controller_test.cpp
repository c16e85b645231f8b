// The companion controller without a display: frames and sequence numbers,
// what is shown when, the surface transitions' timelines, the panel geometry
// and the colours.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "companion_fakes.h"
#include "core/companion/companion_surface_controller.h"

namespace veilpane {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::FakePanelFactory;
using testing::FakeScheduler;

class CompanionControllerTest : public ::testing::Test {
 protected:
  CompanionControllerTest() : scheduler(clock) {
    controller = std::make_unique<CompanionSurfaceController>(Rect{100, 100, 1000, 600}, panels, clock, scheduler);
  }

  void push(json frame) { controller->apply(&frame); }
  void show() {
    controller->setHostVisible(true);
    controller->cancelTransition();
    controller->updateVisibility();
  }
  // Which panels are ordered in: "w" for the wisp, then e (edges) and c (corners) counts.
  std::string shown() {
    auto& c = *controller;
    int edges = 0, corners = 0;
    for (EdgeRole r : kAllEdgeRoles) edges += c.edgePanel(r).isVisible();
    for (CornerRole r : kAllCornerRoles) corners += c.cornerPanel(r).isVisible();
    std::string out = c.wispPanel().isVisible() ? "w" : "-";
    return out + " e" + std::to_string(edges) + " c" + std::to_string(corners);
  }
  double now() const { return clock.now(); }

  FakeClock clock;
  FakeScheduler scheduler;
  FakePanelFactory panels;
  std::unique_ptr<CompanionSurfaceController> controller;
};

json frame(const char* surface, int seq, json extra = json::object()) {
  json f = {{"v", 1}, {"surface", surface}, {"seq", seq}};
  f.update(extra);
  return f;
}

TEST_F(CompanionControllerTest, OlderSequenceNumbersAreDroppedAndEqualOnesAccepted) {
  push(frame("wisp", 5));
  EXPECT_EQ(controller->surface(), CompanionSurface::wisp);
  push(frame("trim", 4));
  EXPECT_EQ(controller->surface(), CompanionSurface::wisp) << "seq 4 after 5";
  push(frame("trim", 5));
  EXPECT_EQ(controller->surface(), CompanionSurface::trim) << "seq 5 twice";
  push(json{{"v", 1}, {"surface", "wisp"}});
  EXPECT_EQ(controller->surface(), CompanionSurface::trim) << "no seq counts as 0";
  push(json{{"v", 1}, {"surface", "wisp"}, {"seq", 7.5}});
  EXPECT_EQ(controller->surface(), CompanionSurface::trim) << "a non-integer seq counts as 0";
  EXPECT_EQ(controller->lastSeq(), 5);
  // setExpressionActive false restarts the order.
  controller->setLastSeq(-1);
  controller->setSurface(CompanionSurface::hidden);
  push(frame("wisp", 0));
  EXPECT_EQ(controller->surface(), CompanionSurface::wisp);
}

TEST_F(CompanionControllerTest, InvalidFramesHideEverythingAtOnceAndKeepTheOrder) {
  show();
  push(frame("trim", 3));
  scheduler.advance(2);
  ASSERT_EQ(shown(), "- e4 c4");
  const json invalid[] = {
      {{"v", 2}, {"surface", "trim"}, {"seq", 9}},
      {{"surface", "trim"}, {"seq", 9}},
      {{"v", "1"}, {"surface", "trim"}},
      {{"v", 1}, {"surface", "Trim"}},
      {{"v", 1}},
      json::array({1}),
  };
  for (const auto& f : invalid) {
    push(frame("trim", 3));
    scheduler.advance(2);
    const auto generation = controller->transitionGeneration();
    controller->apply(&f);
    EXPECT_EQ(controller->surface(), CompanionSurface::hidden) << f.dump();
    EXPECT_EQ(shown(), "- e0 c0") << f.dump();
    EXPECT_GT(controller->transitionGeneration(), generation) << f.dump();
    EXPECT_EQ(controller->lastSeq(), 3) << f.dump();
  }
  controller->apply(nullptr);
  EXPECT_EQ(controller->surface(), CompanionSurface::hidden);
}

TEST_F(CompanionControllerTest, VisibilityMatrix) {
  struct Case {
    bool hostVisible, contentHidden;
    const char* surface;
    const char* expected;
  } cases[] = {
      {false, false, "wisp", "- e0 c0"}, {false, false, "trim", "- e0 c0"}, {true, false, "hidden", "- e0 c0"},
      {true, false, "wisp", "w e0 c0"},  {true, false, "trim", "- e4 c4"},  {true, true, "wisp", "- e0 c0"},
      {true, true, "trim", "- e0 c0"},   {false, true, "trim", "- e0 c0"},
  };
  int seq = 0;
  for (const auto& c : cases) {
    push(frame(c.surface, ++seq));
    controller->setHostVisible(c.hostVisible);
    controller->setContentHidden(c.contentHidden);
    controller->cancelTransition();
    controller->updateVisibility();
    EXPECT_EQ(shown(), c.expected) << c.hostVisible << c.contentHidden << c.surface;
    // What is shown is also what the layers present: wisp opacity and edge reveal.
    const bool wisp = std::string(c.expected)[0] == 'w';
    EXPECT_EQ(controller->wispView().layer()->presented(now()).opacity, wisp ? 1 : 0);
    const bool trim = std::string(c.expected) == "- e4 c4";
    EXPECT_EQ(controller->edgeView(EdgeRole::top).reveal()->presented(now()).opacity, trim ? 1 : 0);
    EXPECT_EQ(controller->cornerView(CornerRole::topLeft).reveal()->presented(now()).opacity, trim ? 1 : 0);
  }
}

TEST_F(CompanionControllerTest, AFrameBeforeTheOverlayShowsChangesTheSurfaceOnlyThenShowsWithoutAnimation) {
  push(frame("wisp", 1));
  EXPECT_EQ(shown(), "- e0 c0");
  show();
  EXPECT_EQ(shown(), "w e0 c0");
  EXPECT_EQ(controller->wispView().layer()->animation("surface-presence"), nullptr);
  EXPECT_FALSE(controller->transitioning());
}

// Begin times are relative to the moment the transition starts.
struct EdgeTimes {
  double bottom, left, top, right;
};

EdgeTimes revealBegins(CompanionSurfaceController& c, double start) {
  auto begin = [&](EdgeRole r) { return c.edgeView(r).reveal()->animation("surface-reveal")->beginTime - start; };
  return {begin(EdgeRole::bottom), begin(EdgeRole::left), begin(EdgeRole::top), begin(EdgeRole::right)};
}

TEST_F(CompanionControllerTest, TransitionTimelines) {
  struct Case {
    const char* from;
    const char* to;
    const char* speed;
    double firstEdge;      // begin of the first edge in travel order (NAN: none)
    double lastEdge;       // begin of the last edge
    double edgeDuration;
    double wispBegin;      // begin of the wisp's presence animation (NAN: none)
    double wispDuration;
    double completion;
    const char* during;    // panels while it runs
    const char* after;     // panels after the completion
  } cases[] = {
      {"hidden", "trim", "fast", 0.03, 0.27, 0.11, NAN, 0, 0.43, "- e4 c4", "- e4 c4"},
      {"hidden", "trim", "slow", 0.03, 0.69, 0.26, NAN, 0, 1.00, "- e4 c4", "- e4 c4"},
      {"wisp", "trim", "slow", 0.33, 0.99, 0.26, 0.03, 0.55, 1.30, "w e4 c4", "- e4 c4"},
      {"wisp", "trim", "fast", 0.10, 0.34, 0.11, 0.03, 0.20, 0.50, "w e4 c4", "- e4 c4"},
      {"hidden", "wisp", "slow", NAN, NAN, 0, 0.03, 0.55, 0.61, "w e0 c0", "w e0 c0"},
      {"trim", "wisp", "slow", 0.03, 0.69, 0.26, 0.75, 0.55, 1.33, "w e4 c4", "w e0 c0"},
      {"trim", "wisp", "fast", 0.03, 0.27, 0.11, 0.30, 0.20, 0.53, "w e4 c4", "w e0 c0"},
  };
  int seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " " + c.speed);
    controller = std::make_unique<CompanionSurfaceController>(Rect{100, 100, 1000, 600}, panels, clock, scheduler);
    show();
    if (std::string(c.from) != "hidden") {
      push(frame(c.from, ++seq));
      scheduler.advance(3);
    }
    const double start = now();
    push(frame(c.to, ++seq, {{"speed", c.speed}}));
    ASSERT_TRUE(controller->transitioning());
    EXPECT_EQ(shown(), c.during);
    if (!std::isnan(c.firstEdge)) {
      // Reverse travel order when the trim leaves.
      EdgeTimes t = revealBegins(*controller, start);
      bool leaving = std::string(c.from) == "trim";
      double first = leaving ? t.right : t.bottom, last = leaving ? t.bottom : t.right;
      EXPECT_NEAR(first, c.firstEdge, 1e-9);
      EXPECT_NEAR(last, c.lastEdge, 1e-9);
      EXPECT_NEAR(controller->edgeView(EdgeRole::top).reveal()->animation("surface-reveal")->duration, c.edgeDuration,
                  1e-9);
      auto corner = controller->cornerView(CornerRole::bottomRight).reveal()->animation("corner-presence");
      EXPECT_NEAR(corner->duration, 1.15 * c.edgeDuration, 1e-9);
    }
    if (!std::isnan(c.wispBegin)) {
      auto presence = controller->wispView().layer()->animation("surface-presence");
      ASSERT_NE(presence, nullptr);
      EXPECT_NEAR(presence->beginTime - start, c.wispBegin, 1e-9);
      EXPECT_NEAR(presence->duration, c.wispDuration, 1e-9);
    }
    scheduler.advance(c.completion - 0.005);
    EXPECT_TRUE(controller->transitioning()) << "not before its time";
    scheduler.advance(0.01);
    EXPECT_FALSE(controller->transitioning()) << "completed at its time";
    EXPECT_EQ(shown(), c.after);
  }
}

TEST_F(CompanionControllerTest, ANewSurfaceMidTransitionVoidsTheFirstCompletion) {
  show();
  push(frame("trim", 1));  // hidden -> trim, slow: completes after 1.00 s
  const auto firstGeneration = controller->transitionGeneration();
  scheduler.advance(0.1);
  push(frame("wisp", 2));  // trim -> wisp, slow: completes 1.33 s later
  EXPECT_GT(controller->transitionGeneration(), firstGeneration);
  scheduler.advance(0.95);  // past the first completion's time
  EXPECT_TRUE(controller->transitioning());
  EXPECT_EQ(shown(), "w e4 c4");
  scheduler.advance(0.4);
  EXPECT_FALSE(controller->transitioning());
  EXPECT_EQ(shown(), "w e0 c0");
}

TEST_F(CompanionControllerTest, HidingDuringARevealShowsNothingAtOnceAndVoidsTheCompletion) {
  show();
  push(frame("trim", 1));
  scheduler.advance(0.2);
  controller->setContentHidden(true);
  controller->cancelTransition();
  controller->updateVisibility();
  EXPECT_EQ(shown(), "- e0 c0");
  EXPECT_FALSE(controller->transitioning());
  scheduler.advance(2);
  EXPECT_EQ(shown(), "- e0 c0");
  EXPECT_EQ(controller->edgeView(EdgeRole::left).reveal()->animation("surface-reveal"), nullptr);
}

TEST_F(CompanionControllerTest, SameSurfaceFramesLeaveARunningTransitionAlone) {
  show();
  push(frame("trim", 1));
  scheduler.advance(0.1);
  auto reveal = controller->edgeView(EdgeRole::right).reveal()->animation("surface-reveal");
  push(frame("trim", 2, {{"hue", 20}}));
  EXPECT_EQ(controller->edgeView(EdgeRole::right).reveal()->animation("surface-reveal"), reveal);
  EXPECT_TRUE(controller->transitioning());
}

TEST_F(CompanionControllerTest, PanelGeometryAroundTheGameRectangle) {
  struct Case {
    Rect host;
    bool observing;
    Rect top, bottom, left, right;
    Rect bottomLeft, bottomRight, topLeft, topRight;
    Rect wisp;
  } cases[] = {
      {{100, 100, 1000, 600}, false,
       {100, 682, 1000, 18}, {100, 100, 1000, 18}, {100, 100, 18, 600}, {1082, 100, 18, 600},
       {100, 100, 52, 52}, {1048, 100, 52, 52}, {100, 648, 52, 52}, {1048, 648, 52, 52},
       {986, 102, 112, 112}},
      {{100, 100, 1000, 600}, true,
       {100, 682, 1000, 18}, {100, 100, 1000, 18}, {100, 100, 18, 600}, {1082, 100, 18, 600},
       {100, 100, 52, 52}, {1048, 100, 52, 52}, {100, 648, 52, 52}, {1048, 648, 52, 52},
       {978, 110, 112, 112}},
      // Smaller than a corner: four full corners overlapping, side strips at least 1 pt high.
      {{0, 0, 30, 0}, false,
       {0, -18, 30, 18}, {0, 0, 30, 18}, {0, 0, 18, 1}, {12, 0, 18, 1},
       {0, 0, 52, 52}, {-22, 0, 52, 52}, {0, -52, 52, 52}, {-22, -52, 52, 52},
       {-84, 2, 112, 112}},
  };
  int seq = 0;
  for (const auto& c : cases) {
    controller->setGameRect(c.host);
    push(frame("wisp", ++seq, {{"observing", c.observing}}));
    auto& k = *controller;
    EXPECT_EQ(k.edgePanel(EdgeRole::top).frame(), c.top);
    EXPECT_EQ(k.edgePanel(EdgeRole::bottom).frame(), c.bottom);
    EXPECT_EQ(k.edgePanel(EdgeRole::left).frame(), c.left);
    EXPECT_EQ(k.edgePanel(EdgeRole::right).frame(), c.right);
    EXPECT_EQ(k.cornerPanel(CornerRole::bottomLeft).frame(), c.bottomLeft);
    EXPECT_EQ(k.cornerPanel(CornerRole::bottomRight).frame(), c.bottomRight);
    EXPECT_EQ(k.cornerPanel(CornerRole::topLeft).frame(), c.topLeft);
    EXPECT_EQ(k.cornerPanel(CornerRole::topRight).frame(), c.topRight);
    EXPECT_EQ(k.wispPanel().frame(), c.wisp);
    // Views fill their panels.
    EXPECT_EQ(k.edgeView(EdgeRole::left).bounds(), (Rect{0, 0, c.left.width, c.left.height}));
    EXPECT_EQ(k.cornerView(CornerRole::topRight).bounds(), (Rect{0, 0, 52, 52}));
    const double q = c.observing ? 8 : 0;
    EXPECT_EQ(k.wispView().absorptionOffset, (Point{49 + q, -49 - q}));
    // The hidden wisp waits shrunk toward the corner.
    EXPECT_EQ(k.wispView().layer()->model().transform, (anim::Transform{0.18, 0.18, 49 + q, -49 - q}));
  }
}

TEST_F(CompanionControllerTest, EdgeWavesShareOneEpochAcrossRelayouts) {
  auto wave = [&] { return controller->edgeView(EdgeRole::bottom).primaryCarrier()->animation("local-weather-wave"); };
  ASSERT_NE(wave(), nullptr);
  EXPECT_DOUBLE_EQ(wave()->beginTime, controller->animationEpoch());
  EXPECT_DOUBLE_EQ(wave()->duration, 41);
  EXPECT_TRUE(wave()->repeatsForever());
  scheduler.advance(17);
  controller->setGameRect({300, 300, 800, 500});
  EXPECT_DOUBLE_EQ(wave()->beginTime, controller->animationEpoch());
  auto echo = controller->edgeView(EdgeRole::right).echoCarrier()->animation("local-weather-wave");
  auto group = std::dynamic_pointer_cast<const anim::AnimationGroup>(echo);
  ASSERT_NE(group, nullptr);
  EXPECT_DOUBLE_EQ(group->animations[0]->beginTime, 36.2);
  EXPECT_DOUBLE_EQ(group->animations[0]->duration, 1.5);
}

TEST_F(CompanionControllerTest, HueAndArousalAreClampedForTheColours) {
  auto colours = [&](json extra) {
    static int seq = 100;
    push(frame("trim", ++seq, extra));
    scheduler.advance(1);
    auto& edge = controller->edgeView(EdgeRole::top);
    auto& corner = controller->cornerView(CornerRole::topLeft);
    auto& wisp = controller->wispView();
    return std::make_tuple(edge.primary()->model().colors, edge.route()->model().lineWidth,
                           edge.primary()->model().shadowRadius, corner.material()->model().colors,
                           controller->tunnelView(0).material()->model().colors, wisp.core()->model().shadowRadius,
                           wisp.core()->model().opacity, wisp.glow()->model().colors,
                           controller->transitView().material()->model().colors);
  };
  struct Case {
    json given, same;
  } cases[] = {
      {{{"hue", 540}}, {{"hue", 360}}},
      {{{"hue", -40}}, {{"hue", 0}}},
      {{{"arousal", 3}}, {{"arousal", 1}}},
      {{{"arousal", -2}}, {{"arousal", 0}}},
      {{{"hue", true}}, json::object()},  // not a number: the default 185
  };
  for (const auto& c : cases) EXPECT_EQ(colours(c.given), colours(c.same)) << c.given.dump();

  push(frame("trim", 200, {{"arousal", 2}}));
  scheduler.advance(1);
  EXPECT_DOUBLE_EQ(controller->wispView().core()->model().shadowRadius, 17);
  EXPECT_DOUBLE_EQ(controller->wispView().core()->model().opacity, 0.92);
  EXPECT_DOUBLE_EQ(controller->edgeView(EdgeRole::top).route()->model().lineWidth, 1.7);
  // Restyling is animated, not instant.
  push(frame("trim", 201, {{"hue", 10}}));
  auto fade = controller->edgeView(EdgeRole::top).primary()->animation("colors");
  ASSERT_NE(fade, nullptr);
  EXPECT_DOUBLE_EQ(fade->duration, 0.45);
  EXPECT_DOUBLE_EQ(controller->tunnelView(2).material()->animation("colors")->duration, 0.30);
}

}  // namespace
}  // namespace veilpane
