#pragma once
// One corner of the trim: a soft reservoir of light filling a corner of the
// game rectangle that breathes slowly, each corner at its own pace. Main
// thread only.

#include "core/anim/path.h"
#include "core/companion/companion_platform.h"
#include "core/companion/companion_view.h"
#include "core/companion_types.h"

namespace veilpane {

class CornerView : public CompanionView {
 public:
  CornerView(CornerRole role, const IMediaClock& clock);

  CornerRole role() const { return role_; }
  // The corner point of the game rectangle the view covers, in unit coordinates.
  static Point anchor(CornerRole role);
  static anim::Path outline(CornerRole role, double width, double height);

  void layout() override;
  // Always animates: every caller asks for it.
  void setPresented(bool presented, bool animated, double beginTime, double duration);

  const std::shared_ptr<anim::Layer>& reveal() const { return reveal_; }
  const std::shared_ptr<anim::Layer>& material() const { return material_; }
  const std::shared_ptr<anim::Layer>& shape() const { return shape_; }

 private:
  CornerRole role_;
  std::shared_ptr<anim::Layer> reveal_;
  std::shared_ptr<anim::Layer> material_;
  std::shared_ptr<anim::Layer> shape_;
};

}  // namespace veilpane
