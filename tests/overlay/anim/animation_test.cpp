// Animations as functions of time: timing curves, fill modes, repeats,
// keyframes (linear and cubic), groups.

#include <gtest/gtest.h>

#include <cmath>

#include "core/anim/animation.h"

namespace veilpane::anim {
namespace {

double number(const std::vector<Effect>& effects) {
  EXPECT_EQ(effects.size(), 1u);
  return effects.empty() ? NAN : std::get<double>(effects.back().value);
}

TEST(TimingFunctionTest, EaseInEaseOutIsTheStandardCurve) {
  struct Case {
    double x, y;
  } cases[] = {{0, 0}, {0.1, 0.0197225}, {0.25, 0.1291619}, {0.5, 0.5}, {0.75, 0.8708381}, {0.9, 0.9802775}, {1, 1}};
  for (const auto& c : cases) EXPECT_NEAR(TimingFunction::easeInEaseOut()(c.x), c.y, 1e-6) << c.x;
  EXPECT_NEAR(TimingFunction::standard()(0.5), 0.8024034, 1e-6);
  EXPECT_DOUBLE_EQ(TimingFunction::easeInEaseOut()(-1), 0);
  EXPECT_DOUBLE_EQ(TimingFunction::easeInEaseOut()(2), 1);
}

TEST(AnimationTest, FillModesDecideWhatHoldsOutsideTheActiveTime) {
  struct Case {
    const char* what;
    FillMode fill;
    double time;
    std::optional<double> value;
  } cases[] = {
      {"before, fill both", FillMode::Both, 9, 0.2},
      {"before, backwards", FillMode::Backwards, 9, 0.2},
      {"before, forwards", FillMode::Forwards, 9, std::nullopt},
      {"before, removed", FillMode::Removed, 9, std::nullopt},
      {"start", FillMode::Removed, 10, 0.2},
      {"middle", FillMode::Removed, 11, 0.5},
      {"after, fill both", FillMode::Both, 13, 0.8},
      {"after, forwards", FillMode::Forwards, 13, 0.8},
      {"after, backwards", FillMode::Backwards, 13, std::nullopt},
      {"at the end, removed", FillMode::Removed, 12, std::nullopt},
  };
  for (const auto& c : cases) {
    BasicAnimation a("opacity", 0.2, 0.8);
    a.beginTime = 10;
    a.duration = 2;
    a.fillMode = c.fill;
    std::vector<Effect> out;
    a.evaluate(c.time, out);
    if (c.value) {
      EXPECT_NEAR(number(out), *c.value, 1e-12) << c.what;
    } else {
      EXPECT_TRUE(out.empty()) << c.what;
    }
  }
}

TEST(AnimationTest, RepeatsRestartEachIterationAndForeverNeverEnds) {
  BasicAnimation a("opacity", 0.0, 1.0);
  a.beginTime = 5;
  a.duration = 2;
  a.repeatCount = 2.5;
  a.fillMode = FillMode::Forwards;
  std::vector<Effect> out;
  a.evaluate(5.5, out);
  EXPECT_NEAR(number(out), 0.25, 1e-12);
  out.clear();
  a.evaluate(7.5, out);
  EXPECT_NEAR(number(out), 0.25, 1e-12);
  out.clear();
  // A fractional count ends part-way through the last iteration, and holds there.
  a.evaluate(100, out);
  EXPECT_NEAR(number(out), 0.5, 1e-12);
  EXPECT_DOUBLE_EQ(a.endTime(), 10);

  a.repeatCount = INFINITY;
  EXPECT_TRUE(a.repeatsForever());
  out.clear();
  a.evaluate(5 + 2 * 1000 + 1.5, out);
  EXPECT_NEAR(number(out), 0.75, 1e-9);
}

TEST(AnimationTest, ZeroDurationIsAQuarterSecondOnALayerAndTheGroupsInsideOne) {
  BasicAnimation a("opacity", 0.0, 1.0);
  EXPECT_DOUBLE_EQ(a.iterationDuration(), 0.25);
  EXPECT_DOUBLE_EQ(a.iterationDuration(3), 3);
}

TEST(KeyframeAnimationTest, LinearKeyframesFollowTheirKeyTimes) {
  KeyframeAnimation k("opacity", {0.0, 1.0, 0.88, 0.0}, {0, 0.18, 0.5, 1});
  struct Case {
    double progress, value;
  } cases[] = {{0, 0}, {0.09, 0.5}, {0.18, 1}, {0.34, 0.94}, {0.5, 0.88}, {0.75, 0.44}, {1, 0}, {1.5, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_NEAR(std::get<double>(k.valueAt(c.progress)), c.value, 1e-12) << c.progress;
  // Without key times the values are spread evenly.
  KeyframeAnimation even("opacity", {0.0, 1.0, 0.0});
  EXPECT_NEAR(std::get<double>(even.valueAt(0.25)), 0.5, 1e-12);
  EXPECT_NEAR(std::get<double>(even.valueAt(0.75)), 0.5, 1e-12);
}

TEST(KeyframeAnimationTest, CubicKeyframesPassThroughEveryValueAndCurveBetween) {
  KeyframeAnimation k("opacity", {0.0, 1.0, 0.0, 1.0, 0.0}, {0, 0.25, 0.5, 0.75, 1});
  k.calculationMode = CalculationMode::Cubic;
  struct Case {
    double time, value;
  } cases[] = {{0, 0}, {0.25, 1}, {0.5, 0}, {0.75, 1}, {1, 0}};
  for (const auto& c : cases) EXPECT_NEAR(std::get<double>(k.valueAt(c.time)), c.value, 1e-12) << c.time;
  // Between keyframes the curve bends away from the straight line (0.75 here).
  EXPECT_NEAR(std::get<double>(k.valueAt(0.3125)), 0.84375, 1e-12);
  // The curve is smooth through a keyframe: equal slopes on both sides.
  double h = 1e-5;
  double left = (std::get<double>(k.valueAt(0.5)) - std::get<double>(k.valueAt(0.5 - h))) / h;
  double right = (std::get<double>(k.valueAt(0.5 + h)) - std::get<double>(k.valueAt(0.5))) / h;
  EXPECT_NEAR(left, right, 1e-2);
}

TEST(KeyframeAnimationTest, CubicPathsMovePointByPoint) {
  auto square = [](double s) { return Path().moveTo({0, 0}).lineTo({s, 0}).lineTo({s, s}).close(); };
  KeyframeAnimation k("path", {square(0), square(10), square(20), square(30)});
  k.calculationMode = CalculationMode::Cubic;
  // Evenly spaced keyframes on a straight line: cubic equals linear.
  auto mid = std::get<Path>(k.valueAt(0.5));
  EXPECT_LT(mid.maxDistance(square(15)), 1e-9);
  // A path of another shape cannot be mixed: the nearer keyframe wins.
  KeyframeAnimation odd("path", {square(0), Path().moveTo({1, 1})});
  EXPECT_EQ(std::get<Path>(odd.valueAt(0.4)), square(0));
  EXPECT_EQ(std::get<Path>(odd.valueAt(0.6)), Path().moveTo({1, 1}));
}

TEST(AnimationGroupTest, RepeatingGroupHoldsChildValuesOutsideTheirWindow) {
  // A 41-s cycle with one event from 9.4 s to 11.1 s, as the edge waves use.
  auto child = std::make_shared<KeyframeAnimation>("opacity", std::vector<Value>{0.0, 1.0, 0.0},
                                                   std::vector<double>{0, 0.5, 1});
  child->beginTime = 9.4;
  child->duration = 1.7;
  child->fillMode = FillMode::Both;
  child->removedOnCompletion = false;
  AnimationGroup group({child});
  group.beginTime = 100;
  group.duration = 41;
  group.repeatCount = INFINITY;
  group.removedOnCompletion = false;

  struct Case {
    double time, value;
  } cases[] = {
      {100, 0}, {109.4, 0}, {110.25, 1}, {111.1, 0}, {130, 0}, {141 + 10.25, 1}, {100 + 41 * 7 + 10.25, 1},
  };
  for (const auto& c : cases) {
    std::vector<Effect> out;
    group.evaluate(c.time, out);
    EXPECT_NEAR(number(out), c.value, 1e-9) << c.time;
  }
  std::vector<Effect> out;
  group.evaluate(99, out);
  EXPECT_TRUE(out.empty()) << "a group without fill does nothing before it begins";
}

TEST(AnimationGroupTest, GroupTimingEasesItsChildrenAndLendsThemItsDuration) {
  auto opacity = std::make_shared<BasicAnimation>("opacity", 0.0, 1.0);
  auto scale = std::make_shared<BasicAnimation>("transform", Transform::scale(0.1, 0.1), Transform::identity());
  AnimationGroup group({opacity, scale});
  group.beginTime = 0;
  group.duration = 2;
  group.timingFunction = TimingFunction::easeInEaseOut();
  std::vector<Effect> out;
  group.evaluate(0.5, out);
  ASSERT_EQ(out.size(), 2u);
  double eased = TimingFunction::easeInEaseOut()(0.25);
  EXPECT_NEAR(std::get<double>(out[0].value), eased, 1e-9);
  EXPECT_NEAR(std::get<Transform>(out[1].value).sx, 0.1 + 0.9 * eased, 1e-9);
  EXPECT_EQ(out[1].path.property, Property::Transform);
}

TEST(AnimationTest, UnknownKeyPathsSetNothing) {
  BasicAnimation a("cornerRadius", 0.0, 1.0);
  std::vector<Effect> out;
  a.evaluate(0.1, out);
  EXPECT_TRUE(out.empty());
}

TEST(AnimationTest, StillnessSaysWhenTheValuesCanChangeNext) {
  // A transition: 1 s from t = 10, no fill.
  auto fade = std::make_shared<BasicAnimation>("opacity", 0.0, 1.0);
  fade->beginTime = 10;
  fade->duration = 1;
  // A 41-s cycle from t = 100 with one event from 9.4 s to 11.1 s, as the edge waves use.
  auto event = std::make_shared<KeyframeAnimation>("opacity", std::vector<Value>{0.0, 1.0, 0.0},
                                                   std::vector<double>{0, 0.5, 1});
  event->beginTime = 9.4;
  event->duration = 1.7;
  event->fillMode = FillMode::Both;
  auto wave = std::make_shared<AnimationGroup>(std::vector<std::shared_ptr<Animation>>{event});
  wave->beginTime = 100;
  wave->duration = 41;
  wave->repeatCount = INFINITY;
  // A blink: still but for a stretch of each 8.4-s iteration; a breath that moves all along.
  auto blink = std::make_shared<KeyframeAnimation>("transform.scale.y", std::vector<Value>{1.0, 1.0, 0.08, 1.0, 1.0},
                                                   std::vector<double>{0, 0.91, 0.925, 0.94, 1});
  blink->duration = 8.4;
  blink->repeatCount = INFINITY;
  auto breath = std::make_shared<KeyframeAnimation>("transform.scale", std::vector<Value>{0.985, 1.04, 0.985});
  breath->duration = 6.6;
  breath->repeatCount = INFINITY;
  breath->timingFunction = TimingFunction::easeInEaseOut();

  struct Case {
    const char* what;
    const Animation& animation;
    double time;
    double stillUntil;
    bool bursting;
  } cases[] = {
      {"transition not begun", *fade, 9, 10, false},
      {"transition running", *fade, 10.5, 10.5, false},
      {"transition over", *fade, 11, INFINITY, false},
      {"cycle not begun", *wave, 50, 100, false},
      {"cycle before its event", *wave, 105, 109.4, false},
      {"cycle in its event", *wave, 110, 110, true},
      {"cycle after its event: until the next iteration", *wave, 120, 141, false},
      {"a later cycle before its event", *wave, 100 + 41 * 3 + 2, 100 + 41 * 3 + 9.4, false},
      {"blink while the eyes close", *blink, 8.4 * 0.92, 8.4 * 0.92, true},
      {"blink between blinks (keyframes are not looked into)", *blink, 1, 1, false},
      {"breath, all along", *breath, 2, 2, false},
  };
  for (const auto& c : cases) {
    if (std::isinf(c.stillUntil)) EXPECT_EQ(c.animation.stillUntil(c.time), c.stillUntil) << c.what;
    else EXPECT_NEAR(c.animation.stillUntil(c.time), c.stillUntil, 1e-9) << c.what;
    EXPECT_EQ(c.animation.bursting(c.time), c.bursting) << c.what;
  }
}

}  // namespace
}  // namespace veilpane::anim
