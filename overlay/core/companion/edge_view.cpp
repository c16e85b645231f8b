#include "core/companion/edge_view.h"

#include <algorithm>
#include <cmath>

#include "core/anim/transaction.h"

namespace veilpane {

using anim::FillMode;
using anim::Layer;
using anim::Path;
using anim::Transaction;
using anim::Transform;
using anim::Value;

namespace edge_view_detail {
constexpr double kCycle = 41;

struct RoleConstants {
  Point gradientStart, gradientEnd;
  Point anchor;
  double swellLift;
};

RoleConstants constants(EdgeRole role) {
  switch (role) {
    case EdgeRole::top: return {{0, 0.5}, {1, 0.5}, {0, 0.5}, -2.2};
    case EdgeRole::bottom: return {{0, 0.5}, {1, 0.5}, {1, 0.5}, 2.2};
    case EdgeRole::left: return {{0.5, 0}, {0.5, 1}, {0.5, 0}, 2.2};
    case EdgeRole::right: return {{0.5, 0}, {0.5, 1}, {0.5, 1}, -2.2};
  }
  return {};
}
}  // namespace edge_view_detail

EdgeView::EdgeView(EdgeRole role)
    : CompanionView({0, 0, 0, 0}),
      activeRevealAnchor(initialRevealAnchor(role)),
      role_(role),
      reveal_(Layer::plain("reveal")),
      living_(Layer::plain("living")),
      route_(Layer::shape("route")),
      primaryCarrier_(Layer::plain("primaryCarrier")),
      echoCarrier_(Layer::plain("echoCarrier")),
      primary_(Layer::gradient("primary")),
      echo_(Layer::gradient("echo")),
      primaryMask_(Layer::shape("primaryMask")),
      echoMask_(Layer::shape("echoMask")) {
  auto tx = Transaction::withoutActions();
  const auto c = edge_view_detail::constants(role);
  layer()->addSublayer(reveal_);
  reveal_->addSublayer(living_);
  living_->addSublayer(route_);
  living_->addSublayer(echoCarrier_);
  living_->addSublayer(primaryCarrier_);
  echoCarrier_->addSublayer(echo_);
  primaryCarrier_->addSublayer(primary_);
  primary_->setMask(primaryMask_);
  echo_->setMask(echoMask_);
  route_->setFillColor(anim::Color::clear());
  route_->lineCap = anim::LineCap::Round;
  route_->setOpacity(0);
  for (const auto& deposit : {primary_, echo_}) {
    deposit->setStartPoint(c.gradientStart);
    deposit->setEndPoint(c.gradientEnd);
    deposit->setLocations({0, 0.2, 0.5, 0.8, 1});
    deposit->setShadowOffset({0, 0});
    deposit->setShadowOpacity(0.86);
    deposit->setOpacity(1);
  }
  primaryCarrier_->setOpacity(0);
  echoCarrier_->setOpacity(0);
}

Point EdgeView::initialRevealAnchor(EdgeRole role) { return edge_view_detail::constants(role).anchor; }

Rect EdgeView::lineRect(EdgeRole role, const Rect& b) {
  const double w = b.width, h = b.height;
  if (role == EdgeRole::top || role == EdgeRole::bottom) return {h / 2, b.midY() - 8, std::max(w - h, 1.0), 16};
  return {b.midX() - 8, w / 2, 16, std::max(h - w, 1.0)};
}

void EdgeView::layout() {
  auto tx = Transaction::withoutActions();
  const Rect b = bounds();
  reveal_->setBounds(b);
  reveal_->setAnchorPoint(activeRevealAnchor);
  // The strip stays put when its anchor moves.
  reveal_->setPosition({b.minX() + b.width * activeRevealAnchor.x, b.minY() + b.height * activeRevealAnchor.y});
  living_->setFrame(reveal_->model().bounds);
  const Rect line = lineRect(role_, b);
  route_->setFrame(living_->model().bounds);
  if (horizontal()) {
    route_->setPath(Path().moveTo({line.minX(), line.midY()}).lineTo({line.maxX(), line.midY()}));
  } else {
    route_->setPath(Path().moveTo({line.midX(), line.minY()}).lineTo({line.midX(), line.maxY()}));
  }
  const double length = horizontal() ? line.width : line.height;
  const double depositLength = std::min(std::max(0.16 * length, 56.0), 150.0);
  const Point at = flowPoint(0, line);
  sizeDeposit(*primary_, *primaryCarrier_, depositLength, 6.5, at);
  sizeDeposit(*echo_, *echoCarrier_, 0.72 * depositLength, 4, at);
}

void EdgeView::sizeDeposit(Layer& gradient, Layer& carrier, double length, double depth, Point at) {
  carrier.setBounds(horizontal() ? Rect{0, 0, length, depth} : Rect{0, 0, depth, length});
  carrier.setPosition(at);
  gradient.setFrame(carrier.model().bounds);
  Layer& mask = &gradient == primary_.get() ? *primaryMask_ : *echoMask_;
  const Rect gb = gradient.model().bounds;
  mask.setFrame(gb);
  mask.setPath(organicWavePath({gb.width, gb.height}, 0.45));
}

Path EdgeView::organicWavePath(anim::Size size, double p) const {
  const double w = size.width, h = size.height;
  if (horizontal()) {
    return Path()
        .moveTo({0, 0.52 * h})
        .curveTo({w, 0.49 * h}, {0.2 * w, (0.07 + 0.08 * p) * h}, {0.73 * w, (0.2 + 0.08 * p) * h})
        .curveTo({0, 0.52 * h}, {0.8 * w, (0.91 - 0.06 * p) * h}, {0.25 * w, (0.73 - 0.1 * p) * h})
        .close();
  }
  return Path()
      .moveTo({0.52 * w, 0})
      .curveTo({0.49 * w, h}, {(0.07 + 0.08 * p) * w, 0.2 * h}, {(0.2 + 0.08 * p) * w, 0.73 * h})
      .curveTo({0.52 * w, 0}, {(0.91 - 0.06 * p) * w, 0.8 * h}, {(0.73 - 0.1 * p) * w, 0.25 * h})
      .close();
}

Point EdgeView::flowPoint(double t, const Rect& r) const {
  Point start, end;
  switch (role_) {
    case EdgeRole::top: start = {r.minX(), r.midY()}, end = {r.maxX(), r.midY()}; break;
    case EdgeRole::bottom: start = {r.maxX(), r.midY()}, end = {r.minX(), r.midY()}; break;
    case EdgeRole::left: start = {r.midX(), r.minY()}, end = {r.midX(), r.maxY()}; break;
    case EdgeRole::right: start = {r.midX(), r.maxY()}, end = {r.midX(), r.minY()}; break;
  }
  return start + (end - start) * t;
}

Transform EdgeView::swell(double along, double across, double lift) const {
  if (horizontal()) return Transform::identity().translated(0, lift).scaled(along, across);
  return Transform::identity().translated(lift, 0).scaled(across, along);
}

void EdgeView::installWave(Layer& carrier, Layer& deposit, Layer& mask, const Rect& line, double startTime, double at,
                           double drift, double duration, double epoch, double peakOpacity) {
  using edge_view_detail::kCycle;
  const Point p0 = flowPoint(at, line);
  const Point p1 = flowPoint(std::min(std::max(at + drift, 0.03), 0.97), line);
  const anim::Timing event{.beginTime = startTime, .duration = duration, .fillMode = FillMode::Both,
                           .removedOnCompletion = false};
  const anim::Timing cycle{.beginTime = epoch, .duration = kCycle, .repeatCount = INFINITY,
                           .removedOnCompletion = false};
  auto group = [&](std::vector<std::shared_ptr<anim::Animation>> children) {
    return anim::timed(std::make_shared<anim::AnimationGroup>(std::move(children)), cycle);
  };

  auto move = anim::timed(std::make_shared<anim::BasicAnimation>("position", p0, p1), event);
  move->timingFunction = anim::TimingFunction::linear();
  auto fade = anim::timed(std::make_shared<anim::KeyframeAnimation>(
                              "opacity",
                              std::vector<Value>{0.0, 0.5 * peakOpacity, peakOpacity, 0.82 * peakOpacity, 0.0},
                              std::vector<double>{0, 0.12, 0.27, 0.62, 1}),
                          event);
  carrier.addAnimation("local-weather-wave", group({move, fade}));

  const double m = edge_view_detail::constants(role_).swellLift;
  auto pool = anim::timed(
      std::make_shared<anim::KeyframeAnimation>(
          "transform",
          std::vector<Value>{swell(0.12, 0.08, 0), swell(0.72, 0.68, 0.25 * m), swell(1, 1.3, m),
                             swell(0.62, 0.78, 0.45 * m), swell(0.035, 0.035, 0)},
          std::vector<double>{0, 0.15, 0.38, 0.68, 1}),
      event);
  pool->timingFunction = anim::TimingFunction::easeInEaseOut();
  deposit.addAnimation("deposit-pool-and-drain", group({pool}));

  const Rect db = deposit.model().bounds;
  const anim::Size size{db.width, db.height};
  auto ripple = anim::timed(std::make_shared<anim::KeyframeAnimation>(
                                "path",
                                std::vector<Value>{organicWavePath(size, 0.05), organicWavePath(size, 0.48),
                                                   organicWavePath(size, 0.88), organicWavePath(size, 0.22)},
                                std::vector<double>{0, 0.32, 0.68, 1}),
                            event);
  ripple->timingFunction = anim::TimingFunction::easeInEaseOut();
  mask.addAnimation("organic-wave-shape", group({ripple}));
}

Transform EdgeView::collapsed() const {
  return horizontal() ? Transform::scale(0.001, 1) : Transform::scale(1, 0.001);
}

void EdgeView::setRevealed(bool revealed, bool animated, double beginTime, double duration, double routePeak) {
  const Transform target = revealed ? Transform::identity() : collapsed();
  const Transform other = revealed ? collapsed() : Transform::identity();
  {
    auto tx = Transaction::withoutActions();
    reveal_->setTransform(target);
    reveal_->setOpacity(revealed ? 1 : 0);
    reveal_->removeAnimation("surface-reveal");
    route_->removeAnimation("transition-route");
    route_->setOpacity(0);
  }
  if (!animated) return;
  const auto ease = anim::TimingFunction::easeInEaseOut();
  auto group = std::make_shared<anim::AnimationGroup>(std::vector<std::shared_ptr<anim::Animation>>{
      std::make_shared<anim::BasicAnimation>("transform", other, target),
      std::make_shared<anim::BasicAnimation>("opacity", revealed ? 0.0 : 1.0, revealed ? 1.0 : 0.0)});
  reveal_->addAnimation("surface-reveal", anim::timed(group, {.beginTime = beginTime,
                                                              .duration = duration,
                                                              .fillMode = FillMode::Both,
                                                              .timingFunction = ease}));
  auto flash = std::make_shared<anim::KeyframeAnimation>(
      "opacity", std::vector<Value>{0.0, routePeak, 0.52 * routePeak, 0.0}, std::vector<double>{0, 0.18, 0.62, 1});
  route_->addAnimation("transition-route", anim::timed(flash, {.beginTime = beginTime,
                                                               .duration = std::max(1.35 * duration, 0.34),
                                                               .fillMode = FillMode::Both,
                                                               .timingFunction = ease}));
}

}  // namespace veilpane
