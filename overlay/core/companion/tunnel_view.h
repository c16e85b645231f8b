#pragma once
// One leg of a relocation's route: a pinched strip that grows along the leg
// and later drains into its far end. Main thread only.

#include "core/anim/path.h"
#include "core/companion/companion_view.h"

namespace veilpane {

class TunnelView : public CompanionView {
 public:
  explicit TunnelView(const Rect& frame);

  // Runs along x (else y); travelled toward increasing x (or y).
  bool horizontal = true;
  bool forward = true;

  void layout() override;
  anim::Path tunnelPath(double phase) const;
  void setExtended(bool extended, bool animated, double beginTime, double duration, bool drainToEnd);

  const std::shared_ptr<anim::Layer>& reveal() const { return reveal_; }
  const std::shared_ptr<anim::Layer>& material() const { return material_; }
  const std::shared_ptr<anim::Layer>& shape() const { return shape_; }

 private:
  void placeReveal(double along);

  std::shared_ptr<anim::Layer> reveal_;
  std::shared_ptr<anim::Layer> material_;
  std::shared_ptr<anim::Layer> shape_;
};

}  // namespace veilpane
