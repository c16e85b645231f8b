#pragma once
// Base of the companion's views: a root layer that fills the view's panel.
// Views are laid out explicitly (layout) after their frame changes. Main
// thread only.

#include <memory>

#include "core/anim/layer.h"
#include "core/anim/transaction.h"

namespace veilpane {

class CompanionView {
 public:
  explicit CompanionView(const Rect& frame) : layer_(anim::Layer::plain("view")) {
    auto tx = anim::Transaction::withoutActions();
    layer_->setFrame(frame);
    layer_->setBackgroundColor(anim::Color::clear());
  }
  virtual ~CompanionView() = default;
  CompanionView(const CompanionView&) = delete;
  CompanionView& operator=(const CompanionView&) = delete;

  const std::shared_ptr<anim::Layer>& layer() const { return layer_; }
  Rect frame() const { return layer_->frame(); }
  Rect bounds() const { return layer_->model().bounds; }
  // Moves the view inside its panel; the caller lays it out afterwards.
  void setFrame(const Rect& frame) {
    auto tx = anim::Transaction::withoutActions();
    layer_->setFrame(frame);
  }
  virtual void layout() {}

 private:
  std::shared_ptr<anim::Layer> layer_;
};

}  // namespace veilpane
