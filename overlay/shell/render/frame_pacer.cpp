#include "shell/render/frame_pacer.h"

namespace veilpane::render {

bool FramePacer::shouldDraw(double frameTime, anim::Activity activity, uint64_t revision) {
  if (!drawn_ || revision != lastRevision_) return true;
  switch (activity) {
    case anim::Activity::Transient: return true;
    // A frame clock at 60 Hz ticks a hair under 1/30 s apart every second tick.
    case anim::Activity::Idle: return frameTime - lastFrame_ >= kIdleInterval - 0.004;
    case anim::Activity::None: return false;
  }
  return true;
}

void FramePacer::drew(double frameTime, uint64_t revision) {
  drawn_ = true;
  lastFrame_ = frameTime;
  lastRevision_ = revision;
}

}  // namespace veilpane::render
