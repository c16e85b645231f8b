#include "platform/media_time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using platform::convertScale;
using platform::MediaTime;

TEST(MediaTime, ConvertScaleRoundsHalfAwayFromZero) {
    struct Case {
        int64_t value;
        int32_t from;
        int32_t to;
        int64_t expected;
    } cases[] = {
        {1, 3, 90000, 30000},        // exact
        {1, 60, 90000, 1500},
        {1, 7, 90000, 12857},        // 12857.14 -> down
        {1, 180000, 90000, 1},       // 0.5 -> away from zero
        {-1, 180000, 90000, -1},     // -0.5 -> away from zero
        {3, 180000, 90000, 2},       // 1.5 -> 2
        {-3, 180000, 90000, -2},
        {1, 270000, 90000, 0},       // 0.33 -> 0
        {48000 * 3600 * 24LL, 48000, 90000, 90000LL * 3600 * 24},  // a day: no overflow
    };
    for (const auto& c : cases) {
        const MediaTime out = convertScale(MediaTime::make(c.value, c.from), c.to);
        EXPECT_EQ(out.value, c.expected) << c.value << "/" << c.from << " -> " << c.to;
        EXPECT_EQ(out.timescale, c.to);
        EXPECT_TRUE(out.isValid());
    }
}

TEST(MediaTime, NonNumericTimesAreLeftAlone) {
    const MediaTime invalid = convertScale(MediaTime::invalid(), 90000);
    EXPECT_FALSE(invalid.isValid());
    const MediaTime indefinite = convertScale(MediaTime::indefinite(), 90000);
    EXPECT_TRUE(indefinite.isValid());
    EXPECT_FALSE(indefinite.isNumeric());
    EXPECT_FALSE(MediaTime::make(5, 0).isValid());
}

}  // namespace
