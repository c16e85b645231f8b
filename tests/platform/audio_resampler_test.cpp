#include "platform/audio_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/audio_analysis.h"

namespace {

using platform::AudioResampler;

// Converts `seconds` of a tone in blocks like the microphone does and
// returns the planes.
std::vector<std::vector<float>> convertTone(AudioResampler& r, int inRate, int inChannels, double freq,
                                            double seconds, const std::vector<float>& channelGain) {
    std::vector<std::vector<float>> out(static_cast<size_t>(r.outChannels()));
    const size_t block = 4096;
    const size_t total = static_cast<size_t>(inRate * seconds);
    std::vector<float> in(block * static_cast<size_t>(inChannels));
    for (size_t start = 0; start < total; start += block) {
        size_t n = std::min(block, total - start);
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < inChannels; ++c)
                in[i * static_cast<size_t>(inChannels) + static_cast<size_t>(c)] =
                    channelGain[static_cast<size_t>(c)] *
                    static_cast<float>(std::sin(2 * M_PI * freq * static_cast<double>(start + i) / inRate));
        size_t cap = static_cast<size_t>(static_cast<double>(n) * r.outRate() / inRate + 16);
        std::vector<std::vector<float>> planes(out.size(), std::vector<float>(cap));
        std::vector<float*> ptrs;
        for (auto& p : planes) ptrs.push_back(p.data());
        long got = r.convert(in.data(), n, ptrs.data(), cap);
        EXPECT_GE(got, 0);
        for (size_t c = 0; c < out.size(); ++c)
            out[c].insert(out[c].end(), planes[c].begin(), planes[c].begin() + std::max(0L, got));
    }
    return out;
}

TEST(AudioResampler, ConvertsRateAndMapsChannels) {
    struct Case {
        const char* label;
        int in_rate, in_ch, out_rate, out_ch;
        std::vector<float> gain;          // per input channel
        std::vector<double> expect_peak;  // per output channel
    } cases[] = {
        {"44.1k mono to 48k stereo duplicates", 44100, 1, 48000, 2, {0.5f}, {0.5, 0.5}},
        {"48k stereo to 48k mono keeps the first", 48000, 2, 48000, 1, {0.5f, 0.1f}, {0.5}},
        {"6 channels to stereo keeps the first two", 48000, 6, 44100, 2, {0.5f, 0.25f, 0.9f, 0.9f, 0.9f, 0.9f},
         {0.5, 0.25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AudioResampler r;
        std::string err;
        ASSERT_TRUE(r.configure(c.in_rate, c.in_ch, c.out_rate, c.out_ch, err)) << err;
        auto planes = convertTone(r, c.in_rate, c.in_ch, 440, 1.0, c.gain);
        ASSERT_EQ(planes.size(), static_cast<size_t>(c.out_ch));
        for (size_t ch = 0; ch < planes.size(); ++ch) {
            SCOPED_TRACE(ch);
            // A second of input gives a second of output, less the filter's delay.
            EXPECT_NEAR(static_cast<double>(planes[ch].size()), c.out_rate, c.out_rate * 0.01);
            std::vector<double> samples(planes[ch].begin() + 1000, planes[ch].end());
            double peak = 0;
            for (double v : samples) peak = std::max(peak, std::fabs(v));
            EXPECT_NEAR(peak, c.expect_peak[ch], 0.02);
            EXPECT_NEAR(corvanta_test::zeroCrossingFrequency(samples, c.out_rate), 440, 5);
        }
    }
}

TEST(AudioResampler, RejectsImpossibleFormats) {
    struct Case {
        int in_rate, in_ch, out_rate, out_ch;
    } cases[] = {{0, 1, 48000, 2}, {48000, 0, 48000, 2}, {48000, 1, 0, 2}, {48000, 1, 48000, 0}, {48000, 65, 48000, 2}};
    for (const auto& c : cases) {
        AudioResampler r;
        std::string err;
        EXPECT_FALSE(r.configure(c.in_rate, c.in_ch, c.out_rate, c.out_ch, err));
        EXPECT_FALSE(err.empty());
        float in[2] = {0, 0};
        float plane[4];
        float* out[1] = {plane};
        EXPECT_EQ(r.convert(in, 1, out, 4), -1);
    }
}

}  // namespace
