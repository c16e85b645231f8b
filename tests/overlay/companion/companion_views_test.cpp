// The wisp, transit, edge, corner and tunnel views as layer trees: their
// geometry, their presentation animations and their outlines.

#include <gtest/gtest.h>

#include "companion_fakes.h"
#include "core/companion/corner_view.h"
#include "core/companion/edge_view.h"
#include "core/companion/tunnel_view.h"
#include "core/companion/wisp_view.h"

namespace veilpane {
namespace {

using anim::Transform;
using testing::FakeClock;

TEST(WispViewTest, DismissedWispShrinksTowardItsAbsorptionPoint) {
  FakeClock clock;
  WispView wisp({0, 0, 112, 112}, clock);
  wisp.setPresented(false, false, clock.now(), 0.32);
  EXPECT_EQ(wisp.layer()->model().opacity, 0);
  EXPECT_EQ(wisp.layer()->model().transform, (Transform{0.18, 0.18, 49, -49}));
  wisp.absorptionOffset = {57, -57};
  wisp.setPresented(false, false, clock.now(), 0.32);
  EXPECT_EQ(wisp.layer()->model().transform, (Transform{0.18, 0.18, 57, -57}));

  // Animated presentation grows it back; the eyes open over the last 38 %.
  wisp.setPresented(true, true, 1010, 0.55);
  EXPECT_EQ(wisp.layer()->model().transform, Transform::identity());
  EXPECT_EQ(wisp.layer()->presented(1000).opacity, 0) << "holds the hidden state before it begins";
  EXPECT_EQ(wisp.layer()->presented(1000).transform, (Transform{0.18, 0.18, 57, -57}));
  auto face = wisp.face()->animation("face-presence");
  EXPECT_NEAR(face->beginTime, 1010 + 0.55 * 0.62, 1e-9);
  EXPECT_NEAR(face->duration, 0.55 * 0.38, 1e-9);
  // Dismissing closes the eyes within 0.14 s.
  wisp.setPresented(false, true, 1020, 0.55);
  EXPECT_NEAR(wisp.face()->animation("face-presence")->duration, 0.14, 1e-9);
  EXPECT_NEAR(wisp.face()->animation("face-presence")->beginTime, 1020, 1e-9);

  // Without animation only the model changes and running presence animations go.
  wisp.setPresented(true, false, 1030, 0.32);
  EXPECT_EQ(wisp.layer()->animation("surface-presence"), nullptr);
  EXPECT_EQ(wisp.face()->animation("face-presence"), nullptr);
  EXPECT_EQ(wisp.face()->model().opacity, 1);
}

TEST(WispViewTest, OrganicOutlinesLoopSeamlessly) {
  FakeClock clock;
  WispView wisp({0, 0, 112, 112}, clock);
  std::vector<anim::Path> outlines;
  for (int k = 0; k <= 8; ++k) outlines.push_back(WispView::organicPath({32, 32, 48, 48}, k * M_PI / 4));
  for (int i = 0; i < 8; ++i) {
    for (int j = i + 1; j < 8; ++j) EXPECT_GT(outlines[i].maxDistance(outlines[j]), 0.1) << i << " vs " << j;
  }
  EXPECT_LT(outlines[8].maxDistance(outlines[0]), 1e-9);
  // The morph runs through them with cubic interpolation and the body's shadow follows.
  auto morph = std::dynamic_pointer_cast<const anim::KeyframeAnimation>(wisp.core()->animation("liquid-morph"));
  ASSERT_NE(morph, nullptr);
  EXPECT_EQ(morph->calculationMode, anim::CalculationMode::Cubic);
  EXPECT_EQ(morph->values.size(), 9u);
  EXPECT_DOUBLE_EQ(morph->duration, 7.2);
  EXPECT_NE(wisp.core()->animation("liquid-shadow-morph"), nullptr);
  const auto shown = wisp.core()->presented(clock.now() + 1.3);
  EXPECT_EQ(shown.path, shown.shadowPath);
  // Eyes: 5.2 pt dots 17 pt apart, 2 pt above the centre.
  EXPECT_EQ(wisp.leftEye()->model().path, anim::Path().addEllipse({56 - 8.5 - 2.6, 58 - 2.6, 5.2, 5.2}));
}

TEST(WispViewTest, ColoursClampHueAndArousal) {
  FakeClock clock;
  WispView a({0, 0, 112, 112}, clock), b({0, 0, 112, 112}, clock);
  a.apply(540, 2, true);
  b.apply(360, 1, true);
  EXPECT_EQ(a.glow()->model().colors, b.glow()->model().colors);
  EXPECT_DOUBLE_EQ(a.core()->model().shadowRadius, 17);
  EXPECT_DOUBLE_EQ(a.core()->model().opacity, 0.92);
  EXPECT_EQ(a.face()->model().transform, Transform::translation(-1.6, 0.8));
  a.apply(-20, 0.5, false);
  b.apply(0, 0.5, false);
  EXPECT_EQ(a.glow()->model().colors, b.glow()->model().colors);
  EXPECT_EQ(a.face()->model().transform, Transform::identity());
  // Recolouring animates over 0.35 s.
  EXPECT_DOUBLE_EQ(a.core()->animation("fillColor")->duration, 0.35);
}

TEST(EdgeViewTest, LayoutGeometry) {
  struct Case {
    EdgeRole role;
    Rect bounds;
    Rect line;
    double depositLength;
    Point depositAt;
  } cases[] = {
      {EdgeRole::top, {0, 0, 100, 18}, {9, 1, 82, 16}, 56, {9, 9}},
      {EdgeRole::top, {0, 0, 1200, 18}, {9, 1, 1182, 16}, 150, {9, 9}},
      {EdgeRole::top, {0, 0, 10, 18}, {9, 1, 1, 16}, 56, {9, 9}},
      {EdgeRole::bottom, {0, 0, 500, 18}, {9, 1, 482, 16}, 77.12, {491, 9}},
      {EdgeRole::left, {0, 0, 18, 600}, {1, 9, 16, 582}, 93.12, {9, 9}},
      {EdgeRole::right, {0, 0, 18, 600}, {1, 9, 16, 582}, 93.12, {9, 591}},
  };
  for (const auto& c : cases) {
    EdgeView edge(c.role);
    edge.setFrame(c.bounds);
    edge.layout();
    EXPECT_EQ(EdgeView::lineRect(c.role, c.bounds), c.line);
    const Rect pb = edge.primaryCarrier()->model().bounds;
    const Rect eb = edge.echoCarrier()->model().bounds;
    if (edge.horizontal()) {
      EXPECT_NEAR(pb.width, c.depositLength, 1e-9);
      EXPECT_DOUBLE_EQ(pb.height, 6.5);
      EXPECT_NEAR(eb.width, 0.72 * c.depositLength, 1e-9);
      EXPECT_DOUBLE_EQ(eb.height, 4);
    } else {
      EXPECT_NEAR(pb.height, c.depositLength, 1e-9);
      EXPECT_DOUBLE_EQ(pb.width, 6.5);
    }
    EXPECT_EQ(edge.primaryCarrier()->model().position, c.depositAt);
    EXPECT_EQ(edge.echoCarrier()->model().position, c.depositAt);
  }
}

TEST(EdgeViewTest, WavesDriftWithinTheLineAndRestInvisible) {
  EdgeView edge(EdgeRole::top);
  edge.setFrame({0, 0, 1000, 18});
  edge.layout();
  const Rect line = EdgeView::lineRect(EdgeRole::top, edge.bounds());
  struct Case {
    double at, drift, endFraction;
  } cases[] = {{0.9, 0.3, 0.97}, {0.0, -0.1, 0.03}, {0.62, -0.30, 0.32}};
  for (const auto& c : cases) {
    edge.installWave(*edge.primaryCarrier(), *edge.primary(), *edge.primaryMask(), line, 9.4, c.at, c.drift, 1.7, 500,
                     1.0);
    auto carrier = edge.primaryCarrier();
    // At the end of the event, inside the first and a later cycle.
    for (double cycleStart : {500.0, 500.0 + 41 * 3}) {
      auto end = carrier->presented(cycleStart + 9.4 + 1.7);
      EXPECT_NEAR(end.position.x, line.minX() + line.width * c.endFraction, 1e-6);
      EXPECT_NEAR(end.opacity, 0, 1e-9);
      EXPECT_NEAR(carrier->presented(cycleStart + 9.4 + 0.27 * 1.7).opacity, 1, 1e-6) << "the peak at 27 %";
      EXPECT_NEAR(carrier->presented(cycleStart + 30).opacity, 0, 1e-9) << "invisible outside its event";
    }
  }
  // The deposit swells 2.2 pt into the game rectangle (down, for the top edge) at its peak.
  double lowest = 0, deepest = 0;
  for (int i = 0; i <= 4000; ++i) {
    auto t = edge.primary()->presented(500 + 9.4 + 1.7 * i / 4000.0).transform;
    lowest = std::min(lowest, t.ty);
    deepest = std::max(deepest, t.sy);
  }
  EXPECT_NEAR(lowest, -2.2, 1e-3);
  EXPECT_NEAR(deepest, 1.3, 1e-3);
}

TEST(EdgeViewTest, RevealAnimatesOnlyWhenAsked) {
  EdgeView edge(EdgeRole::left);
  edge.setFrame({0, 0, 18, 400});
  edge.layout();
  edge.setRevealed(true, false, 100, 0.2, 0.2);
  EXPECT_EQ(edge.reveal()->model().opacity, 1);
  EXPECT_EQ(edge.reveal()->model().transform, Transform::identity());
  EXPECT_EQ(edge.route()->model().opacity, 0);
  EXPECT_EQ(edge.reveal()->animation("surface-reveal"), nullptr);
  EXPECT_EQ(edge.route()->animation("transition-route"), nullptr);

  edge.setRevealed(false, true, 100, 0.2, 0.2);
  EXPECT_EQ(edge.reveal()->model().transform, Transform::scale(1, 0.001));
  auto flash = edge.route()->animation("transition-route");
  EXPECT_DOUBLE_EQ(flash->duration, 0.34) << "1.35 x 0.2 raised to 0.34";
  double brightest = 0;
  for (int i = 0; i <= 4000; ++i) brightest = std::max(brightest, edge.route()->presented(100 + 0.34 * i / 4000.0).opacity);
  EXPECT_NEAR(brightest, 0.2, 1e-3);
  EXPECT_EQ(edge.route()->presented(100.34).opacity, 0);
  // The strip shrinks toward its anchor: the bottom end for the left edge.
  EXPECT_EQ(edge.reveal()->model().anchorPoint, (Point{0.5, 0}));
  EXPECT_EQ(edge.reveal()->model().position, (Point{9, 0}));
}

TEST(CornerViewTest, OutlinesMirrorPerCornerAndPresentationAlwaysAnimates) {
  FakeClock clock;
  struct Case {
    CornerRole role;
    Point start;
    Point anchorAt;
  } cases[] = {
      {CornerRole::bottomLeft, {9, 0.8}, {0, 0}},
      {CornerRole::bottomRight, {43, 0.8}, {52, 0}},
      {CornerRole::topLeft, {9, 51.2}, {0, 52}},
      {CornerRole::topRight, {43, 51.2}, {52, 52}},
  };
  for (const auto& c : cases) {
    CornerView corner(c.role, clock);
    corner.setFrame({0, 0, 52, 52});
    corner.layout();
    const auto& path = corner.shape()->model().path;
    ASSERT_FALSE(path.empty());
    EXPECT_NEAR(path.elements()[0].pts[0].x, c.start.x, 1e-9);
    EXPECT_NEAR(path.elements()[0].pts[0].y, c.start.y, 1e-9);
    EXPECT_EQ(corner.reveal()->model().position, c.anchorAt);
    corner.setPresented(true, false, 2000, 0.46);
    auto presence = corner.reveal()->animation("corner-presence");
    ASSERT_NE(presence, nullptr) << "animated even when not asked";
    EXPECT_DOUBLE_EQ(presence->beginTime, 2000);
    EXPECT_EQ(corner.reveal()->presented(1999).opacity, 0);
  }
  // Breathing runs out of step: periods and start delays differ per corner.
  CornerView bl(CornerRole::bottomLeft, clock), tl(CornerRole::topLeft, clock);
  auto breath = [](CornerView& v) { return v.material()->animation("corner-reservoir-breath"); };
  EXPECT_DOUBLE_EQ(breath(bl)->duration, 12.7);
  EXPECT_DOUBLE_EQ(breath(tl)->duration, 17.1);
  EXPECT_NEAR(breath(tl)->beginTime - clock.now(), 5.1, 1e-9);
}

TEST(TunnelViewTest, ExtendsFromItsStartAndDrainsIntoItsFarEnd) {
  struct Case {
    bool horizontal, forward, drainToEnd;
    Point anchor;
  } cases[] = {
      {true, true, false, {0, 0.5}}, {true, true, true, {1, 0.5}},   {true, false, false, {1, 0.5}},
      {true, false, true, {0, 0.5}}, {false, true, false, {0.5, 0}}, {false, false, true, {0.5, 0}},
  };
  for (const auto& c : cases) {
    TunnelView tunnel({0, 0, 0, 0});
    tunnel.horizontal = c.horizontal;
    tunnel.forward = c.forward;
    tunnel.setFrame(c.horizontal ? Rect{0, 0, 200, 32} : Rect{0, 0, 32, 200});
    tunnel.layout();
    tunnel.setExtended(!c.drainToEnd, true, 10, 0.5, c.drainToEnd);
    EXPECT_EQ(tunnel.reveal()->model().anchorPoint, c.anchor);
  }
}

TEST(TunnelViewTest, OutlineIsPinchedInTheMiddleAndMorphsWhileExtending) {
  TunnelView tunnel({0, 0, 0, 0});
  tunnel.setFrame({0, 0, 200, 32});
  tunnel.layout();
  const auto path = tunnel.tunnelPath(0.18);
  const auto& e = path.elements();
  ASSERT_EQ(e.size(), 10u);
  EXPECT_NEAR(e[1].pts[2].y, 5.9328, 1e-3) << "full near the ends";
  EXPECT_NEAR(e[2].pts[2].y, 10.544, 1e-3) << "pinched at the middle";
  EXPECT_NEAR(e[5].pts[2].y, 25.8016, 1e-3);
  EXPECT_NEAR(e[6].pts[2].y, 21.264, 1e-3);
  EXPECT_EQ(tunnel.shape()->model().path, path);

  tunnel.setExtended(true, true, 10, 0.5, false);
  auto morph = std::dynamic_pointer_cast<const anim::KeyframeAnimation>(tunnel.shape()->animation("tunnel-morph"));
  ASSERT_NE(morph, nullptr);
  EXPECT_EQ(std::get<anim::Path>(morph->values[1]), tunnel.tunnelPath(0.78));
  EXPECT_EQ(tunnel.shape()->presented(10.5).path, path) << "the model outline after the morph";
  // A vertical tunnel swaps the axes.
  tunnel.horizontal = false;
  tunnel.setFrame({0, 0, 32, 200});
  EXPECT_NEAR(tunnel.tunnelPath(0.18).elements()[1].pts[2].x, 5.9328, 1e-3);
  // Resetting without animation drops both animations.
  tunnel.setExtended(false, false, 11, 0.3, false);
  EXPECT_EQ(tunnel.reveal()->animation("tunnel-extension"), nullptr);
  EXPECT_EQ(tunnel.shape()->animation("tunnel-morph"), nullptr);
  EXPECT_EQ(tunnel.reveal()->model().opacity, 0);
}

}  // namespace
}  // namespace veilpane
