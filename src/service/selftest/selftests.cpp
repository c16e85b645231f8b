#include "service/selftest/selftests.h"

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/encode/aac_encoder.h"
#include "app/encode/encoder_registry.h"
#include "app/encode/hybrid_mp4_muxer.h"
#include "app/video/screen_capturer.h"
#include "platform/pixel_buffer.h"
#include "util/logger.h"

namespace corvanta::service {

namespace selftests_detail {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
constexpr int kFrames = 60;
constexpr int64_t kFrameTicks = 90000 / kFps;
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kAudioFrames = 2 * kSampleRate;

// Both tests encode at 30 frames/s, 15 Mbit/s, a key frame every 2 s, no B-frames.
app::encode::EncoderSettings encoder_settings(int width, int height) {
    return {.width = width, .height = height, .fps = kFps, .bitrate_kbps = 15000, .keyframe_interval = 60,
            .b_frames = 0};
}

// An MP4 of the video track alone; the encode self-test adds its audio.
app::encode::HybridMp4Muxer::Config video_mux_config(const std::string& path, int width, int height,
                                                     std::vector<uint8_t> avcc) {
    app::encode::HybridMp4Muxer::Config config;
    config.path = path;
    config.video_width = width;
    config.video_height = height;
    config.video_fps = kFps;
    config.video_fourcc = "avc1";
    config.video_extradata = std::move(avcc);
    return config;
}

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

int capture_seconds(int seconds) { return seconds > 0 ? seconds : 3; }

std::string seconds_text(std::chrono::milliseconds span) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(span.count()) / 1000.0);
    return text;
}

std::chrono::seconds capture_deadline(int seconds) {
    // A busy machine skips pacing ticks (about two in five were seen during
    // a parallel test run): time enough for the frames to come anyway.
    return std::chrono::seconds(2 * static_cast<int64_t>(capture_seconds(seconds)) + 5);
}

// The capture self-test is run by hand from a terminal, where the log file is
// out of sight: its failure line goes to standard error as well.
int fail_aloud(const std::string& line, int code) {
    LOG_ERROR(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    return code;
}

// What the frame callback builds up while the calling thread waits.
struct CaptureState {
    std::mutex mutex;  // guards every field below
    std::condition_variable changed;  // a frame was taken, or the callback failed
    uint64_t wanted = 0;              // frames to take; later ones are ignored
    std::unique_ptr<app::encode::IVideoEncoder> encoder;
    std::vector<app::encode::EncodedPacket> packets;
    uint64_t frames = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool failed = false;
    std::string error;
};

// Pacing queue, once per frame. The first frame decides the encoder's size;
// the frame's own time is not used, frames are stamped by count.
void encode_captured_frame(CaptureState& state, const app::encode::gpu::GpuFrameHandle& gpu,
                           const app::video::VideoFrameMeta& meta) {
    using namespace app::encode;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.failed || state.frames >= state.wanted) return;
    // Whatever ends this call, the waiting thread looks again.
    struct Notify {
        std::condition_variable& cv;
        ~Notify() { cv.notify_all(); }
    } notify{state.changed};
    std::string err;
    try {
        if (!state.encoder) {
            state.width = meta.width;
            state.height = meta.height;
            state.encoder = create_video_encoder(select_default_encoder_id());
            if (!state.encoder) {
                state.failed = true;
                state.error = "no encoder available";
                return;
            }
            if (!state.encoder->initialize(encoder_settings(meta.width, meta.height), err)) {
                state.failed = true;
                state.error = "encoder init failed: " + err;
                state.encoder.reset();
                return;
            }
        }
        EncodeFrame frame;
        frame.width = meta.width;
        frame.height = meta.height;
        frame.pts = static_cast<int64_t>(state.frames) * kFrameTicks;
        frame.force_keyframe = false;
        frame.gpu = gpu;
        if (!state.encoder->encode(frame, err)) {
            state.failed = true;
            state.error = "encode failed: " + err;
            return;
        }
        ++state.frames;
        state.encoder->poll_packets(state.packets, err, false);
    } catch (const std::exception& e) {
        // Nothing may leave the capturer's queue.
        state.failed = true;
        state.error = std::string("encode failed: ") + e.what();
    }
}

}  // namespace selftests_detail

