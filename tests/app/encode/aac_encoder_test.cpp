#include "app/encode/aac_encoder.h"

#include <gtest/gtest.h>

#include "encode_test_util.h"
#include "platform/aac_converter.h"

namespace {

using namespace app::encode;
using corvanta_test::tonePcm16Bytes;
namespace faults = platform::aac_converter_testing;

class AacEncoderTest : public ::testing::Test {
protected:
    void TearDown() override { faults::clearFaults(); }
    AacEncoder encoder;
    std::string err;
};

TEST(AudioSpecificConfig, TableOfRatesAndChannels) {
    struct Case {
        int32_t rate;
        int32_t channels;
        uint8_t b0, b1;
    } cases[] = {
        {48000, 2, 0x11, 0x90}, {48000, 1, 0x11, 0x88}, {44100, 1, 0x12, 0x08}, {44100, 2, 0x12, 0x10},
        {96000, 2, 0x10, 0x10}, {88200, 2, 0x10, 0x90}, {32000, 2, 0x12, 0x90}, {16000, 1, 0x14, 0x08},
        {8000, 1, 0x15, 0x88},  {7350, 2, 0x16, 0x10},  {24000, 6, 0x13, 0x30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AacEncoder::audio_specific_config(c.rate, c.channels), (std::vector<uint8_t>{c.b0, c.b1}))
            << c.rate << " Hz " << c.channels << " ch";
    }
    EXPECT_TRUE(AacEncoder::audio_specific_config(50000, 2).empty());
}

TEST_F(AacEncoderTest, InitializeDefaultsAndConfig) {
    EXPECT_TRUE(encoder.extradata().empty());
    EXPECT_EQ(encoder.priming_samples(), platform::AacConverter::kPrimingFrames);
    ASSERT_TRUE(encoder.initialize({0, 0, 0}, err)) << err;
    EXPECT_EQ(encoder.extradata(), (std::vector<uint8_t>{0x11, 0x90}));
    EXPECT_FALSE(encoder.initialize({48000, 2, 160000}, err));
    EXPECT_EQ(err, "AacEncoder already initialized");
    encoder.shutdown();
    EXPECT_EQ(encoder.priming_samples(), platform::AacConverter::kPrimingFrames);

    AacEncoder mono;
    ASSERT_TRUE(mono.initialize({44100, 1, 96000}, err)) << err;
    EXPECT_EQ(mono.extradata(), (std::vector<uint8_t>{0x12, 0x08}));
}

TEST_F(AacEncoderTest, RejectsRatesTheConfigCannotName) {
    for (int32_t rate : {50000, 12345, 192000}) {
        AacEncoder e;
        EXPECT_FALSE(e.initialize({rate, 2, 128000}, err));
        EXPECT_EQ(err, "AAC sample rate " + std::to_string(rate) + " Hz is not supported");
        EXPECT_TRUE(e.extradata().empty());
        EXPECT_FALSE(e.encode_pcm(nullptr, 0, 0, err));
    }
}

TEST_F(AacEncoderTest, ConverterFailures) {
    AacEncoder seven;
    EXPECT_FALSE(seven.initialize({48000, 7, 128000}, err));
    EXPECT_EQ(err, "AAC encoder (libavcodec aac) could not be opened (status " +
                       std::to_string(platform::aac_status::kFormatNotSupported) + ")");

    faults::injectFault(faults::Fault::Create, -50);
    AacEncoder refused;
    EXPECT_FALSE(refused.initialize({48000, 2, 128000}, err));
    EXPECT_EQ(err, "AAC encoder (libavcodec aac) could not be opened (status -50)");
    faults::clearFaults();

    ASSERT_TRUE(encoder.initialize({48000, 2, 128000}, err));
    const std::vector<uint8_t> pcm = tonePcm16Bytes(4096, 2);
    ASSERT_TRUE(encoder.encode_pcm(pcm.data(), pcm.size(), 0, err)) << err;
    faults::injectFault(faults::Fault::Fill, 1718449215);
    EXPECT_FALSE(encoder.encode_pcm(pcm.data(), pcm.size(), 0, err));
    EXPECT_EQ(err, "AAC encoder (libavcodec aac) failed (status 1718449215)");
    faults::clearFaults();
    // Packets made before the failure are still handed out.
    std::vector<EncodedPacket> out;
    ASSERT_TRUE(encoder.poll_packets(out, err));
    EXPECT_FALSE(out.empty());
}

TEST_F(AacEncoderTest, BuffersUntilAWholePacketAndCountsSamples) {
    EXPECT_FALSE(encoder.encode_pcm(nullptr, 0, 0, err));
    EXPECT_EQ(err, "AAC encoder not initialized");
    ASSERT_TRUE(encoder.initialize({48000, 2, 160000}, err));

    const std::vector<uint8_t> pcm = tonePcm16Bytes(48000, 2);
    ASSERT_TRUE(encoder.encode_pcm(pcm.data(), 4000, 0, err));  // 1000 frames: below one packet
    std::vector<EncodedPacket> out;
    ASSERT_TRUE(encoder.poll_packets(out, err));
    EXPECT_TRUE(out.empty());

    // Feed the rest in uneven chunks, with times the encoder must ignore.
    size_t offset = 4000;
    for (size_t chunk : {4001u, 3999u, 19200u, 100000u}) {
        ASSERT_TRUE(encoder.encode_pcm(pcm.data() + offset, chunk, 777777, err)) << err;
        offset += chunk;
    }
    ASSERT_TRUE(encoder.encode_pcm(pcm.data() + offset, pcm.size() - offset, -1, err));
    ASSERT_TRUE(encoder.poll_packets(out, err));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].pts, 0);
    ASSERT_TRUE(encoder.drain_packets(out, err)) << err;

    // One second plus the encoder delay is covered, every packet 1024 on from the last.
    EXPECT_GE(out.size() * 1024, 48000u + platform::AacConverter::kPrimingFrames);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].pts, static_cast<int64_t>(i) * 1024);
        EXPECT_EQ(out[i].dts, out[i].pts);
        EXPECT_EQ(out[i].duration, 1024);
        EXPECT_EQ(out[i].track, 1);
        EXPECT_TRUE(out[i].keyframe);
        EXPECT_FALSE(out[i].data.empty());
        EXPECT_LE(out[i].data.size(), 8192u);
        EXPECT_FALSE(out[i].data.size() >= 2 && out[i].data[0] == 0xFF && (out[i].data[1] & 0xF0) == 0xF0)
            << "raw access units, no ADTS header";
    }
    std::vector<EncodedPacket> after;
    ASSERT_TRUE(encoder.poll_packets(after, err));
    EXPECT_TRUE(after.empty());
}

