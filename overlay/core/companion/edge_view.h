#pragma once
// One strip of the trim, lying inside the game rectangle along one side: a
// faint route line along its middle and two drops of light (the primary and
// the echo deposit) that once in every 41-s cycle swell up, drift along the
// edge in its flow direction and drain away. Main thread only.

#include "core/anim/path.h"
#include "core/companion/companion_view.h"
#include "core/companion_types.h"

namespace veilpane {

class EdgeView : public CompanionView {
 public:
  explicit EdgeView(EdgeRole role);

  EdgeRole role() const { return role_; }
  bool horizontal() const { return role_ == EdgeRole::top || role_ == EdgeRole::bottom; }
  static Point initialRevealAnchor(EdgeRole role);
  // The rectangle the route and the waves run in, for bounds of w x h.
  static Rect lineRect(EdgeRole role, const Rect& bounds);

  void layout() override;
  anim::Path organicWavePath(anim::Size size, double phase) const;
  Point flowPoint(double t, const Rect& rect) const;
  void installWave(anim::Layer& carrier, anim::Layer& deposit, anim::Layer& mask, const Rect& line, double startTime,
                   double at, double drift, double duration, double epoch, double peakOpacity);
  void setRevealed(bool revealed, bool animated, double beginTime, double duration, double routePeak);

  // The point (unit coordinates) the strip grows from and shrinks into.
  Point activeRevealAnchor;

  const std::shared_ptr<anim::Layer>& reveal() const { return reveal_; }
  const std::shared_ptr<anim::Layer>& living() const { return living_; }
  const std::shared_ptr<anim::Layer>& route() const { return route_; }
  const std::shared_ptr<anim::Layer>& primaryCarrier() const { return primaryCarrier_; }
  const std::shared_ptr<anim::Layer>& echoCarrier() const { return echoCarrier_; }
  const std::shared_ptr<anim::Layer>& primary() const { return primary_; }
  const std::shared_ptr<anim::Layer>& echo() const { return echo_; }
  const std::shared_ptr<anim::Layer>& primaryMask() const { return primaryMask_; }
  const std::shared_ptr<anim::Layer>& echoMask() const { return echoMask_; }

 private:
  void sizeDeposit(anim::Layer& gradient, anim::Layer& carrier, double length, double depth, Point at);
  anim::Transform collapsed() const;
  anim::Transform swell(double along, double across, double lift) const;

  EdgeRole role_;
  std::shared_ptr<anim::Layer> reveal_;
  std::shared_ptr<anim::Layer> living_;
  std::shared_ptr<anim::Layer> route_;
  std::shared_ptr<anim::Layer> primaryCarrier_;
  std::shared_ptr<anim::Layer> echoCarrier_;
  std::shared_ptr<anim::Layer> primary_;
  std::shared_ptr<anim::Layer> echo_;
  std::shared_ptr<anim::Layer> primaryMask_;
  std::shared_ptr<anim::Layer> echoMask_;
};

}  // namespace veilpane
