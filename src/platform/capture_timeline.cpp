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

}  // namespace platform
