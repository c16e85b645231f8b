#include "platform/capture_timeline.h"

#include <algorithm>
#include <chrono>

namespace platform {

namespace capture_timeline_detail {

namespace {

// a * b / c, floored, split so that the product cannot overflow.
int64_t scale(int64_t a, int64_t b, int64_t c) {
    int64_t q = a / c, r = a % c;
    if (r < 0) {
        r += c;
        --q;
    }
    return q * b + r * b / c;
}

}  // namespace

int64_t frames_at(int64_t ns, int rate) { return scale(ns, rate, 1000000000); }

int64_t ns_at(int64_t frames, int rate) { return rate > 0 ? scale(frames, 1000000000, rate) : 0; }

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace capture_timeline_detail

CaptureTimeline::CaptureTimeline(int64_t tolerance, int64_t confirm, int64_t settle)
    : tolerance_(std::max<int64_t>(tolerance, 0)),
      confirm_(std::max<int64_t>(confirm, 0)),
      settle_(std::max<int64_t>(settle, 0)) {}

void CaptureTimeline::reset() {
    started_ = false;
    late_run_ = false;
    undoable_ = 0;
}

CaptureTimeline::Placement CaptureTimeline::place(int64_t arrival_end, int64_t frames, int64_t now) {
    frames = std::max<int64_t>(frames, 0);
    const int64_t bound = arrival_end - frames;  // the latest the batch can have started
    Placement out;
    if (!started_) {
        started_ = true;
        late_run_ = false;
        least_ = 0;
        undoable_ = 0;
        first_now_ = now;
        settled_ = settle_ == 0;
        out.start = bound;
        out.late = !settled_;
        out.settling = !settled_;
        next_ = bound + frames;
        return out;
    }
    const int64_t delay = bound - next_;
    if (delay < -tolerance_) {
        // It cannot have been captured where continuity puts it: everything
        // before it arrived late, and the stream is earlier than it looked.
        out.moved = delay;
        out.start = bound;
        late_run_ = false;
        least_ = 0;
        undoable_ = 0;
    } else if (delay > tolerance_) {
        if (!late_run_) {
            late_run_ = true;
            late_since_ = now;
            late_least_ = delay;
            late_batches_ = 0;
        }
        late_least_ = std::min(late_least_, delay);
        ++late_batches_;
        if (late_batches_ >= 2 && now - late_since_ >= confirm_) {
            // Late for long enough: samples are missing, not merely slow. The
            // stream goes on after the gap as it lay before it: where the
            // batches before arrived earlier than their places (within the
            // tolerance), those after are placed that much later too.
            out.moved = late_least_ - std::min<int64_t>(least_, 0);
            out.start = next_ + out.moved;
            late_run_ = false;
            undoable_ = out.moved;
            undo_floor_ = std::min<int64_t>(least_, 0);
        } else {
            out.start = next_;
            out.late = true;
        }
    } else if (undoable_ > 0 && delay < undo_floor_) {
        // Earlier than the stream's lag before its last move allows: that
        // move went this much too far.
        const int64_t back = std::min(undo_floor_ - delay, undoable_);
        undoable_ -= back;
        out.moved = -back;
        out.start = next_ - back;
        late_run_ = false;
        least_ = std::min(least_, delay + back);
    } else {
        out.start = next_;
        late_run_ = false;
        least_ = std::min(least_, delay);
    }
    if (!settled_) {
        // What one delivery says of its own time may be late as a whole (the
        // first burst of a source): its place holds once another, handed over
        // a while later, agrees with it (or has moved it).
        if (now - first_now_ >= settle_) {
            settled_ = true;
        } else {
            out.settling = !out.late;
            out.late = true;
        }
    }
    next_ = out.start + frames;
    return out;
}

}  // namespace platform
