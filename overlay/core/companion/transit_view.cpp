#include "core/companion/transit_view.h"

#include <algorithm>

#include "core/anim/transaction.h"

namespace veilpane {

using anim::Color;
using anim::Layer;
using anim::Path;
using anim::Transaction;
using anim::Transform;

TransitView::TransitView(const Rect& frame, const IMediaClock& clock)
    : CompanionView(frame), clock_(clock), material_(Layer::gradient("material", anim::GradientType::Radial)), body_(Layer::shape("body")) {
  {
    auto tx = Transaction::withoutActions();
    layer()->addSublayer(material_);
    material_->setStartPoint({0.42, 0.38});
    material_->setEndPoint({1, 1});
    material_->setLocations({0, 0.42, 1});
    material_->setMask(body_);
  }
  layout();
}

void TransitView::layout() {
  auto tx = Transaction::withoutActions();
  material_->setFrame(bounds());
  body_->setFrame(material_->model().bounds);
  // Drawn in the 44-pt square; it does not follow the bounds.
  body_->setPath(Path()
                     .moveTo({5, 22})
                     .curveTo({22, 4}, {7, 10}, {13, 4})
                     .curveTo({40, 21}, {32, 3}, {40, 11})
                     .curveTo({23, 40}, {41, 31}, {34, 39})
                     .curveTo({5, 22}, {13, 41}, {4, 33})
                     .close());
}

void TransitView::setPresented(bool presented, bool, double) {
  {
    auto tx = Transaction::withoutActions();
    material_->setOpacity(presented ? 1 : 0);
    material_->setTransform(presented ? Transform::identity() : Transform::scale(0.08, 0.08));
  }
  material_->removeAnimation("transit-presence");
  material_->removeAnimation("transit-travel");
}

void TransitView::apply(double hue, double) {
  const double h = std::clamp(hue / 360.0, 0.0, 1.0);
  const Color outer = Color::hsb(h, 0.74, 0.88, 0.94);
  const Color inner = Color::hsb(h, 0.28, 1, 1);
  Transaction tx(clock_.now(), 0.35);
  material_->setColors({inner, outer, Color::clear()});
  material_->setShadowOpacity(0);
}

}  // namespace veilpane
