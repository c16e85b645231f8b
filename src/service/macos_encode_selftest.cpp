#include "service/macos_encode_selftest.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/encode/v2/audiotoolbox_aac_encoder.h"
#include "app/encode/v2/encoder_registry.h"
#include "app/encode/v2/hybrid_mp4_muxer.h"
#include "platform/pixel_buffer.h"
#include "util/logger.h"

namespace corvanta::service {

namespace macos_encode_selftest_detail {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
constexpr int kFrames = 60;
constexpr int64_t kFrameTicks = 90000 / kFps;
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kAudioFrames = 2 * kSampleRate;

int fail(const std::string& line, int code) {
    LOG_ERROR(line);
    return code;
}

// A moving gradient: every pixel changes from frame to frame.
void fill_frame(platform::PixelBuffer& buffer, int i) {
    buffer.lockBaseAddress(false);
    uint8_t* base = buffer.baseAddress();
    const size_t stride = buffer.bytesPerRow();
    for (int y = 0; y < buffer.height(); ++y) {
        uint8_t* row = base + static_cast<size_t>(y) * stride;
        for (int x = 0; x < buffer.width(); ++x) {
            row[4 * x + 0] = static_cast<uint8_t>((x + 4 * i) % 256);
            row[4 * x + 1] = static_cast<uint8_t>((y + 2 * i) % 256);
            row[4 * x + 2] = static_cast<uint8_t>((x + y + i) % 256);
            row[4 * x + 3] = 255;
        }
    }
    buffer.unlockBaseAddress(false);
}

// 2 s of a 440 Hz tone, the same sample on both channels, 16-bit little-endian.
std::vector<uint8_t> make_tone() {
    std::vector<uint8_t> pcm(static_cast<size_t>(kAudioFrames) * kChannels * 2);
    for (int n = 0; n < kAudioFrames; ++n) {
        const auto sample = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * n / kSampleRate));
        const auto bits = static_cast<uint16_t>(sample);
        for (int c = 0; c < kChannels; ++c) {
            const size_t at = (static_cast<size_t>(n) * kChannels + c) * 2;
            pcm[at] = static_cast<uint8_t>(bits & 0xFF);
            pcm[at + 1] = static_cast<uint8_t>(bits >> 8);
        }
    }
    return pcm;
}

}  // namespace macos_encode_selftest_detail

int run_macos_encode_selftest(const std::string& path) {
    using namespace app::encode::v2;
    using namespace macos_encode_selftest_detail;
    std::string err;

    register_builtin_video_encoders();
    const std::string id = select_default_encoder_id();
    LOG_INFO("selftest: default encoder id = '" + id + "'");

    std::unique_ptr<IVideoEncoder> encoder = create_video_encoder(id);
    if (!encoder) return fail("selftest: no encoder available", 2);

    EncoderSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.fps = kFps;
    settings.bitrate_kbps = 15000;
    settings.keyframe_interval = 60;
    settings.b_frames = 0;
    if (!encoder->initialize(settings, err)) return fail("selftest: encoder init failed: " + err, 3);

    for (int i = 0; i < kFrames; ++i) {
        platform::PixelBufferRef buffer =
            platform::PixelBufferRef::adopt(platform::PixelBuffer::create(kWidth, kHeight));
        if (!buffer) return fail("selftest: CVPixelBufferCreate failed", 4);
        fill_frame(*buffer.get(), i);
        EncodeFrame frame;
        frame.width = kWidth;
        frame.height = kHeight;
        frame.pts = i * kFrameTicks;
        frame.force_keyframe = false;
        frame.gpu.native_texture = buffer.get();
        frame.gpu.slot = -1;
        if (!encoder->encode(frame, err)) {
            return fail("selftest: encode failed at frame " + std::to_string(i) + ": " + err, 5);
        }
    }

    encoder->shutdown();
    std::vector<EncodedPacket> video;
    if (!encoder->poll_packets(video, err, false)) return fail("selftest: poll_packets failed: " + err, 6);
    LOG_INFO("selftest: encoded " + std::to_string(video.size()) + " packets");
    if (video.empty()) return fail("selftest: no packets produced", 7);

    std::vector<uint8_t> avcc;
    if (!encoder->get_extradata(avcc) || avcc.empty()) return fail("selftest: no avcC extradata", 8);

    const std::vector<uint8_t> pcm = make_tone();
    AudioToolboxAacEncoder aac;
    IAudioEncoder::Config audio_config;
    audio_config.sample_rate = kSampleRate;
    audio_config.channels = kChannels;
    audio_config.bitrate_bps = 160000;
    if (!aac.initialize(audio_config, err)) return fail("selftest: aac init failed: " + err, 12);
    if (!aac.encode_pcm(pcm.data(), pcm.size(), 0, err)) return fail("selftest: aac encode failed: " + err, 13);
    std::vector<EncodedPacket> audio;
    if (!aac.drain_packets(audio, err)) return fail("selftest: aac drain failed: " + err, 14);
    LOG_INFO("selftest: encoded " + std::to_string(audio.size()) + " AAC packets");

    HybridMp4Muxer::Config config;
    config.path = path;
    config.video_width = kWidth;
    config.video_height = kHeight;
    config.video_fps = kFps;
    config.video_fourcc = "avc1";
    config.video_extradata = avcc;
    if (!audio.empty()) {
        config.audio_sample_rate = kSampleRate;
        config.audio_channels = kChannels;
        config.audio_fourcc = "mp4a";
        config.audio_extradata = aac.extradata();
    }

    HybridMp4Muxer muxer;
    if (!muxer.open(config, err)) return fail("selftest: muxer open failed: " + err, 9);
    for (EncodedPacket& packet : video) {
        if (!muxer.write_packet(std::move(packet), err)) return fail("selftest: write_packet failed: " + err, 10);
    }
    for (EncodedPacket& packet : audio) {
        if (!muxer.write_packet(std::move(packet), err)) {
            return fail("selftest: audio write_packet failed: " + err, 15);
        }
    }
    if (!muxer.close_clean(err)) return fail("selftest: muxer close failed: " + err, 11);

    LOG_INFO("selftest: wrote " + path + " (" + std::to_string(muxer.bytes_written()) + " bytes, " +
             std::to_string(muxer.video_samples_written()) + " video samples)");
    return 0;
}

}  // namespace corvanta::service
