#include "core/companion/tunnel_view.h"

#include <algorithm>

#include "core/anim/transaction.h"

namespace veilpane {

using anim::FillMode;
using anim::Layer;
using anim::Path;
using anim::Transaction;
using anim::Transform;
using anim::Value;

TunnelView::TunnelView(const Rect& frame)
    : CompanionView(frame),
      reveal_(Layer::plain("reveal")),
      material_(Layer::gradient("material")),
      shape_(Layer::shape("shape")) {
  auto tx = Transaction::withoutActions();
  layer()->addSublayer(reveal_);
  reveal_->addSublayer(material_);
  material_->setMask(shape_);
  reveal_->setOpacity(0);
}

void TunnelView::placeReveal(double along) {
  const Rect b = bounds();
  const Point anchor = horizontal ? Point{along, 0.5} : Point{0.5, along};
  reveal_->setAnchorPoint(anchor);
  reveal_->setPosition({anchor.x * b.width, anchor.y * b.height});
}

void TunnelView::layout() {
  auto tx = Transaction::withoutActions();
  reveal_->setBounds(bounds());
  placeReveal(forward ? 0 : 1);
  material_->setFrame(reveal_->model().bounds);
  material_->setStartPoint(horizontal ? Point{0, 0.5} : Point{0.5, 0});
  material_->setEndPoint(horizontal ? Point{1, 0.5} : Point{0.5, 1});
  shape_->setFrame(material_->model().bounds);
  shape_->setPath(tunnelPath(0.18));
}

Path TunnelView::tunnelPath(double phi) const {
  const Rect b = bounds();
  const double L = horizontal ? b.width : b.height;
  const double T = horizontal ? b.height : b.width;
  const double g = T / 2, o = 0.18 * T, r = std::min(0.12 * L, 0.34 * T), u = 0.35 * r;
  const double C = std::max(r, 0.2 * L), F = std::min(0.8 * L, L - r);
  const double wy = g - (0.29 + 0.03 * (1 - phi)) * T, v = g - (0.15 + 0.025 * (1 - phi)) * T;
  const double J = g + (0.3 + 0.035 * phi) * T, M = g + (0.16 + 0.025 * phi) * T, K = g + o;
  // Drawn for a horizontal tunnel; a vertical one swaps x and y.
  auto p = [&](double x, double y) { return horizontal ? Point{x, y} : Point{y, x}; };
  return Path()
      .moveTo(p(0, g))
      .curveTo(p(r, wy), p(0, g - o), p(u, wy))
      .curveTo(p(0.5 * L, v), p(C, wy), p(0.4 * L, v))
      .curveTo(p(L - r, wy), p(0.6 * L, v), p(F, wy))
      .curveTo(p(L, g), p(L - u, wy), p(L, g - o))
      .curveTo(p(L - r, J), p(L, K), p(L - u, J))
      .curveTo(p(0.5 * L, M), p(F, J), p(0.6 * L, M))
      .curveTo(p(r, J), p(0.4 * L, M), p(C, J))
      .curveTo(p(0, g), p(u, J), p(0, K))
      .close();
}

void TunnelView::setExtended(bool extended, bool animated, double beginTime, double duration, bool drainToEnd) {
  // Extending grows from the end the route enters; draining shrinks into the far end.
  const double along = forward != drainToEnd ? 0 : 1;
  const Transform collapsed = horizontal ? Transform::scale(0.001, 0.55) : Transform::scale(0.55, 0.001);
  const Transform target = extended ? Transform::identity() : collapsed;
  const Transform other = extended ? collapsed : Transform::identity();
  {
    auto tx = Transaction::withoutActions();
    placeReveal(along);
    reveal_->setOpacity(extended ? 1 : 0);
    reveal_->setTransform(target);
  }
  reveal_->removeAnimation("tunnel-extension");
  shape_->removeAnimation("tunnel-morph");
  if (!animated) return;
  auto opacity = extended ? std::make_shared<anim::KeyframeAnimation>("opacity", std::vector<Value>{0.0, 1.0, 0.86, 1.0},
                                                                      std::vector<double>{0, 0.42, 0.72, 1})
                          : std::make_shared<anim::KeyframeAnimation>("opacity", std::vector<Value>{1.0, 0.82, 0.0},
                                                                      std::vector<double>{0, 0.48, 1});
  auto group = std::make_shared<anim::AnimationGroup>(std::vector<std::shared_ptr<anim::Animation>>{
      std::make_shared<anim::BasicAnimation>("transform", other, target), opacity});
  reveal_->addAnimation("tunnel-extension", anim::timed(group, {.beginTime = beginTime,
                                                                .duration = duration,
                                                                .fillMode = FillMode::Both,
                                                                .timingFunction = anim::TimingFunction::easeInEaseOut()}));
  if (extended) {
    auto morph = std::make_shared<anim::KeyframeAnimation>(
        "path", std::vector<Value>{tunnelPath(0.08), tunnelPath(0.78), tunnelPath(0.34)},
        std::vector<double>{0, 0.55, 1});
    shape_->addAnimation("tunnel-morph",
                         anim::timed(morph, {.beginTime = beginTime, .duration = duration, .fillMode = FillMode::Both}));
  }
}

}  // namespace veilpane
