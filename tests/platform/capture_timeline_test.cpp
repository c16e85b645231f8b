// Positions on the capture streams' clock, counted in frames.

#include "platform/capture_timeline.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

namespace detail = platform::capture_timeline_detail;

TEST(CaptureClock, ConversionsFloorWithoutOverflow) {
    struct Case {
        int64_t ns;
        int rate;
        int64_t frames;
    } cases[] = {
        {0, 48000, 0},
        {20833, 48000, 0},        // less than one frame
        {20834, 48000, 1},
        {1000000000, 48000, 48000},
        {-1, 48000, -1},          // before the clock's zero: floored down
        {-20834, 48000, -2},
        {int64_t{400} * 24 * 3600 * 1000000000, 48000, int64_t{400} * 24 * 3600 * 48000},  // 400 days up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(detail::frames_at(c.ns, c.rate), c.frames);
    }
    EXPECT_EQ(detail::ns_at(48000, 48000), 1000000000);
    EXPECT_EQ(detail::ns_at(1, 48000), 20833);
    EXPECT_EQ(detail::ns_at(-1, 48000), -20834);
    EXPECT_EQ(detail::ns_at(5, 0), 0);
    const int64_t up = int64_t{400} * 24 * 3600 * 48000;
    EXPECT_EQ(detail::frames_at(detail::ns_at(up, 48000), 48000), up);
}

}  // namespace
