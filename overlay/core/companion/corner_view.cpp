#include "core/companion/corner_view.h"

#include <cmath>

#include "core/anim/transaction.h"

namespace veilpane {

using anim::FillMode;
using anim::Layer;
using anim::Path;
using anim::Transaction;
using anim::Transform;
using anim::Value;

namespace corner_view_detail {
struct RoleConstants {
  Point anchor;
  Point start, end;
  double period;
  double delay;
};

RoleConstants constants(CornerRole role) {
  switch (role) {
    case CornerRole::bottomLeft: return {{0, 0}, {0.2, 0.2}, {0.92, 0.92}, 12.7, 0};
    case CornerRole::bottomRight: return {{1, 0}, {0.8, 0.2}, {0.08, 0.92}, 15.9, 2.3};
    case CornerRole::topLeft: return {{0, 1}, {0.2, 0.8}, {0.92, 0.08}, 17.1, 5.1};
    case CornerRole::topRight: return {{1, 1}, {0.8, 0.8}, {0.08, 0.08}, 13.8, 1.2};
  }
  return {};
}
}  // namespace corner_view_detail

CornerView::CornerView(CornerRole role, const IMediaClock& clock)
    : CompanionView({0, 0, 0, 0}),
      role_(role),
      reveal_(Layer::plain("reveal")),
      material_(Layer::gradient("material", anim::GradientType::Radial)),
      shape_(Layer::shape("shape")) {
  const auto c = corner_view_detail::constants(role);
  {
    auto tx = Transaction::withoutActions();
    layer()->addSublayer(reveal_);
    reveal_->addSublayer(material_);
    material_->setMask(shape_);
    material_->setLocations({0, 0.28, 0.66, 1});
    reveal_->setOpacity(0);
  }
  const anim::Timing breathing{.beginTime = clock.now() + c.delay,
                               .duration = c.period,
                               .repeatCount = INFINITY,
                               .timingFunction = anim::TimingFunction::easeInEaseOut()};
  const std::vector<double> keyTimes{0, 0.2, 0.49, 0.76, 1};
  material_->addAnimation("corner-reservoir-breath",
                          anim::timed(std::make_shared<anim::KeyframeAnimation>(
                                          "opacity", std::vector<Value>{0.22, 0.68, 0.34, 0.8, 0.22}, keyTimes),
                                      breathing));
  std::vector<Value> scales;
  for (double s : {0.55, 1.02, 0.72, 1.16, 0.55}) scales.push_back(Transform::scale(s, s));
  material_->addAnimation("corner-reservoir-size",
                          anim::timed(std::make_shared<anim::KeyframeAnimation>("transform", scales, keyTimes),
                                      breathing));
}

Point CornerView::anchor(CornerRole role) { return corner_view_detail::constants(role).anchor; }

Path CornerView::outline(CornerRole role, double W, double H) {
  const bool mirrorX = role == CornerRole::bottomRight || role == CornerRole::topRight;
  const bool mirrorY = role == CornerRole::topLeft || role == CornerRole::topRight;
  auto p = [&](double x, double y) { return Point{mirrorX ? W - x : x, mirrorY ? H - y : y}; };
  return Path()
      .moveTo(p(9, 0.8))
      .lineTo(p(W - 1, 0.8))
      .curveTo(p(0.54 * W, 4), p(0.86 * W, 1.3), p(0.68 * W, 2.4))
      .curveTo(p(16, 12), p(0.39 * W, 5.2), p(19, 8.2))
      .curveTo(p(4, 0.54 * H), p(9, 17), p(5.2, 0.39 * H))
      .curveTo(p(0.8, H - 1), p(2.4, 0.68 * H), p(1.3, 0.86 * H))
      .lineTo(p(0.8, 9))
      .curveTo(p(9, 0.8), p(0.8, 4), p(4, 0.8))
      .close();
}

void CornerView::layout() {
  auto tx = Transaction::withoutActions();
  const auto c = corner_view_detail::constants(role_);
  const Rect b = bounds();
  const Point at{b.width * c.anchor.x, b.height * c.anchor.y};
  reveal_->setBounds(b);
  reveal_->setAnchorPoint(c.anchor);
  reveal_->setPosition(at);
  material_->setBounds(reveal_->model().bounds);
  material_->setAnchorPoint(c.anchor);
  material_->setPosition(at);
  shape_->setFrame(material_->model().bounds);
  shape_->setPath(outline(role_, b.width, b.height));
  material_->setStartPoint(c.start);
  material_->setEndPoint(c.end);
}

void CornerView::setPresented(bool presented, bool, double beginTime, double duration) {
  const Transform hidden = Transform::scale(0.12, 0.12);
  const Transform target = presented ? Transform::identity() : hidden;
  const Transform other = presented ? hidden : Transform::identity();
  {
    auto tx = Transaction::withoutActions();
    reveal_->setOpacity(presented ? 1 : 0);
    reveal_->setTransform(target);
  }
  reveal_->removeAnimation("corner-presence");
  auto group = std::make_shared<anim::AnimationGroup>(std::vector<std::shared_ptr<anim::Animation>>{
      std::make_shared<anim::BasicAnimation>("opacity", presented ? 0.0 : 1.0, presented ? 1.0 : 0.0),
      std::make_shared<anim::BasicAnimation>("transform", other, target)});
  reveal_->addAnimation("corner-presence", anim::timed(group, {.beginTime = beginTime,
                                                               .duration = duration,
                                                               .fillMode = FillMode::Both,
                                                               .timingFunction = anim::TimingFunction::easeInEaseOut()}));
}

}  // namespace veilpane
