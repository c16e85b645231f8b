#include "app/encode/h264_encoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <set>
#include <thread>

#include "encode_test_util.h"
#include "platform/x264_session.h"
#include "support/test_env.h"

namespace {

using namespace app::encode;
using encode_test::encode_frames;
using encode_test::settings;
namespace faults = platform::h264_session_testing;

class H264EncoderTest : public ::testing::Test {
protected:
    void TearDown() override { faults::clearFaults(); }

    // Encodes `frames` frames and returns every packet after shutdown.
    std::vector<EncodedPacket> run(const EncoderSettings& s, int frames) {
        H264Encoder encoder;
        std::string err;
        EXPECT_TRUE(encoder.initialize(s, err)) << err;
        EXPECT_TRUE(encode_frames(encoder, s.width, s.height, s.fps >= 1 ? s.fps : 60, 0, frames, err)) << err;
        encoder.shutdown();
        std::vector<EncodedPacket> out;
        EXPECT_TRUE(encoder.poll_packets(out, err, false)) << err;
        return out;
    }

    static size_t total_bytes(const std::vector<EncodedPacket>& packets) {
        return std::accumulate(packets.begin(), packets.end(), size_t{0},
                               [](size_t n, const EncodedPacket& p) { return n + p.data.size(); });
    }
};

TEST_F(H264EncoderTest, FrameRateGivesTheNominalDuration) {
    struct Case {
        int fps;
        int64_t duration;
    } cases[] = {{0, 1500}, {-3, 1500}, {30, 3000}, {7, 12857}, {60, 1500}};
    for (const auto& c : cases) {
        std::vector<EncodedPacket> packets = run(settings(64, 64, c.fps, 0), 2);
        ASSERT_EQ(packets.size(), 2u) << "fps " << c.fps;
        for (const auto& p : packets) {
            EXPECT_EQ(p.duration, c.duration) << "fps " << c.fps;
            EXPECT_EQ(p.track, 0);
        }
    }
}

TEST_F(H264EncoderTest, KeyFrameIntervalAndBitRateDefaults) {
    // keyframe_interval 0 at 30 frames/s: a key frame every 60 frames.
    std::vector<EncodedPacket> packets = run(settings(96, 64, 30, 0), 125);
    ASSERT_EQ(packets.size(), 125u);
    std::vector<int64_t> keys;
    for (const auto& p : packets) {
        if (p.keyframe) keys.push_back(p.pts / 3000);
    }
    EXPECT_EQ(keys, (std::vector<int64_t>{0, 60, 120}));

    // bitrate_kbps 0 encodes exactly as 15000 does, and differently from 500.
    const size_t by_default = total_bytes(run(settings(160, 120, 30, 30, 0, 0), 30));
    const size_t explicit_rate = total_bytes(run(settings(160, 120, 30, 30, 0, 15000), 30));
    const size_t low_rate = total_bytes(run(settings(160, 120, 30, 30, 0, 500), 30));
    EXPECT_EQ(by_default, explicit_rate);
    EXPECT_LT(low_rate * 3, by_default);
}

TEST_F(H264EncoderTest, BFramesAllowReordering) {
    struct Case {
        int b_frames;
        bool reordered;
    } cases[] = {{0, false}, {2, true}};
    for (const auto& c : cases) {
        std::vector<EncodedPacket> packets = run(settings(96, 64, 30, 60, c.b_frames), 20);
        ASSERT_EQ(packets.size(), 20u);
        bool any = false;
        std::set<int64_t> pts;
        for (size_t i = 0; i < packets.size(); ++i) {
            if (packets[i].pts != packets[i].dts) any = true;
            if (i > 0) {
                EXPECT_GT(packets[i].dts, packets[i - 1].dts);
            }
            pts.insert(packets[i].pts);
        }
        EXPECT_EQ(any, c.reordered) << "b_frames " << c.b_frames;
        EXPECT_EQ(pts.size(), 20u);
        EXPECT_EQ(*pts.begin(), 0);
        EXPECT_EQ(*pts.rbegin(), 19 * 3000);
    }
}

TEST_F(H264EncoderTest, ExtradataAppearsWithTheFirstKeyFrameAndStays) {
    H264Encoder encoder;
    std::string err;
    std::vector<uint8_t> out = {0xEE};
    EXPECT_FALSE(encoder.get_extradata(out));
    ASSERT_TRUE(encoder.initialize(settings(160, 120, 30, 10), err)) << err;
    EXPECT_FALSE(encoder.get_extradata(out));
    EXPECT_EQ(out, std::vector<uint8_t>{0xEE}) << "untouched before the first key frame";

    ASSERT_TRUE(encode_frames(encoder, 160, 120, 30, 0, 25, err)) << err;
    encoder.shutdown();
    std::vector<uint8_t> first;
    ASSERT_TRUE(encoder.get_extradata(first));
    ASSERT_GT(first.size(), 11u);
    EXPECT_EQ(first[0], 0x01);
    EXPECT_EQ(first[1], 0x64) << "High profile";
    EXPECT_EQ(first[4], 0xFF);
    EXPECT_EQ(first[5], 0xE1);
    std::vector<uint8_t> again;
    ASSERT_TRUE(encoder.get_extradata(again));
    EXPECT_EQ(again, first);

    // The packets after shutdown: all 25, in order, key frames at 0, 10, 20.
    std::vector<EncodedPacket> packets;
    ASSERT_TRUE(encoder.poll_packets(packets, err, false));
    ASSERT_EQ(packets.size(), 25u);
    EXPECT_TRUE(packets[0].keyframe);
    EXPECT_TRUE(packets[10].keyframe);
    EXPECT_FALSE(packets[11].keyframe);
    std::vector<EncodedPacket> none;
    EXPECT_TRUE(encoder.poll_packets(none, err, false));
    EXPECT_TRUE(none.empty());
}

TEST_F(H264EncoderTest, PollAppendsWithoutClearing) {
    H264Encoder encoder;
    std::string err;
    ASSERT_TRUE(encoder.initialize(settings(64, 64, 30, 30), err)) << err;
    std::vector<EncodedPacket> out(1);
    out[0].track = 9;
    ASSERT_TRUE(encoder.poll_packets(out, err, false));
    EXPECT_EQ(out.size(), 1u);
    ASSERT_TRUE(encode_frames(encoder, 64, 64, 30, 0, 3, err)) << err;
    encoder.shutdown();
    ASSERT_TRUE(encoder.poll_packets(out, err, false));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].track, 9);
}

