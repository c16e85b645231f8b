#pragma once
// The wisp: the companion's creature. A glowing blob that breathes, morphs
// its outline, blinks and shifts its gaze while observing; presented by
// growing out of a corner point and dismissed by shrinking back into it.
// Main thread only.

#include "core/anim/path.h"
#include "core/companion/companion_platform.h"
#include "core/companion/companion_view.h"

namespace veilpane {

class WispView : public CompanionView {
 public:
  WispView(const Rect& frame, const IMediaClock& clock);

  void layout() override;
  void setPresented(bool presented, bool animated, double beginTime, double duration);
  // Hue in degrees; both values are limited for the colours.
  void apply(double hue, double arousal, bool observing);
  static anim::Path organicPath(const Rect& rect, double phase);

  // Where the body goes when dismissed, as an offset from its centre.
  Point absorptionOffset{49, -49};
  anim::Transform hiddenTransform() const;

  const std::shared_ptr<anim::Layer>& material() const { return material_; }
  const std::shared_ptr<anim::Layer>& glow() const { return glow_; }
  const std::shared_ptr<anim::Layer>& core() const { return core_; }
  const std::shared_ptr<anim::Layer>& face() const { return face_; }
  const std::shared_ptr<anim::Layer>& leftEye() const { return leftEye_; }
  const std::shared_ptr<anim::Layer>& rightEye() const { return rightEye_; }

 private:
  const IMediaClock& clock_;
  std::shared_ptr<anim::Layer> material_;
  std::shared_ptr<anim::Layer> glow_;
  std::shared_ptr<anim::Layer> core_;
  std::shared_ptr<anim::Layer> face_;
  std::shared_ptr<anim::Layer> leftEye_;
  std::shared_ptr<anim::Layer> rightEye_;
};

}  // namespace veilpane
