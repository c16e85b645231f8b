// Layers: model versus presented values, keyed animations, removal on
// completion, implicit transactions, and how much a tree still moves.

#include <gtest/gtest.h>

#include "core/anim/layer.h"
#include "core/anim/transaction.h"

namespace veilpane::anim {
namespace {

std::shared_ptr<BasicAnimation> fade(double from, double to, double begin, double duration, FillMode fill) {
  return timed(std::make_shared<BasicAnimation>("opacity", from, to),
               {.beginTime = begin, .duration = duration, .fillMode = fill});
}

TEST(LayerTest, PresentedValuesComeFromAnimationsAndTheModelStaysPut) {
  auto layer = Layer::plain();
  layer->setOpacity(1);
  // A staged reveal: the model already says shown, the animation starts later
  // and holds its first value until then.
  layer->addAnimation("surface-presence", fade(0, 1, 10, 0.5, FillMode::Both));
  EXPECT_DOUBLE_EQ(layer->model().opacity, 1);
  EXPECT_DOUBLE_EQ(layer->presented(5).opacity, 0);
  EXPECT_DOUBLE_EQ(layer->presented(10.25).opacity, 0.5);
  // Removed on completion: from the end on the model shows, even with fill both.
  EXPECT_DOUBLE_EQ(layer->presented(10.5).opacity, 1);
  EXPECT_EQ(layer->animationKeys().size(), 1u);
  layer->pruneFinished(10.4);
  EXPECT_EQ(layer->animationKeys().size(), 1u);
  layer->pruneFinished(10.5);
  EXPECT_TRUE(layer->animationKeys().empty());
}

TEST(LayerTest, ALaterAnimationUnderTheSameKeyReplacesTheEarlier) {
  auto layer = Layer::plain();
  layer->addAnimation("a", fade(0, 1, 0, 10, FillMode::Both));
  layer->addAnimation("b", fade(0.5, 0.5, 0, 10, FillMode::Both));
  // Later animations win where they overlap.
  EXPECT_DOUBLE_EQ(layer->presented(5).opacity, 0.5);
  layer->addAnimation("a", fade(0.2, 0.2, 0, 10, FillMode::Both));
  EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_DOUBLE_EQ(layer->presented(5).opacity, 0.2);
  layer->removeAnimation("a");
  layer->removeAnimation("b");
  EXPECT_DOUBLE_EQ(layer->presented(5).opacity, 1);
}

TEST(LayerTest, ScaleKeyPathsChangeOnlyTheirPartOfTheTransform) {
  auto layer = Layer::plain();
  layer->setTransform(Transform::identity().translated(49, -49).scaled(0.18, 0.18));
  layer->addAnimation("quiet-blink", timed(std::make_shared<BasicAnimation>("transform.scale.y", 0.5, 0.5),
                                           {.duration = 1, .repeatCount = INFINITY}));
  auto t = layer->presented(0.5).transform;
  EXPECT_EQ(t, (Transform{0.18, 0.5, 49, -49}));
  layer->addAnimation("quiet-breath", timed(std::make_shared<BasicAnimation>("transform.scale", 1.04, 1.04),
                                            {.duration = 1, .repeatCount = INFINITY}));
  EXPECT_EQ(layer->presented(0.5).transform, (Transform{1.04, 1.04, 49, -49}));
}

TEST(LayerTest, FrameIsPlacedThroughTheAnchorPoint) {
  auto layer = Layer::plain();
  layer->setAnchorPoint({1, 0});
  layer->setFrame({10, 20, 52, 40});
  EXPECT_EQ(layer->model().position, (Point{62, 20}));
  EXPECT_EQ(layer->model().bounds, (Rect{0, 0, 52, 40}));
  EXPECT_EQ(layer->frame(), (Rect{10, 20, 52, 40}));
}

TEST(TransactionTest, ImplicitChangesAnimateFromWhatIsShownAndDisabledOnesDoNot) {
  auto layer = Layer::shape();
  layer->setFillColor(Color{0, 0, 0, 1});  // no transaction open: at once
  EXPECT_TRUE(layer->animationKeys().empty());
  {
    Transaction tx(100, 0.35, TimingFunction::linear());
    layer->setFillColor(Color{1, 1, 1, 1});
    layer->setShadowRadius(3);  // unchanged: nothing to animate
  }
  EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"fillColor"}));
  EXPECT_EQ(layer->model().fillColor, (Color{1, 1, 1, 1}));
  EXPECT_EQ(layer->presented(100).fillColor, (Color{0, 0, 0, 1}));
  EXPECT_NEAR(layer->presented(100.175).fillColor.r, 0.5, 1e-9);
  EXPECT_EQ(layer->presented(100.35).fillColor, (Color{1, 1, 1, 1}));

  // A change half-way retargets from the colour on screen then.
  {
    Transaction tx(100.175, 0.35, TimingFunction::linear());
    layer->setFillColor(Color{0, 0, 0, 1});
  }
  EXPECT_NEAR(layer->presented(100.175).fillColor.r, 0.5, 1e-9);

  // An inner transaction without actions wins over an animating outer one.
  {
    Transaction outer(200, 1);
    auto inner = Transaction::withoutActions();
    layer->setOpacity(0);
  }
  EXPECT_EQ(layer->animation("opacity"), nullptr);
  EXPECT_DOUBLE_EQ(layer->presented(200).opacity, 0);
  EXPECT_EQ(Transaction::current(), nullptr);
}

TEST(LayerTest, ActivityTellsIdleLoopsFromRunningTransitions) {
  auto root = Layer::plain();
  auto child = Layer::plain();
  auto mask = Layer::shape();
  root->addSublayer(child);
  child->setMask(mask);
  EXPECT_EQ(root->activity(0), Activity::None);
  mask->addAnimation("organic-wave-shape", timed(std::make_shared<BasicAnimation>("opacity", 0.0, 1.0),
                                                 {.duration = 41, .repeatCount = INFINITY}));
  EXPECT_EQ(root->activity(0), Activity::Idle);
  // A transition waiting for its begin time already counts: its start must be drawn.
  child->addAnimation("surface-reveal", fade(0, 1, 5, 0.2, FillMode::Both));
  EXPECT_EQ(root->activity(0), Activity::Transient);
  EXPECT_EQ(root->activity(5.2), Activity::Idle);
}

TEST(LayerTest, TreeEditsAndModelChangesBumpTheRevision) {
  auto root = Layer::plain();
  auto child = Layer::plain();
  uint64_t before = Layer::revision();
  root->addSublayer(child);
  EXPECT_GT(Layer::revision(), before);
  before = Layer::revision();
  child->setOpacity(0.5);
  EXPECT_GT(Layer::revision(), before);
  child->removeFromSuperlayer();
  EXPECT_TRUE(root->sublayers().empty());
  EXPECT_EQ(child->superlayer(), nullptr);
}

}  // namespace
}  // namespace veilpane::anim
