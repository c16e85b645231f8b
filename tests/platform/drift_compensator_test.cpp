// A sound card whose clock runs off the system clock: what comes out keeps
// pace with the clock, so that the capture timeline placing it never cuts or
// pads the sound for drift, and a real gap is still left for the timeline.

#include "platform/drift_compensator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/capture_timeline.h"
#include "support/audio_analysis.h"

namespace {

using platform::CaptureTimeline;
using platform::DriftCompensator;

constexpr int kRate = 48000;
constexpr int64_t kBatch = 1024;
constexpr int64_t kTolerance = 960;  // 20 ms, as the capture's timeline
constexpr int64_t kConfirm = 7200;   // 150 ms

struct Source {
    double ppm = 0;
    double seconds = 60;
    double lost_at = -1, lost_for = 0;  // s of the source's own count that never arrive
    int late_every = 0;                 // each n-th batch comes this late, with the next ones
    int64_t late_by = 0;
};

struct Result {
    int64_t in = 0, out = 0, clock = 0;  // frames in, frames out, clock frames passed
    int moves = 0;                       // times the timeline moved the stream by over 1 ms
    int64_t moved = 0;                   // by how much in all
    std::vector<double> tone;            // what came out, one channel
    double ppm = 0;
};

// A 1000 Hz tone counted by the source's clock, delivered in batches whose
// arrival is the true time its last sample was taken plus 0 to 3 ms of
// scheduling, and some batches held up and handed over together.
Result run(const Source& s) {
    DriftCompensator drift(kRate, 2);
    CaptureTimeline timeline(kTolerance, kConfirm);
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
        if (lost_from >= 0 && n + kBatch > lost_from && n < lost_to) continue;
        const int64_t taken = start + static_cast<int64_t>(std::llround((n + kBatch) / speed));
        int64_t arrival = taken + jitter(random);
        if (s.late_every > 0 && i % s.late_every == s.late_every / 2) held = 3;
        if (held > 0) {
            arrival += s.late_by * held / 3;
            --held;
        }
        std::vector<int16_t> out = batch;
        drift.follow(out, arrival);
        const auto frames = static_cast<int64_t>(out.size() / 2);
        const CaptureTimeline::Placement place = timeline.place(drift.end(), frames, arrival);
        // The timeline's own trims of a few frames after a gap are not counted.
        if (std::llabs(place.moved) > 48) ++r.moves;
        r.moved += place.moved;
        for (int64_t k = 0; k < frames; ++k) r.tone.push_back(out[static_cast<size_t>(2 * k)]);
        r.in += kBatch;
        r.out += frames;
        r.clock = arrival - start;
    }
    r.ppm = drift.correctionPpm();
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
        EXPECT_EQ(r.moves, 0) << "moved by " << r.moved;
        EXPECT_NEAR(r.ppm, -c.ppm, 250);
        // No sample cut or added in a lump: the tone's phase runs on.
        const corvanta_test::ToneContinuity tone = corvanta_test::toneContinuity(r.tone, 1000, kRate, 480, 0.2);
        EXPECT_TRUE(tone.gaps.empty()) << tone.gaps.size() << " gaps, the first at " << tone.gaps.front().at;
        EXPECT_TRUE(tone.jumps.empty()) << tone.jumps.size() << " jumps, the first at " << tone.jumps.front().at;
    }
}

TEST(DriftCompensator, AGapOrALateDeliveryIsNoDrift) {
    // Samples lost for 300 ms: the timeline leaves that gap once, and the
    // stream is not stretched or squeezed to close it.
    Source lost;
    lost.ppm = 200;
    lost.lost_at = 20;
    lost.lost_for = 0.3;
    const Result gap = run(lost);
    EXPECT_EQ(gap.moves, 1);
    EXPECT_NEAR(static_cast<double>(gap.moved), 0.3 * kRate, 960);
    EXPECT_NEAR(gap.ppm, -200, 250);

    // Every two seconds three batches come up to 40 ms late and then
    // together: nothing is corrected for it.
    Source bursty;
    bursty.ppm = 0;
    bursty.seconds = 30;
    bursty.late_every = 94;
    bursty.late_by = 1920;
    const Result late = run(bursty);
    EXPECT_EQ(late.moves, 0);
    EXPECT_NEAR(late.ppm, 0, 100);
    EXPECT_NEAR(static_cast<double>(late.out), static_cast<double>(late.in), 144.0);
}

}  // namespace
