// A stream drawn out or in by a few frames a second: what comes out has as
// many frames more or fewer as asked, a tone through it runs on without a
// cut, and a stream nobody asked anything of comes out exactly as it went in.

#include "platform/pace_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/audio_analysis.h"

namespace {

using platform::PaceResampler;

constexpr int kRate = 48000;
constexpr int64_t kBatch = 1024;

std::vector<int16_t> toneBatch(int64_t from, int64_t frames) {
    std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
    for (int64_t k = 0; k < frames; ++k)
        out[static_cast<size_t>(2 * k)] = out[static_cast<size_t>(2 * k + 1)] = static_cast<int16_t>(
            std::lround(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(from + k) / kRate)));
    return out;
}

TEST(PaceResampler, AStreamNobodyAskedAnythingOfComesOutAsItWentIn) {
    PaceResampler pace(kRate, 2);
    EXPECT_TRUE(pace.setPace(0, kRate));
    for (int64_t sent = 0; sent < 2 * kRate; sent += kBatch) {
        const std::vector<int16_t> in = toneBatch(sent, kBatch);
        std::vector<int16_t> out = in;
        pace.process(out);
        ASSERT_EQ(out, in) << "at frame " << sent;
    }
    EXPECT_EQ(pace.held(), 0);
}

// Asked each second (as the stream's clock asks), for ten seconds: the
// frames come out that many more or fewer, and the tone's phase runs on.
TEST(PaceResampler, WhatIsAskedComesOutWithoutACut) {
    const struct {
        const char* name;
        int64_t per_second;  // frames more out than in, each second
    } cases[] = {{"1000 ppm more", 48}, {"1000 ppm fewer", -48}, {"a few", 3}, {"2500 ppm more", 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PaceResampler pace(kRate, 2);
        int64_t in = 0, out = 0;
        std::vector<double> tone;
        for (int64_t sent = 0; sent < 12 * kRate; sent += kBatch) {
            // Asked at each second's start, for the next second, over the first ten.
            if (sent / kRate != (sent + kBatch) / kRate && sent < 10 * kRate) {
                ASSERT_TRUE(pace.setPace(c.per_second, kRate));
            }
            std::vector<int16_t> batch = toneBatch(sent, kBatch);
            pace.process(batch);
            in += kBatch;
            out += static_cast<int64_t>(batch.size() / 2);
            for (size_t k = 0; k < batch.size(); k += 2) tone.push_back(batch[k]);
        }
        // The filter holds a few frames back.
        EXPECT_NEAR(static_cast<double>(out + pace.held() - in), static_cast<double>(10 * c.per_second), 2.0)
            << in << " in, " << out << " out, " << pace.held() << " held";
        const corvanta_test::ToneContinuity t = corvanta_test::toneContinuity(tone, 1000, kRate, 480, 0.25);
        EXPECT_TRUE(t.gaps.empty()) << t.gaps.size() << " gaps, the first at " << t.gaps.front().at;
        EXPECT_TRUE(t.jumps.empty()) << t.jumps.size() << " jumps, the first at " << t.jumps.front().at;
    }
}

}  // namespace
