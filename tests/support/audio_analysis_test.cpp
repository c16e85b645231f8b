// The tone judge the sound tests and benches count gaps and cuts with: each
// break of the sound counts once, as what it is.

#include "support/audio_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kRate = 48000, kTone = 1000;
constexpr size_t kBlock = 480;

// Ten seconds of tone that goes on `skipped` samples later from `skip_at`
// and as many again from `again_at` when set (samples lost), silent over
// [`silent_from`, `silent_from + silent`).
std::vector<double> tone(size_t skip_at, size_t again_at, size_t skipped, size_t silent_from, size_t silent) {
    std::vector<double> out(static_cast<size_t>(kRate * 10));
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t n = i + (i >= skip_at ? skipped : 0) + (again_at > 0 && i >= again_at ? skipped : 0);
        const bool quiet = i >= silent_from && i < silent_from + silent;
        out[i] = quiet ? 0 : 0.5 * std::sin(2 * M_PI * kTone * static_cast<double>(n) / kRate);
    }
    return out;
}

TEST(ToneContinuity, EachBreakCountsOnceAsAGapOrACut) {
    constexpr size_t k = 400 * kBlock;  // a block's start, 4 s in
    struct Case {
        const char* what;
        size_t skip_at, again_at, skipped, silent_from, silent;
        size_t gaps, jumps;
    };
    const Case cases[] = {
        {"unbroken", 0, 0, 0, 0, 0, 0, 0},
        {"30 ms silent from mid-block", 0, 0, 0, k + 200, 1440, 1, 0},
        {"12 samples lost mid-block", k + 240, 0, 12, 0, 0, 0, 1},
        {"12 samples lost at a block's start", k, 0, 12, 0, 0, 0, 1},
        {"12 samples lost in two blocks running", k + 240, k + kBlock + 240, 12, 0, 0, 0, 2},
        // The sound breaking up as it stops: one break, the gap.
        {"12 samples lost, then 30 ms silent from the next block", k + 240, 0, 12, k + kBlock, 1440, 1, 0},
        {"12 samples lost well before 30 ms of silence", k + 240, 0, 12, k + 3 * kBlock, 1440, 1, 1},
    };
    for (const Case& c : cases) {
        const std::vector<double> samples = tone(c.skip_at, c.again_at, c.skipped, c.silent_from, c.silent);
        const auto t = corvanta_test::toneContinuity(samples, kTone, kRate, kBlock);
        EXPECT_EQ(t.gaps.size(), c.gaps) << c.what;
        EXPECT_EQ(t.jumps.size(), c.jumps) << c.what;
    }
}

}  // namespace
