// Following the game rectangle: in place or relocation, the route and its
// tunnels, the relocation's timeline, requests that arrive meanwhile,
// cancellation, and completions that outlive the controller.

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
using C = CompanionSurfaceController;

OverlayTargetDescriptor target(const char* id, const char* kind = "window") {
  OverlayTargetDescriptor t;
  t.id = id;
  t.kind = kind;
  return t;
}

class RelocationTest : public ::testing::Test {
 protected:
  RelocationTest() : scheduler(clock) { makeController({100, 100, 1000, 600}); }

  void makeController(const Rect& rect) {
    controller = std::make_unique<C>(rect, panels, clock, scheduler);
    controller->setHostVisible(true);
    controller->cancelTransition();
    controller->updateVisibility();
  }
  void showTrim() {
    json f = {{"v", 1}, {"surface", "trim"}, {"seq", ++seq}};
    controller->apply(&f);
    scheduler.advance(2);
    ASSERT_FALSE(controller->transitioning());
  }
  int visibleTunnels() {
    int n = 0;
    for (int i = 0; i < 4; ++i) n += controller->tunnelPanel(i).isVisible();
    return n;
  }

  FakeClock clock;
  FakeScheduler scheduler;
  FakePanelFactory panels;
  std::unique_ptr<C> controller;
  int seq = 0;
};

