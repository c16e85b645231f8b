// A sound card whose clock runs off the system clock: what comes out keeps
// pace with the clock, so that the mix placing it by its count never cuts or
// pads the sound for drift, and a real gap is left as it is.

#include "platform/drift_compensator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/audio_analysis.h"

namespace {

using platform::DriftCompensator;

constexpr int kRate = 48000;
constexpr int64_t kBatch = 1024;

struct Source {
    double ppm = 0;
    double seconds = 60;
    double lost_at = -1, lost_for = 0;  // s of the source's own count that never arrive
    int late_every = 0;                 // each n-th batch comes this late, with the next ones
    int64_t late_by = 0;
    double stretch_at = -1;  // s of the clock when a stretch is asked ...
    int64_t stretch = 0;     // ... of this many frames
};

struct Result {
    int64_t in = 0, out = 0, clock = 0;  // frames in, frames out, clock frames passed
    int64_t lost = 0;                    // frames that never arrived
    // How far the count out lagged the arrivals, at least and at most
    // (after the first two seconds, when the reckoning has begun), and at the end.
    int64_t least_lag = INT64_MAX, most_lag = INT64_MIN, last_lag = 0;
    std::vector<double> tone;  // what came out, one channel
    double ppm = 0;
    int64_t stretch_took = 0, stretch_left = 0;  // what stretch() took, and what is still to add at the end
};

// A 1000 Hz tone counted by the source's clock, delivered in batches whose
// arrival is the true time its last sample was taken plus 0 to 3 ms of
// scheduling, and some batches held up and handed over together.
Result run(const Source& s) {
    DriftCompensator drift(kRate, 2);
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> jitter(0, 144);
    Result r;
    const double speed = 1.0 + s.ppm * 1e-6;  // source frames per clock frame
    const auto total = static_cast<int64_t>(s.seconds * kRate * speed);
    const int64_t lost_from = s.lost_at < 0 ? -1 : static_cast<int64_t>(s.lost_at * kRate);
    const int64_t lost_to = lost_from + static_cast<int64_t>(s.lost_for * kRate);
    const int64_t start = 1'000'000;
    std::vector<int16_t> batch(kBatch * 2);
    int held = 0;
    for (int64_t n = 0, i = 0; n + kBatch <= total; n += kBatch, ++i) {
        for (int64_t k = 0; k < kBatch; ++k) {
            const auto v = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000.0 * (n + k) / kRate)));
            batch[2 * k] = batch[2 * k + 1] = v;
        }
        if (lost_from >= 0 && n + kBatch > lost_from && n < lost_to) {
            r.lost += kBatch;
            continue;
        }
        const int64_t taken = start + static_cast<int64_t>(std::llround((n + kBatch) / speed));
        int64_t arrival = taken + jitter(random);
        if (s.late_every > 0 && i % s.late_every == s.late_every / 2) held = 3;
        const bool late_batch = held > 0;
        if (held > 0) {
            arrival += s.late_by * held / 3;
            --held;
        }
        if (s.stretch_at >= 0 && r.stretch_took == 0 && arrival - start >= s.stretch_at * kRate)
            r.stretch_took = drift.stretch(s.stretch);
        std::vector<int16_t> out = batch;
        drift.follow(out, arrival);
        const auto frames = static_cast<int64_t>(out.size() / 2);
        for (int64_t k = 0; k < frames; ++k) r.tone.push_back(out[static_cast<size_t>(2 * k)]);
        r.in += kBatch;
        r.out += frames;
        r.clock = arrival - start;
        // The arrivals' earliest bound less the count: what a mix placing the
        // stream by its count sees drift by.
        if (n >= 2 * kRate && !late_batch) {
            r.last_lag = drift.end() - start - r.out;
            r.least_lag = std::min(r.least_lag, r.last_lag);
            r.most_lag = std::max(r.most_lag, r.last_lag);
        }
    }
    r.ppm = drift.correctionPpm();
    r.stretch_left = drift.stretching();
    return r;
}