TEST_F(AacEncoderTest, TwoSecondsInOneCallThenDrain) {
    ASSERT_TRUE(encoder.initialize({48000, 2, 160000}, err));
    const std::vector<uint8_t> pcm = tonePcm16Bytes(96000, 2);
    ASSERT_EQ(pcm.size(), 384000u);
    ASSERT_TRUE(encoder.encode_pcm(pcm.data(), pcm.size(), 0, err));
    std::vector<EncodedPacket> out;
    ASSERT_TRUE(encoder.drain_packets(out, err)) << err;
    ASSERT_GE(out.size() * 1024, 96000u + platform::AacConverter::kPrimingFrames);
    EXPECT_LE(out.size(), 96000u / 1024 + 3);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].pts, static_cast<int64_t>(i) * 1024);
}

TEST_F(AacEncoderTest, TrailingPartialFrameWaits) {
    ASSERT_TRUE(encoder.initialize({48000, 2, 160000}, err));
    const std::vector<uint8_t> pcm = tonePcm16Bytes(2048, 2);
    // 2047 whole frames and 3 bytes of the next: those wait for the next call.
    ASSERT_TRUE(encoder.encode_pcm(pcm.data(), 2047 * 4 + 3, 0, err));
    ASSERT_TRUE(encoder.encode_pcm(pcm.data() + 2047 * 4 + 3, 1, 0, err));
    std::vector<EncodedPacket> out;
    ASSERT_TRUE(encoder.drain_packets(out, err));
    // 2048 frames plus the delay: exactly three packets.
    EXPECT_EQ(out.size(), 3u);
}

TEST_F(AacEncoderTest, ShutdownKeepsQueuedPackets) {
    ASSERT_TRUE(encoder.initialize({48000, 2, 160000}, err));
    const std::vector<uint8_t> pcm = tonePcm16Bytes(10240, 2);
    ASSERT_TRUE(encoder.encode_pcm(pcm.data(), pcm.size(), 0, err));
    encoder.shutdown();
    EXPECT_FALSE(encoder.encode_pcm(pcm.data(), pcm.size(), 0, err));
    std::vector<EncodedPacket> out;
    ASSERT_TRUE(encoder.drain_packets(out, err));  // without a converter: only the queue
    EXPECT_FALSE(out.empty());
    const size_t queued = out.size();
    ASSERT_TRUE(encoder.drain_packets(out, err));
    EXPECT_EQ(out.size(), queued);
}

}  // namespace