int run_encode_selftest(const std::string& path) {
    using namespace app::encode;
    using namespace selftests_detail;
    std::string err;

    register_builtin_video_encoders();
    const std::string id = select_default_encoder_id();
    LOG_INFO("selftest: default encoder id = '" + id + "'");

    std::unique_ptr<IVideoEncoder> encoder = create_video_encoder(id);
    if (!encoder) return fail("selftest: no encoder available", 2);

    if (!encoder->initialize(encoder_settings(kWidth, kHeight), err)) {
        return fail("selftest: encoder init failed: " + err, 3);
    }

    for (int i = 0; i < kFrames; ++i) {
        platform::PixelBufferRef buffer =
            platform::PixelBufferRef::adopt(platform::PixelBuffer::create(kWidth, kHeight));
        if (!buffer) return fail("selftest: pixel buffer allocation failed", 4);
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
    AacEncoder aac;
    IAudioEncoder::Config audio_config;
    audio_config.sample_rate = kSampleRate;
    audio_config.channels = kChannels;
    audio_config.bitrate_bps = 160000;
    if (!aac.initialize(audio_config, err)) return fail("selftest: aac init failed: " + err, 12);
    if (!aac.encode_pcm(pcm.data(), pcm.size(), 0, err)) return fail("selftest: aac encode failed: " + err, 13);
    std::vector<EncodedPacket> audio;
    if (!aac.drain_packets(audio, err)) return fail("selftest: aac drain failed: " + err, 14);
    LOG_INFO("selftest: encoded " + std::to_string(audio.size()) + " AAC packets");

    HybridMp4Muxer::Config config = video_mux_config(path, kWidth, kHeight, avcc);
    if (!audio.empty()) {
        config.audio_sample_rate = kSampleRate;
        config.audio_channels = kChannels;
        config.audio_extradata = aac.extradata();
        config.audio_priming = aac.priming_samples();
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

int run_capture_selftest(const std::string& path, int seconds) {
    return selftests_detail::capture_within(path, seconds, selftests_detail::capture_deadline(seconds));
}

int selftests_detail::capture_within(const std::string& path, int seconds, std::chrono::milliseconds deadline) {
    using namespace app::encode;
    std::string err;

    register_builtin_video_encoders();
    CaptureState state;
    // The length asked for is a number of frames: each frame is stamped by
    // its count, so the file holds exactly `seconds` at 30 frames/s however
    // late the first frame comes.
    state.wanted = static_cast<uint64_t>(capture_seconds(seconds)) * kFps;

    app::video::ScreenCapturer capturer;
    app::video::VideoCapturerConfig config;
    config.width = 0;
    config.height = 0;
    config.fps = kFps;
    config.target_id = 0;
    config.kind = app::video::CaptureKind::Display;
    config.show_cursor = true;
    config.capture_audio = false;
    if (!capturer.initialize(config, err)) return fail_aloud("capture-selftest: " + err, 2);
    if (!capturer.start(
            [&state](const gpu::GpuFrameHandle& gpu, const app::video::VideoFrameMeta& meta) {
                encode_captured_frame(state, gpu, meta);
            },
            err)) {
        return fail_aloud("capture-selftest: start failed: " + err, 3);
    }
    {
        std::unique_lock<std::mutex> wait(state.mutex);
        state.changed.wait_for(wait, deadline,
                               [&state] { return state.failed || state.frames >= state.wanted; });
    }
    capturer.stop();

    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.failed) return fail_aloud("capture-selftest: " + state.error, 4);
    // Fewer frames than asked: the file keeps those that came, and the test fails.
    std::string shortfall;
    if (state.encoder && state.frames < state.wanted) {
        shortfall = "capture-selftest: only " + std::to_string(state.frames) + " of " +
                    std::to_string(state.wanted) + " frames arrived in " + seconds_text(deadline) + " s; " + path +
                    " is shorter than asked";
    }
    if (!state.encoder) {
        return fail_aloud(
            "capture-selftest: no frames captured \xE2\x80\x94 is the X display (DISPLAY) showing anything, and "
            "may this user read it?",
            5);
    }

    state.encoder->shutdown();
    state.encoder->poll_packets(state.packets, err, false);
    LOG_INFO("capture-selftest: captured " + std::to_string(state.frames) + " frames, " +
             std::to_string(state.packets.size()) + " packets");
    if (state.packets.empty()) return fail_aloud("capture-selftest: no packets produced", 6);

    std::vector<uint8_t> avcc;
    if (!state.encoder->get_extradata(avcc) || avcc.empty()) {
        return fail_aloud("capture-selftest: no avcC extradata", 7);
    }

    HybridMp4Muxer muxer;
    if (!muxer.open(video_mux_config(path, state.width, state.height, avcc), err)) return fail_aloud("capture-selftest: muxer open failed: " + err, 8);
    for (EncodedPacket& packet : state.packets) {
        if (!muxer.write_packet(std::move(packet), err)) {
            return fail_aloud("capture-selftest: write_packet failed: " + err, 9);
        }
    }
    if (!muxer.close_clean(err)) return fail_aloud("capture-selftest: muxer close failed: " + err, 10);

    LOG_INFO("capture-selftest: wrote " + path + " (" + std::to_string(muxer.bytes_written()) + " bytes, " +
             std::to_string(state.width) + "x" + std::to_string(state.height) + ")");
    if (!shortfall.empty()) return fail_aloud(shortfall, 11);
    return 0;
}

}  // namespace corvanta::service