TEST(DriftCompensator, AStreamOffTheClockKeepsPaceWithItAndItsToneWhole) {
    const struct {
        const char* name;
        double ppm;
    } cases[] = {{"on the clock", 0}, {"500 ppm fast", 500}, {"500 ppm slow", -500}, {"a common 50 ppm", 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Source s;
        s.ppm = c.ppm;
        const Result r = run(s);
        // Counted as it comes, a minute at 500 ppm is 30 ms off the clock,
        // past the timeline's 20 ms; followed, it stays within 5 ms.
        EXPECT_NEAR(static_cast<double>(r.out), static_cast<double>(r.clock), 240.0)
            << r.in << " in, " << r.out << " out";
        EXPECT_LE(r.most_lag - r.least_lag, 240 + 144) << "the count wandered against the clock";
        EXPECT_NEAR(r.ppm, -c.ppm, 250);
        // No sample cut or added in a lump: the tone's phase runs on.
        const corvanta_test::ToneContinuity tone = corvanta_test::toneContinuity(r.tone, 1000, kRate, 480, 0.2);
        EXPECT_TRUE(tone.gaps.empty()) << tone.gaps.size() << " gaps, the first at " << tone.gaps.front().at;
        EXPECT_TRUE(tone.jumps.empty()) << tone.jumps.size() << " jumps, the first at " << tone.jumps.front().at;
    }
}

TEST(DriftCompensator, AGapOrALateDeliveryIsNoDrift) {
    // Samples lost for 300 ms: the count falls behind the clock by that
    // much once, and the stream is not stretched or squeezed to close it.
    Source lost;
    lost.ppm = 200;
    lost.lost_at = 20;
    lost.lost_for = 0.3;
    const Result gap = run(lost);
    EXPECT_NEAR(static_cast<double>(gap.last_lag - gap.least_lag), static_cast<double>(gap.lost), 240 + 144);
    EXPECT_NEAR(gap.ppm, -200, 250);

    // Every two seconds three batches come up to 40 ms late and then
    // together: nothing is corrected for it.
    Source bursty;
    bursty.ppm = 0;
    bursty.seconds = 30;
    bursty.late_every = 94;
    bursty.late_by = 1920;
    const Result late = run(bursty);
    EXPECT_LE(late.most_lag - late.least_lag, 240 + 144) << "the count wandered against the clock";
    EXPECT_NEAR(late.ppm, 0, 100);
    EXPECT_NEAR(static_cast<double>(late.out), static_cast<double>(late.in), 144.0);
}

// Samples the mix was told were lost are made up by drawing the stream out:
// all of them, on top of the drift's correction, and never in a lump.
TEST(DriftCompensator, AStretchAddsWhatWasAskedWithoutACut) {
    const struct {
        const char* name;
        double ppm;
        int64_t frames;
    } cases[] = {{"two cycles, on the clock", 0, 2016}, {"100 ms, 300 ppm slow", -300, 4800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Source s;
        s.ppm = c.ppm;
        s.seconds = 60;
        s.stretch_at = 5;
        s.stretch = c.frames;
        const Result r = run(s);
        EXPECT_EQ(r.stretch_took, c.frames);
        EXPECT_EQ(r.stretch_left, 0);
        // Kept pace with the clock, and that many frames beside.
        EXPECT_NEAR(static_cast<double>(r.out - r.clock), static_cast<double>(c.frames), 240.0)
            << r.in << " in, " << r.out << " out, " << r.clock << " on the clock";
        const corvanta_test::ToneContinuity tone = corvanta_test::toneContinuity(r.tone, 1000, kRate, 480, 0.25);
        EXPECT_TRUE(tone.gaps.empty()) << tone.gaps.size() << " gaps, the first at " << tone.gaps.front().at;
        EXPECT_TRUE(tone.jumps.empty()) << tone.jumps.size() << " jumps, the first at " << tone.jumps.front().at;
    }
}

}  // namespace
