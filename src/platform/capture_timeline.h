#pragma once
// Times of captured samples: the steady clock the capture streams stamp
// their samples with, and positions on it counted in frames at a rate.

#include <cstdint>

namespace platform {

namespace capture_timeline_detail {

// Steady-clock nanoseconds as frames at `rate`, and back (floor), without
// overflow for any time a machine can be up.
int64_t frames_at(int64_t ns, int rate);
int64_t ns_at(int64_t frames, int rate);
// Now, on the steady clock the capture streams stamp their samples with.
int64_t steady_now_ns();

}  // namespace capture_timeline_detail

}  // namespace platform
