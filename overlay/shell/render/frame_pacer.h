#pragma once
// When a companion surface redraws. A change of the layer tree draws at once;
// otherwise a frame is drawn only once what the tree presents has moved on
// since the last frame (Layer::stillUntil): every tick while a transition
// runs; 30 frames a second while an endless loop is in one of its bursts of
// motion (a wave drifting along an edge, a blink); 15 a second while only
// loops that move slowly and all along remain (breathing, the body's
// outline), which moves nothing on screen by more than about a pixel between
// frames. Between frames the panel need not tick at all: nextFrameAt says
// when the next one can be due. Main thread only.

#include <cstdint>
#include <optional>

#include "core/anim/layer.h"

namespace veilpane::render {

class FramePacer {
 public:
  static constexpr double kIdleInterval = 1.0 / 30.0;
  static constexpr double kSlowLoopInterval = 1.0 / 15.0;

  // frameTime in seconds; revision is anim::Layer::revision() now;
  // `bursting` is the tree's Layer::bursting (idle loops only count as slow
  // without it).
  bool shouldDraw(double frameTime, anim::Activity activity, uint64_t revision, bool bursting = true) const;
  // Records a frame drawn at frameTime showing that revision, and until when
  // the drawn tree stays as drawn (its Layer::stillUntil(frameTime)). Without
  // that, only the activity paces the frames.
  void drew(double frameTime, uint64_t revision);
  void drew(double frameTime, uint64_t revision, double stillUntil);
  void invalidate() { drawn_ = false; }
  // While the last frame still shows what is presented (same revision,
  // before its stillUntil): until when. Nothing otherwise.
  std::optional<double> restingUntil(double frameTime, uint64_t revision) const;
  // The earliest frame time at which shouldDraw can say yes without a change
  // of the tree (INFINITY: never; -INFINITY: at once, as no frame was drawn
  // with its stillUntil); the time of the last frame while every tick counts.
  double nextFrameAt(anim::Activity activity, bool bursting = true) const;

 private:
  bool drawn_ = false;
  double lastFrame_ = 0;
  uint64_t lastRevision_ = 0;
  std::optional<double> stillUntil_;
};

}  // namespace veilpane::render