TEST_F(H264EncoderTest, SynchronousErrors) {
    H264Encoder encoder;
    std::string err;
    EncodeFrame frame;
    EXPECT_FALSE(encoder.encode(frame, err));
    EXPECT_EQ(err, "encoder not initialized");
    EXPECT_FALSE(encoder.update_bitrate(5000));

    for (auto s : {settings(0, 64, 30, 30), settings(64, -1, 30, 30)}) {
        EXPECT_FALSE(encoder.initialize(s, err));
        EXPECT_EQ(err, "invalid encoder dimensions");
    }
    ASSERT_TRUE(encoder.initialize(settings(64, 64, 30, 30), err));
    EXPECT_FALSE(encoder.initialize(settings(64, 64, 30, 30), err));
    EXPECT_EQ(err, "H264Encoder already initialized");

    EXPECT_FALSE(encoder.encode(frame, err));
    EXPECT_EQ(err, "EncodeFrame.gpu.native_texture is not a pixel buffer");

    faults::injectFault(faults::Fault::EncodeFrame, -12902);
    EXPECT_FALSE(encode_frames(encoder, 64, 64, 30, 0, 1, err));
    EXPECT_EQ(err, "x264 could not take the frame (status -12902)");
    faults::clearFaults();

    EXPECT_FALSE(encoder.update_bitrate(0));
    EXPECT_FALSE(encoder.update_bitrate(-10));
    // Large rates are clamped to what the session can carry, not wrapped.
    EXPECT_TRUE(encoder.update_bitrate(INT32_MAX));
    EXPECT_TRUE(encoder.update_bitrate(H264Encoder::kMaxBitrateKbps + 1));
    EXPECT_TRUE(encoder.update_bitrate(8000));

    encoder.shutdown();
    encoder.shutdown();
    EXPECT_FALSE(encoder.update_bitrate(8000));
    EXPECT_FALSE(encoder.encode(frame, err));
    EXPECT_EQ(err, "encoder not initialized");
}

