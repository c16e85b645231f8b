#include "core/companion/wisp_view.h"

#include <algorithm>
#include <cmath>

namespace veilpane {

using anim::Color;
using anim::FillMode;
using anim::Layer;
using anim::Path;
using anim::Timing;
using anim::TimingFunction;
using anim::Transaction;
using anim::Transform;
using anim::Value;

namespace wisp_view_detail {
constexpr double kHiddenScale = 0.18;

double unitHue(double hue) { return std::clamp(hue / 360.0, 0.0, 1.0); }
}  // namespace wisp_view_detail

WispView::WispView(const Rect& frame, const IMediaClock& clock)
    : CompanionView(frame),
      clock_(clock),
      material_(Layer::plain("material")),
      glow_(Layer::gradient("glow", anim::GradientType::Radial)),
      core_(Layer::shape("core")),
      face_(Layer::plain("face")),
      leftEye_(Layer::shape("leftEye")),
      rightEye_(Layer::shape("rightEye")) {
  const double now = clock_.now();
  {
    auto tx = Transaction::withoutActions();
    layer()->addSublayer(material_);
    glow_->setStartPoint({0.5, 0.5});
    glow_->setEndPoint({1, 1});
    glow_->setLocations({0, 0.34, 0.7, 1});
    material_->addSublayer(glow_);
    core_->setShadowOffset({0, 0});
    core_->setShadowOpacity(0.72);
    material_->addSublayer(core_);
    for (const auto& eye : {leftEye_, rightEye_}) {
      eye->setFillColor(Color::white(0.055, 0.78));
      face_->addSublayer(eye);
    }
    material_->addSublayer(face_);
  }
  face_->addAnimation("quiet-blink",
                      anim::timed(std::make_shared<anim::KeyframeAnimation>(
                                      "transform.scale.y", std::vector<Value>{1.0, 1.0, 0.08, 1.0, 1.0},
                                      std::vector<double>{0, 0.91, 0.925, 0.94, 1}),
                                  {.beginTime = now + 1.8, .duration = 8.4, .repeatCount = INFINITY}));
  material_->addAnimation(
      "quiet-breath", anim::timed(std::make_shared<anim::KeyframeAnimation>(
                                      "transform.scale", std::vector<Value>{0.985, 1.025, 1.04, 1.01, 0.985},
                                      std::vector<double>{0, 0.32, 0.5, 0.72, 1}),
                                  {.beginTime = now,
                                   .duration = 6.6,
                                   .repeatCount = INFINITY,
                                   .timingFunction = TimingFunction::easeInEaseOut()}));
  layout();
}

void WispView::layout() {
  std::vector<Value> outlines;
  {
    auto tx = Transaction::withoutActions();
    material_->setFrame(bounds());
    const Rect inner = material_->model().bounds;
    glow_->setFrame(inner);
    core_->setFrame(inner);
    face_->setFrame(inner);
    const double cx = inner.midX(), cy = inner.midY();
    leftEye_->setPath(Path().addEllipse({cx - 8.5 - 2.6, cy + 2 - 2.6, 5.2, 5.2}));
    rightEye_->setPath(Path().addEllipse({cx + 8.5 - 2.6, cy + 2 - 2.6, 5.2, 5.2}));
    for (int k = 0; k <= 8; ++k) outlines.push_back(organicPath({cx - 24, cy - 24, 48, 48}, k * M_PI / 4));
    core_->setPath(std::get<Path>(outlines[0]));
    core_->setShadowPath(std::get<Path>(outlines[0]));
  }
  std::vector<double> keyTimes;
  for (int k = 0; k <= 8; ++k) keyTimes.push_back(k * 0.125);
  const double now = clock_.now();
  for (const char* keyPath : {"path", "shadowPath"}) {
    auto morph = anim::timed(std::make_shared<anim::KeyframeAnimation>(keyPath, outlines, keyTimes),
                             {.beginTime = now,
                              .duration = 7.2,
                              .repeatCount = INFINITY,
                              .timingFunction = TimingFunction::easeInEaseOut()});
    morph->calculationMode = anim::CalculationMode::Cubic;
    core_->addAnimation(std::string(keyPath) == "path" ? "liquid-morph" : "liquid-shadow-morph", morph);
  }
}

Transform WispView::hiddenTransform() const {
  using wisp_view_detail::kHiddenScale;
  return Transform::identity().translated(absorptionOffset.x, absorptionOffset.y).scaled(kHiddenScale, kHiddenScale);
}

void WispView::setPresented(bool presented, bool animated, double beginTime, double duration) {
  const Transform hidden = hiddenTransform();
  const double targetOpacity = presented ? 1 : 0;
  const Transform target = presented ? Transform::identity() : hidden;
  {
    auto tx = Transaction::withoutActions();
    layer()->setOpacity(targetOpacity);
    layer()->setTransform(target);
  }
  layer()->removeAnimation("surface-presence");
  face_->removeAnimation("face-presence");
  {
    auto tx = Transaction::withoutActions();
    face_->setOpacity(targetOpacity);
  }
  if (!animated) return;
  const Transform other = presented ? hidden : Transform::identity();
  auto group = std::make_shared<anim::AnimationGroup>(std::vector<std::shared_ptr<anim::Animation>>{
      std::make_shared<anim::BasicAnimation>("opacity", 1 - targetOpacity, targetOpacity),
      std::make_shared<anim::BasicAnimation>("transform", other, target)});
  layer()->addAnimation("surface-presence", anim::timed(group, {.beginTime = beginTime,
                                                                 .duration = duration,
                                                                 .fillMode = FillMode::Both,
                                                                 .timingFunction = TimingFunction::easeInEaseOut()}));
  // The eyes open over the last part of the growth and close at once.
  auto eyes = std::make_shared<anim::BasicAnimation>("opacity", 1 - targetOpacity, targetOpacity);
  Timing timing{.fillMode = FillMode::Both};
  if (presented) {
    timing.beginTime = beginTime + duration * 0.62;
    timing.duration = std::max(duration * 0.38, 0.12);
  } else {
    timing.beginTime = beginTime;
    timing.duration = std::min(duration, 0.14);
  }
  face_->addAnimation("face-presence", anim::timed(eyes, timing));
}

void WispView::apply(double hue, double arousal, bool observing) {
  const double h = wisp_view_detail::unitHue(hue);
  const double a = std::clamp(arousal, 0.0, 1.0);
  const Color light = Color::hsb(h, 0.42, 1.0, 0.96);
  const Color mid = Color::hsb(h, 0.72, 0.9, 0.9);
  const Color deep = Color::hsb(h, 0.86, 0.55, 0.64);
  Transaction tx(clock_.now(), 0.35);
  glow_->setColors({light.withAlpha(0.95), mid.withAlpha(0.72), deep.withAlpha(0.26), Color::clear()});
  core_->setFillColor(mid);
  core_->setShadowColor(light);
  core_->setShadowRadius(8 + 9 * a);
  core_->setOpacity(0.72 + 0.2 * a);
  face_->setTransform(observing ? Transform::translation(-1.6, 0.8) : Transform::identity());
}

Path WispView::organicPath(const Rect& rect, double phase) {
  Point pts[16];
  for (int i = 0; i < 16; ++i) {
    double theta = i * 0.0625 * 2 * M_PI;
    double r = 1 + 0.075 * std::sin(3 * theta + phase) + 0.04 * std::sin(5 * theta - 2 * phase);
    pts[i] = {rect.midX() + rect.width * std::cos(theta) * 0.5 * r,
              rect.midY() + rect.height * std::sin(theta) * 0.5 * r};
  }
  // A closed Catmull-Rom spline through the sixteen points.
  Path path;
  path.moveTo(pts[0]);
  for (int i = 0; i < 16; ++i) {
    const Point& prev = pts[(i + 15) % 16];
    const Point& p0 = pts[i];
    const Point& p1 = pts[(i + 1) % 16];
    const Point& next = pts[(i + 2) % 16];
    path.curveTo(p1, p0 + (p1 - prev) * (1.0 / 6), p1 - (next - p0) * (1.0 / 6));
  }
  return path.close();
}

}  // namespace veilpane