TEST(RelocationGeometryTest, SmallMovesAreAppliedInPlace) {
  struct Case {
    const char* what;
    Rect from, to;
    bool small;
  } cases[] = {
      {"30 pt without resizing", {0, 0, 1000, 600}, {30, 0, 1000, 600}, true},
      {"40 pt: overlap above 0.82", {0, 0, 1000, 600}, {40, 0, 1000, 600}, true},
      {"300 pt", {0, 0, 1000, 600}, {300, 0, 1000, 600}, false},
      {"widened 100 to 125 around its centre", {0, 0, 100, 100}, {-12.5, 0, 125, 100}, true},
      {"widened 100 to 150", {0, 0, 100, 100}, {-25, 0, 150, 100}, false},
      {"apart", {0, 0, 100, 100}, {500, 500, 100, 100}, false},
      {"empty rectangles", {0, 0, 0, 0}, {100, 0, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(C::isSmallMove(c.from, c.to), c.small) << c.what;
  EXPECT_TRUE(C::rectApproximatelyEqual({0, 0, 100, 100}, {0.7, -0.7, 100.7, 99.3}));
  EXPECT_FALSE(C::rectApproximatelyEqual({0, 0, 100, 100}, {0.75, 0, 100, 100}));
}

TEST(RelocationGeometryTest, BoundaryFunctions) {
  const Rect r{0, 0, 400, 300};
  EXPECT_EQ(C::pointOnBoundary(r, {1200, 750}), (Point{400, 270}));
  EXPECT_EQ(C::pointOnBoundary(r, {200, 150}), (Point{400, 150})) << "the centre itself";
  EXPECT_EQ(C::pointOnBoundary(r, {200, -1000}), (Point{200, 0}));
  struct NormalCase {
    Point at, normal;
  } normals[] = {{{0, 150}, {-1, 0}}, {{400, 150}, {1, 0}}, {{200, 0}, {0, -1}}, {{200, 300}, {0, 1}}, {{0, 0}, {-1, 0}}};
  for (const auto& n : normals) EXPECT_EQ(C::boundaryNormal(r, n.at), n.normal) << n.at.x << "," << n.at.y;
  // Clockwise on screen from the bottom-right corner: bottom, left, top, right.
  struct PerimeterCase {
    Point at;
    double coordinate;
  } perimeter[] = {{{400, 0}, 0}, {{300, 0}, 100}, {{0, 0}, 400}, {{0, 100}, 500}, {{100, 300}, 800},
                   {{400, 300}, 1100}, {{400, 100}, 1300}};
  for (const auto& p : perimeter) EXPECT_DOUBLE_EQ(C::perimeterCoordinate(p.at, r), p.coordinate);
  auto [outer, inner] = C::nestedEndpoints({0, 0, 1000, 600}, {100, 100, 200, 200});
  EXPECT_EQ(outer, (Point{0, 200}));
  EXPECT_EQ(inner, (Point{100, 200}));
  auto [top, innerTop] = C::nestedEndpoints({0, 0, 1000, 600}, {400, 390, 200, 200});
  EXPECT_EQ(top, (Point{500, 600}));
  EXPECT_EQ(innerTop, (Point{500, 590}));
}

TEST(RelocationGeometryTest, EndpointsAndRouteShapes) {
  struct Case {
    const char* what;
    Rect source, destination;
    Point departure, arrival;
    std::vector<Point> route;
  } cases[] = {
      {"apart: out along the normals, one elbow", {0, 0, 400, 300}, {1000, 600, 400, 300}, {400, 270}, {1000, 630},
       {{400, 270}, {926, 270}, {926, 630}, {1000, 630}}},
      {"apart, side by side: straight across", {0, 0, 400, 300}, {600, 0, 400, 300}, {400, 150}, {600, 150},
       {{400, 150}, {600, 150}}},
      {"apart, offset short of the elbow threshold", {0, 0, 100, 100}, {0, 300, 100, 100}, {50, 100}, {50, 300},
       {{50, 100}, {50, 300}}},
      {"overlapping: the crossing nearest the old bottom-right corner", {0, 0, 400, 300}, {200, 100, 400, 300},
       {400, 100}, {400, 100}, {{400, 100}}},
      {"nested: out through the nearest side", {0, 0, 1000, 600}, {100, 100, 200, 200}, {0, 200}, {100, 200},
       {{0, 200}, {100, 200}}},
      {"nested the other way", {100, 100, 200, 200}, {0, 0, 1000, 600}, {100, 200}, {0, 200},
       {{100, 200}, {0, 200}}},
      {"the same rectangle: both ends on the left side's midpoint", {0, 0, 400, 300}, {0, 0, 400, 300}, {0, 150},
       {0, 150}, {{0, 150}}},
  };
  for (const auto& c : cases) {
    auto [departure, arrival] = C::relocationEndpoints(c.source, c.destination);
    EXPECT_EQ(departure, c.departure) << c.what;
    EXPECT_EQ(arrival, c.arrival) << c.what;
    auto route = C::relocationRoute(departure, arrival, c.source, c.destination);
    EXPECT_EQ(route, c.route) << c.what;
    for (size_t i = 1; i < route.size(); ++i) {
      EXPECT_TRUE(route[i].x == route[i - 1].x || route[i].y == route[i - 1].y) << c.what << ": axis-aligned";
    }
  }
}

TEST_F(RelocationTest, DecisionsInPlaceOrRelocation) {
  struct Case {
    const char* what;
    const char* surface;
    bool transitioning;
    Rect to;
    bool relocates;
    Rect hostAfter;
  } cases[] = {
      {"within 0.75 pt: ignored", "trim", false, {100.5, 100.5, 1000.5, 600}, false, {100, 100, 1000, 600}},
      {"small move: in place", "trim", false, {130, 100, 1000, 600}, false, {130, 100, 1000, 600}},
      {"large move of the trim: relocation", "trim", false, {400, 100, 1000, 600}, true, {100, 100, 1000, 600}},
      {"large move of the wisp: in place", "wisp", false, {400, 100, 1000, 600}, false, {400, 100, 1000, 600}},
      {"large move while hidden: in place", "hidden", false, {400, 100, 1000, 600}, false, {400, 100, 1000, 600}},
      {"large move mid-transition: in place", "trim", true, {400, 100, 1000, 600}, false, {400, 100, 1000, 600}},
  };
  for (const auto& c : cases) {
    makeController({100, 100, 1000, 600});
    json f = {{"v", 1}, {"surface", c.surface}, {"seq", ++seq}};
    controller->apply(&f);
    if (!c.transitioning) scheduler.advance(2);
    ASSERT_EQ(controller->transitioning(), c.transitioning && std::string(c.surface) != "hidden") << c.what;
    controller->setGameRect(c.to);
    EXPECT_EQ(controller->relocating(), c.relocates) << c.what;
    EXPECT_EQ(controller->hostRect(), c.hostAfter) << c.what;
    scheduler.advance(5);
  }
}

TEST_F(RelocationTest, TargetsRelocateOnlyWhenTheTargetChanges) {
  showTrim();
  controller->setTarget({100, 100, 1000, 600}, target("a"));
  ASSERT_FALSE(controller->relocating()) << "the first target is adopted in place";
  controller->setTarget({1500, 900, 400, 300}, target("a"));
  EXPECT_FALSE(controller->relocating()) << "the same target never relocates";
  EXPECT_EQ(controller->hostRect(), (Rect{1500, 900, 400, 300}));

  // Another target relocates even for an identical rectangle: a single-point route.
  controller->setTarget({1500, 900, 400, 300}, target("b", "monitor"));
  EXPECT_TRUE(controller->relocating());
  EXPECT_EQ(visibleTunnels(), 0);
  const auto& delays = scheduler.delays();
  EXPECT_NEAR(delays[delays.size() - 2], 0.62, 1e-9) << "reveal after 0.62 s";
  EXPECT_NEAR(delays.back(), 0.595, 1e-9) << "switch-over at T - 0.025";
  scheduler.advance(0.62 + 1.52 + 0.01);
  EXPECT_FALSE(controller->relocating());
  EXPECT_EQ(controller->currentTarget()->id, "b");
}

TEST_F(RelocationTest, TimelineOfARelocationBetweenDistantRectangles) {
  makeController({0, 0, 400, 300});
  showTrim();
  const double start = clock.now();
  controller->setGameRect({1000, 600, 400, 300});
  ASSERT_TRUE(controller->relocating());
  const double T = 0.08 + (1.28 * 526 / 960 + 0.06 - 0.07) + (1.28 * 360 / 960 + 0.06 - 0.07) + 0.09 + 0.08;

  // Tunnels along the route: 32 pt wide, lengthened by 16 pt at every joint.
  EXPECT_EQ(visibleTunnels(), 3);
  EXPECT_EQ(controller->tunnelPanel(0).frame(), (Rect{400, 254, 542, 32}));
  EXPECT_EQ(controller->tunnelPanel(1).frame(), (Rect{910, 254, 32, 392}));
  EXPECT_EQ(controller->tunnelPanel(2).frame(), (Rect{910, 614, 90, 32}));
  EXPECT_FALSE(controller->tunnelView(1).horizontal);
  EXPECT_TRUE(controller->tunnelView(1).forward);
  auto extension = [&](int i) { return controller->tunnelView(i).reveal()->animation("tunnel-extension"); };
  EXPECT_NEAR(extension(0)->beginTime - start, 0.08, 1e-9) << "the lead";
  EXPECT_NEAR(extension(1)->beginTime - start, 0.08 + (1.28 * 526 / 960 + 0.06 - 0.07), 1e-9);
  EXPECT_NEAR(extension(2)->duration, 0.16, 1e-9);
  // The blobs: departure now, arrival at T.
  EXPECT_TRUE(controller->transitPanel().isVisible());
  EXPECT_TRUE(controller->arrivalPanel().isVisible());
  EXPECT_EQ(controller->arrivalPanel().frame(), (Rect{1000 - 22, 630 - 22, 44, 44}));
  EXPECT_NEAR(controller->arrivalView().material()->animation("mass-transfer")->beginTime - start, T, 1e-9);
  // The old trim retracts, the farthest parts first.
  auto retract = [&](EdgeRole r) { return controller->edgeView(r).reveal()->animation("surface-reveal"); };
  EXPECT_LT(retract(EdgeRole::left)->beginTime, retract(EdgeRole::right)->beginTime);
  EXPECT_DOUBLE_EQ(retract(EdgeRole::right)->duration, 0.44);
  EXPECT_EQ(controller->edgeView(EdgeRole::bottom).activeRevealAnchor, (Point{1, 0.5})) << "toward the departure";

  scheduler.advance(T - 0.025 - 0.01);
  EXPECT_EQ(controller->hostRect(), (Rect{0, 0, 400, 300}));
  scheduler.advance(0.02);
  EXPECT_EQ(controller->hostRect(), (Rect{1000, 600, 400, 300})) << "switch-over";
  EXPECT_FALSE(controller->edgePanel(EdgeRole::top).isVisible());
  scheduler.advance(0.02);
  EXPECT_TRUE(controller->edgePanel(EdgeRole::top).isVisible()) << "the reveal starts at T";
  // The edge under the arrival point (left of the new rectangle) grows at once from the point.
  EXPECT_NEAR(retract(EdgeRole::left)->beginTime - start, T + 0.02, 1e-9);
  EXPECT_NEAR(controller->edgeView(EdgeRole::left).activeRevealAnchor.y, 30.0 / 300, 1e-9);
  EXPECT_GT(retract(EdgeRole::right)->beginTime - start, T + 0.5);
  scheduler.advance(0.05);
  EXPECT_NE(controller->tunnelView(0).reveal()->animation("tunnel-extension"), nullptr) << "draining";
  scheduler.advance(0.81);
  EXPECT_FALSE(controller->transitPanel().isVisible()) << "hidden at T + 0.86";
  EXPECT_EQ(visibleTunnels(), 0);
  EXPECT_TRUE(controller->relocating());
  scheduler.advance(0.7);
  EXPECT_FALSE(controller->relocating()) << "finished at T + 1.52";
  EXPECT_EQ(controller->edgePanel(EdgeRole::right).frame(), (Rect{1382, 600, 18, 300}));
}

TEST_F(RelocationTest, TunnelGeometryAlongTheRoute) {
  struct Leg {
    Rect frame;
    bool horizontal, forward;
  };
  struct Case {
    const char* what;
    Rect from, to;
    std::vector<Leg> legs;
  } cases[] = {
      {"up and to the right", {0, 0, 400, 300}, {1000, 600, 400, 300},
       {{{400, 254, 542, 32}, true, true}, {{910, 254, 32, 392}, false, true}, {{910, 614, 90, 32}, true, true}}},
      {"down and to the left", {1000, 600, 400, 300}, {0, 0, 400, 300},
       {{{458, 614, 542, 32}, true, false}, {{458, 254, 32, 392}, false, false}, {{400, 254, 90, 32}, true, false}}},
      {"straight across", {0, 0, 400, 300}, {600, 0, 400, 300}, {{{400, 134, 200, 32}, true, true}}},
  };
  for (const auto& c : cases) {
    makeController(c.from);
    showTrim();
    controller->setGameRect(c.to);
    ASSERT_TRUE(controller->relocating()) << c.what;
    ASSERT_EQ(visibleTunnels(), static_cast<int>(c.legs.size())) << c.what;
    for (size_t i = 0; i < c.legs.size(); ++i) {
      EXPECT_EQ(controller->tunnelPanel(i).frame(), c.legs[i].frame) << c.what << " leg " << i;
      EXPECT_EQ(controller->tunnelView(i).bounds(), (Rect{0, 0, c.legs[i].frame.width, c.legs[i].frame.height}));
      EXPECT_EQ(controller->tunnelView(i).horizontal, c.legs[i].horizontal) << c.what << " leg " << i;
      EXPECT_EQ(controller->tunnelView(i).forward, c.legs[i].forward) << c.what << " leg " << i;
    }
    scheduler.advance(5);
  }
}

TEST_F(RelocationTest, OverlappingWindowsMaskTheOldTrimUntilTheSwitchOver) {
  makeController({0, 0, 400, 300});
  showTrim();
  controller->setTarget({0, 0, 400, 300}, target("a"));
  controller->setTarget({200, 100, 400, 300}, target("b"));
  ASSERT_TRUE(controller->relocating());
  EXPECT_EQ(visibleTunnels(), 0);
  EXPECT_NE(controller->edgeView(EdgeRole::right).layer()->mask(), nullptr);
  EXPECT_NE(controller->edgeView(EdgeRole::top).layer()->mask(), nullptr);
  EXPECT_EQ(controller->edgeView(EdgeRole::left).layer()->mask(), nullptr) << "the new window does not cover it";
  EXPECT_EQ(controller->transitPanel().frame(), (Rect{400 - 22, 100 - 22, 44, 44}));
  scheduler.advance(0.6);
  EXPECT_EQ(controller->edgeView(EdgeRole::right).layer()->mask(), nullptr);
  scheduler.advance(3);
  // A monitor target never masks.
  controller->setTarget({600, 200, 400, 300}, target("c", "monitor"));
  ASSERT_TRUE(controller->relocating());
  EXPECT_EQ(controller->edgeView(EdgeRole::right).layer()->mask(), nullptr);
}

TEST_F(RelocationTest, RequestsDuringARelocationAreReplayedAtItsEnd) {
  struct Case {
    const char* what;
    bool asTarget;
  } cases[] = {{"setGameRect", false}, {"setTarget", true}};
  for (const auto& c : cases) {
    makeController({0, 0, 400, 300});
    showTrim();
    controller->setTarget({0, 0, 400, 300}, target("a"));
    controller->setGameRect({1000, 600, 400, 300});
    ASSERT_TRUE(controller->relocating());
    scheduler.advance(0.3);
    if (c.asTarget) {
      controller->setTarget({1010, 0, 400, 300}, target("x"));
      controller->setTarget({1020, 0, 400, 300}, target("z"));
    } else {
      controller->setGameRect({1010, 0, 400, 300});
      controller->setGameRect({1020, 0, 400, 300});
    }
    EXPECT_EQ(controller->pendingRect(), (Rect{1020, 0, 400, 300})) << c.what << ": only the last counts";
    EXPECT_EQ(controller->hostRect(), (Rect{0, 0, 400, 300})) << c.what;
    scheduler.advance(3.5);
    // The replayed request is itself a large move: a second relocation ran.
    scheduler.advance(5);
    EXPECT_FALSE(controller->relocating()) << c.what;
    EXPECT_EQ(controller->hostRect(), (Rect{1020, 0, 400, 300})) << c.what;
    EXPECT_EQ(controller->currentTarget()->id, c.asTarget ? "z" : "a") << c.what;
  }
}

TEST_F(RelocationTest, TheNewestRectangleWinsEvenWhenTheGameMovesBack) {
  showTrim();
  const Rect home{100, 100, 1000, 600};
  controller->setGameRect({1500, 100, 1000, 600});
  ASSERT_TRUE(controller->relocating());
  controller->setGameRect(home);  // back where it started, still inside 0.75 pt of hostRect
  EXPECT_EQ(controller->pendingRect(), home);
  scheduler.advance(10);
  EXPECT_FALSE(controller->relocating());
  EXPECT_EQ(controller->hostRect(), home);
}

TEST_F(RelocationTest, CancellingMidFlightSettlesAtTheDestinationAndSilencesTheRest) {
  showTrim();
  controller->setTarget({100, 100, 1000, 600}, target("a"));
  controller->setTarget({1500, 900, 400, 300}, target("b"));
  scheduler.advance(0.2);
  controller->cancelTransition();
  EXPECT_FALSE(controller->relocating());
  EXPECT_EQ(controller->hostRect(), (Rect{1500, 900, 400, 300}));
  EXPECT_EQ(controller->currentTarget()->id, "b");
  EXPECT_FALSE(controller->transitPanel().isVisible());
  EXPECT_EQ(visibleTunnels(), 0);
  controller->updateVisibility();
  const long calls = panels.log->calls;
  scheduler.advance(5);
  EXPECT_EQ(panels.log->calls, calls) << "every later step of the relocation was void";

  // With a request pending, cancelling settles at the request.
  controller->setGameRect({100, 100, 1000, 600});
  ASSERT_TRUE(controller->relocating());
  controller->setGameRect({50, 50, 500, 500});
  controller->cancelTransition();
  EXPECT_EQ(controller->hostRect(), (Rect{50, 50, 500, 500}));
}

TEST_F(RelocationTest, SameSurfaceFrameDuringARelocationKeepsTheStagedReveal) {
  showTrim();
  controller->setGameRect({1500, 100, 1000, 600});
  scheduler.advance(0.1);
  auto retraction = controller->edgeView(EdgeRole::top).reveal()->animation("surface-reveal");
  ASSERT_NE(retraction, nullptr);
  json f = {{"v", 1}, {"surface", "trim"}, {"seq", ++seq}, {"hue", 90}};
  controller->apply(&f);
  EXPECT_EQ(controller->edgeView(EdgeRole::top).reveal()->animation("surface-reveal"), retraction);
  EXPECT_TRUE(controller->relocating());
  EXPECT_TRUE(controller->transitPanel().isVisible());
}

TEST_F(RelocationTest, CompletionsOfADestroyedControllerDoNothing) {
  showTrim();
  controller->setGameRect({1500, 100, 1000, 600});
  ASSERT_GT(scheduler.pending(), 0u);
  controller.reset();
  const long calls = panels.log->calls;
  scheduler.advance(10);
  EXPECT_EQ(panels.log->calls, calls);
  EXPECT_EQ(scheduler.pending(), 0u);
}

}  // namespace
}  // namespace veilpane