TEST_F(H264EncoderTest, SessionCreationFailure) {
    faults::injectFault(faults::Fault::Create, -12908);
    H264Encoder encoder;
    std::string err;
    EXPECT_FALSE(encoder.initialize(settings(64, 64, 30, 30), err));
    EXPECT_EQ(err, "x264 encoder session could not be created (status -12908)");
    faults::clearFaults();
    EXPECT_TRUE(encoder.initialize(settings(64, 64, 30, 30), err)) << "a failed initialize leaves it uninitialised";
}

TEST_F(H264EncoderTest, AsynchronousErrorFailsEncodeAndPollForGood) {
    H264Encoder encoder;
    std::string err;
    ASSERT_TRUE(encoder.initialize(settings(64, 64, 30, 30), err));
    faults::injectFault(faults::Fault::Output, -12912);
    ASSERT_TRUE(encode_frames(encoder, 64, 64, 30, 0, 1, err)) << err;
    // The error arrives on the session's thread; wait for it to land.
    std::vector<EncodedPacket> out;
    while (encoder.poll_packets(out, err, false)) std::this_thread::yield();
    faults::clearFaults();
    EXPECT_EQ(err, "x264 encode error (status -12912)");
    EXPECT_TRUE(out.empty());

    err.clear();
    EXPECT_FALSE(encode_frames(encoder, 64, 64, 30, 1, 1, err));
    EXPECT_EQ(err, "x264 encode error (status -12912)");

    encoder.note_async_error(-5);  // a later error changes nothing
    err.clear();
    EXPECT_FALSE(encoder.poll_packets(out, err, false));
    EXPECT_EQ(err, "x264 encode error (status -12912)");
    encoder.shutdown();
    EXPECT_FALSE(encoder.poll_packets(out, err, false)) << "kept after shutdown";
}

TEST_F(H264EncoderTest, MissingPlatformTimesAndAttachments) {
    faults::injectFault(faults::Fault::NoDuration);
    faults::injectFault(faults::Fault::NoDecodeTime);
    faults::injectFault(faults::Fault::NoAttachments);
    std::vector<EncodedPacket> packets = run(settings(64, 64, 7, 30, 2), 8);
    ASSERT_EQ(packets.size(), 8u);
    for (const auto& p : packets) {
        EXPECT_EQ(p.duration, 12857);
        EXPECT_EQ(p.dts, p.pts);
        EXPECT_TRUE(p.keyframe) << "a sample without attachments is a sync sample";
    }
}

TEST_F(H264EncoderTest, DroppedFramesLeaveNoTrace) {
    faults::injectFault(faults::Fault::DropFrames);
    std::vector<EncodedPacket> packets = run(settings(64, 64, 30, 30), 3);
    EXPECT_TRUE(packets.empty());
}

