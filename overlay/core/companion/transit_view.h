#pragma once
// The small blob of a relocation, used twice: as the departure and as the
// arrival body. Rests hidden; the relocation's "mass-transfer" animations
// make it visible. Main thread only.

#include "core/anim/path.h"
#include "core/companion/companion_platform.h"
#include "core/companion/companion_view.h"

namespace veilpane {

class TransitView : public CompanionView {
 public:
  TransitView(const Rect& frame, const IMediaClock& clock);

  void layout() override;
  // Every caller asks for the hidden rest state; showing sets the plain
  // visible state. Never animates.
  void setPresented(bool presented, bool animated, double duration);
  // Only the hue counts.
  void apply(double hue, double arousal);

  const std::shared_ptr<anim::Layer>& material() const { return material_; }
  const std::shared_ptr<anim::Layer>& body() const { return body_; }

 private:
  const IMediaClock& clock_;
  std::shared_ptr<anim::Layer> material_;
  std::shared_ptr<anim::Layer> body_;
};

}  // namespace veilpane
