#include "platform/aac_converter.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/synthetic_media.h"

namespace {

using namespace platform;

// Hands out interleaved PCM; says "no data yet" (or end of stream) when empty.
struct Feed {
    std::vector<int16_t> pcm;
    size_t frames_taken = 0;
    int channels = 2;
    bool end_of_stream = false;
    int calls = 0;

    static int32_t proc(void* context, uint32_t* ioFrames, const int16_t** data) {
        auto* f = static_cast<Feed*>(context);
        ++f->calls;
        const size_t left = f->pcm.size() / f->channels - f->frames_taken;
        if (left == 0) {
            *ioFrames = 0;
            *data = nullptr;
            return f->end_of_stream ? 0 : 0x706E6F64;
        }
        const size_t n = std::min<size_t>(*ioFrames, left);
        *data = f->pcm.data() + f->frames_taken * f->channels;
        f->frames_taken += n;
        *ioFrames = static_cast<uint32_t>(n);
        return 0;
    }
};

// Pulls packets until the converter makes none; returns their sizes.
std::vector<uint32_t> pull(AacConverter& converter, Feed& feed, int32_t& lastStatus) {
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> out(8192);
    for (;;) {
        uint32_t packets = 1;
        uint32_t bytes = 0;
        lastStatus = converter.fillComplexBuffer(&Feed::proc, &feed, &packets, out.data(), 8192, &bytes);
        if (packets == 0) break;
        sizes.push_back(bytes);
        if (lastStatus != 0) break;
    }
    return sizes;
}

TEST(AacConverter, AcceptsOnlyWhatAacCanCarry) {
    struct Case { int rate, channels; bool ok; } cases[] = {
        {48000, 2, true}, {44100, 1, true}, {96000, 2, true}, {7350, 1, true}, {8000, 6, true},
        {50000, 2, false}, {0, 2, false}, {48000, 0, false}, {48000, 7, false},
    };
    for (const auto& c : cases) {
        int32_t status = -1;
        auto converter = AacConverter::create(c.rate, c.channels, status);
        EXPECT_EQ(converter != nullptr, c.ok) << c.rate << " Hz " << c.channels << " ch";
        EXPECT_EQ(status, c.ok ? aac_status::kOk : aac_status::kFormatNotSupported);
    }
}

TEST(AacConverter, SamplingFrequencyIndexFollowsTheStandardTable) {
    struct Case { int rate, index; } cases[] = {
        {96000, 0}, {48000, 3}, {44100, 4}, {8000, 11}, {7350, 12}, {50000, -1}, {0, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(aac_sampling_frequency_index(c.rate), c.index) << c.rate;
}

TEST(AacConverter, ReportsTheEncoderDelay) {
    int32_t status = -1;
    auto converter = AacConverter::create(48000, 2, status);
    ASSERT_TRUE(converter);
    EXPECT_EQ(converter->primingFrames(), AacConverter::kPrimingFrames);
}

TEST(AacConverter, NoDataYetKeepsStateAndEndOfStreamFlushes) {
    int32_t status = -1;
    auto converter = AacConverter::create(48000, 2, status);
    ASSERT_TRUE(converter);
    ASSERT_EQ(converter->setEncodeBitRate(128000), 0);
    EXPECT_EQ(converter->encodeBitRate(), 128000u);

    Feed feed;
    feed.pcm = corvanta_test::tonePcm16(10 * 1024 + 300, 2);
    int32_t last = 0;
    std::vector<uint32_t> first = pull(*converter, feed, last);
    EXPECT_EQ(last, 0x706E6F64) << "the input ran dry: the input's status comes back";
    EXPECT_EQ(feed.frames_taken, 10u * 1024 + 300) << "everything offered was taken";
    EXPECT_GE(first.size(), 8u);
    EXPECT_LE(first.size(), 10u);

    // The rate is fixed once PCM flowed.
    EXPECT_EQ(converter->setEncodeBitRate(64000), aac_status::kPropertyNotSupported);

    feed.end_of_stream = true;
    std::vector<uint32_t> rest = pull(*converter, feed, last);
    EXPECT_EQ(last, 0);
    // Every input frame plus the delay is covered, the partial last frame included.
    const size_t total = first.size() + rest.size();
    EXPECT_GE(total * 1024, 10u * 1024 + 300 + AacConverter::kPrimingFrames);
    for (uint32_t size : first) EXPECT_GT(size, 0u);

    // Drained: further calls make nothing and do not ask for input.
    const int calls = feed.calls;
    EXPECT_TRUE(pull(*converter, feed, last).empty());
    EXPECT_EQ(feed.calls, calls);
}

TEST(AacConverter, TooSmallOutputBufferIsAnError) {
    int32_t status = -1;
    auto converter = AacConverter::create(48000, 2, status);
    ASSERT_TRUE(converter);
    Feed feed;
    feed.pcm = corvanta_test::tonePcm16(4096, 2);
    feed.end_of_stream = true;
    std::vector<uint8_t> out(4);
    uint32_t packets = 1;
    uint32_t bytes = 0;
    EXPECT_EQ(converter->fillComplexBuffer(&Feed::proc, &feed, &packets, out.data(), 4, &bytes),
              aac_status::kInvalidOutputSize);
    EXPECT_EQ(packets, 0u);
}

}  // namespace