TEST_F(H264EncoderTest, InitializeAfterShutdownStartsClean) {
    H264Encoder encoder;
    std::string err;
    ASSERT_TRUE(encoder.initialize(settings(160, 120, 30, 30), err));
    ASSERT_TRUE(encode_frames(encoder, 160, 120, 30, 0, 3, err)) << err;
    encoder.shutdown();  // three packets left unpolled
    encoder.note_async_error(-12912);
    std::vector<uint8_t> old_avcc;
    ASSERT_TRUE(encoder.get_extradata(old_avcc));

    // A second run at another size: its own record, no old error, no old packets.
    ASSERT_TRUE(encoder.initialize(settings(320, 240, 30, 30), err)) << err;
    std::vector<uint8_t> none;
    EXPECT_FALSE(encoder.get_extradata(none));
    ASSERT_TRUE(encode_frames(encoder, 320, 240, 30, 0, 2, err)) << err;
    encoder.shutdown();
    std::vector<EncodedPacket> packets;
    ASSERT_TRUE(encoder.poll_packets(packets, err, false)) << err;
    EXPECT_EQ(packets.size(), 2u);
    std::vector<uint8_t> new_avcc;
    ASSERT_TRUE(encoder.get_extradata(new_avcc));
    EXPECT_NE(new_avcc, old_avcc);
}

// How many later frames a frame waits for before it leaves the encoder, at
// the recording's real size. A kill loses what the encoder still holds, and
// at 1 frame/s every held frame is a second of video.
TEST_F(H264EncoderTest, FramesLeaveTheEncoderWithoutWaitingForLaterOnes) {
    struct Case {
        int fps;
        int max_held;  // 0: out before the next frame arrives
    } cases[] = {
        {1, 0},
        {5, 0},
        {60, 4},  // 67 ms of held frames, the rest of 100 ms for the frame's own encoding
    };
    constexpr int kWidth = 1920, kHeight = 1080, kFrames = 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        H264Encoder encoder;
        std::string err;
        ASSERT_TRUE(encoder.initialize(settings(kWidth, kHeight, c.fps, 2 * c.fps, 0, 15000), err)) << err;
        std::vector<EncodedPacket> out;
        int held = 0;
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_TRUE(encode_frames(encoder, kWidth, kHeight, c.fps, i, 1, err)) << err;
            // A frame that is not held comes out on its own; one that is
            // held waits here in vain, which only costs the test time. Where
            // none may be held, nothing waits in vain, so the wait can be long
            // enough for a loaded machine to encode a 1080p frame.
            corvanta_test::waitFor(
                [&] {
                    EXPECT_TRUE(encoder.poll_packets(out, err, false)) << err;
                    return out.size() == static_cast<size_t>(i) + 1;
                },
                std::chrono::seconds(c.max_held == 0 ? 10 : 1));
            held = std::max(held, i + 1 - static_cast<int>(out.size()));
        }
        EXPECT_LE(held, c.max_held);
        encoder.shutdown();
        ASSERT_TRUE(encoder.poll_packets(out, err, false)) << err;
        EXPECT_EQ(out.size(), static_cast<size_t>(kFrames));
    }
}

TEST_F(H264EncoderTest, IdentityAndCaps) {
    H264Encoder encoder;
    EXPECT_STREQ(encoder.id(), "videotoolbox_h264_tex");
    const VideoEncoderCaps caps = encoder.caps();
    EXPECT_FALSE(caps.accepts_d3d11_texture);
    EXPECT_TRUE(caps.supports_dynamic_bitrate);
    EXPECT_FALSE(caps.supports_roi);
    EXPECT_FALSE(caps.supports_hdr);
    EXPECT_EQ(caps.supported_codecs, std::vector<std::string>{"h264"});
    // The interface defaults, untouched by this encoder.
    IVideoEncoder& base = encoder;
    std::string err = "kept";
    EXPECT_EQ(base.encoder_utilization_percent(), -1);
    EXPECT_EQ(base.consume_nvenc_lock_wait_ms(), 0u);
    EXPECT_EQ(base.consume_copy_sync_us() + base.consume_map_us() + base.consume_submit_us(), 0u);
    EXPECT_STREQ(base.active_input_path(), "");
    EXPECT_FALSE(base.defers_slot_release());
    EXPECT_EQ(base.create_input_pool({}, err), nullptr);
    EXPECT_EQ(err, "kept");
}

}  // namespace
