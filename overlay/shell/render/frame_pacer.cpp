#include "shell/render/frame_pacer.h"

#include <cmath>

namespace veilpane::render {

namespace frame_pacer_detail {
// Ticks and timers come a hair early or late; a frame due within this is drawn.
constexpr double kIdleSlack = 0.004;
}  // namespace frame_pacer_detail

namespace {
double idleInterval(bool bursting) { return bursting ? FramePacer::kIdleInterval : FramePacer::kSlowLoopInterval; }

// Idle frames fall on a grid of media time shared by every panel, so that
// panels moving at the same pace draw in the same wake-up; the next one is
// at least half an interval after the last frame.
double nextIdleFrame(double lastFrame, bool bursting) {
  const double interval = idleInterval(bursting);
  return std::ceil((lastFrame + interval / 2) / interval) * interval;
}
}  // namespace

bool FramePacer::shouldDraw(double frameTime, anim::Activity activity, uint64_t revision, bool bursting) const {
  if (!drawn_ || revision != lastRevision_) return true;
  // Nothing has moved since the last frame: it still shows what is presented.
  if (stillUntil_ && frameTime < *stillUntil_) return false;
  switch (activity) {
    case anim::Activity::Transient: return true;
    case anim::Activity::Idle: return frameTime >= nextIdleFrame(lastFrame_, bursting) - frame_pacer_detail::kIdleSlack;
    // Moved since the last frame and still now: the end of the motion shows once.
    case anim::Activity::None: return stillUntil_.has_value();
  }
  return true;
}

void FramePacer::drew(double frameTime, uint64_t revision) {
  drawn_ = true;
  lastFrame_ = frameTime;
  lastRevision_ = revision;
  stillUntil_.reset();
}

void FramePacer::drew(double frameTime, uint64_t revision, double stillUntil) {
  drew(frameTime, revision);
  stillUntil_ = stillUntil;
}

std::optional<double> FramePacer::restingUntil(double frameTime, uint64_t revision) const {
  if (!drawn_ || revision != lastRevision_ || !stillUntil_ || !(frameTime < *stillUntil_)) return std::nullopt;
  return stillUntil_;
}

double FramePacer::nextFrameAt(anim::Activity activity, bool bursting) const {
  if (!drawn_ || !stillUntil_) return -INFINITY;
  if (*stillUntil_ > lastFrame_) return *stillUntil_;
  switch (activity) {
    case anim::Activity::Transient: return lastFrame_;
    case anim::Activity::Idle: return nextIdleFrame(lastFrame_, bursting) - frame_pacer_detail::kIdleSlack;
    // Still from the next frame on: one more frame shows where the motion ended.
    case anim::Activity::None: return lastFrame_;
  }
  return lastFrame_;
}

}  // namespace veilpane::render
