#pragma once
// When a companion surface redraws. Driven by the frame clock's ticks: a
// change of the layer tree or a running transition draws on every tick; while
// only the endless idle loops (breathing, blinking, waves) run, at most 30
// frames a second; with nothing moving, not at all. Main thread only.

#include <cstdint>

#include "core/anim/layer.h"

namespace veilpane::render {

class FramePacer {
 public:
  static constexpr double kIdleInterval = 1.0 / 30.0;

  // frameTime in seconds; revision is anim::Layer::revision() now.
  bool shouldDraw(double frameTime, anim::Activity activity, uint64_t revision);
  // Records a frame drawn at frameTime showing that revision.
  void drew(double frameTime, uint64_t revision);
  void invalidate() { drawn_ = false; }

 private:
  bool drawn_ = false;
  double lastFrame_ = 0;
  uint64_t lastRevision_ = 0;
};

}  // namespace veilpane::render
