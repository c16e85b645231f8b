#pragma once
// A rational media time (value / timescale seconds) with validity flags, the
// form in which the compression session reports sample times.

#include <cstdint>

namespace platform {

struct MediaTime {
    static constexpr uint32_t kValid = 1u << 0;
    static constexpr uint32_t kPositiveInfinity = 1u << 2;
    static constexpr uint32_t kNegativeInfinity = 1u << 3;
    static constexpr uint32_t kIndefinite = 1u << 4;

    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;

    static MediaTime make(int64_t value, int32_t timescale) {
        if (timescale <= 0) return invalid();
        return MediaTime{value, timescale, kValid};
    }
    static MediaTime invalid() { return MediaTime{}; }
    static MediaTime indefinite() { return MediaTime{0, 0, kValid | kIndefinite}; }

    bool isValid() const { return (flags & kValid) != 0; }
    // Valid and neither infinite nor indefinite.
    bool isNumeric() const {
        return isValid() && (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) == 0 &&
               timescale > 0;
    }
};

// The same instant in `timescale`, rounding half away from zero. Times that
// are not numeric, or a timescale below 1, come back unchanged.
MediaTime convertScale(MediaTime time, int32_t timescale);

}  // namespace platform
