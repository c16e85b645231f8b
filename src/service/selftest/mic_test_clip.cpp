#include "service/selftest/mic_test_clip.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "platform/aac_converter.h"
#include "platform/audio_resampler.h"
#include "platform/pulse_input.h"
#include "service/recording/mic_capturer.h"
#include "util/fd_io.h"
#include "util/logger.h"
#include "util/user_runtime_dir.h"

namespace corvanta::service {

namespace mic_test_clip_detail {

// How long the test waits beyond the clip's length for the input to fill it.
constexpr int kInputGraceSeconds = 5;

int16_t float_to_int16_truncated(float v) {
    if (std::isnan(v)) return 0;
    if (v > 1.0f) return 32767;
    return static_cast<int16_t>(std::max(v, -1.0f) * 32767.0f);
}

std::vector<int16_t> resample_to_int16(platform::AudioResampler& resampler, const float* samples, size_t frames,
                                       int input_rate) {
    const size_t channels = static_cast<size_t>(resampler.outChannels());
    const size_t capacity =
        static_cast<size_t>(static_cast<double>(frames) * resampler.outRate() / input_rate) + 16;
    std::vector<float> converted(capacity * channels);
    std::vector<float*> planes(channels);
    for (size_t c = 0; c < channels; ++c) planes[c] = converted.data() + c * capacity;
    const long produced = resampler.convert(samples, frames, planes.data(), capacity);
    if (produced <= 0) return {};
    const size_t n = static_cast<size_t>(produced);
    std::vector<int16_t> pcm(n * channels);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < channels; ++c) pcm[i * channels + c] = float_to_int16_truncated(planes[c][i]);
    return pcm;
}

int recording_seconds(int seconds) {
    if (seconds <= 0) return 3;
    return seconds > 30 ? 30 : seconds;
}

int adts_sampling_frequency_index(int sample_rate) {
    // 7350 Hz (index 12) is left out: make_adts_header does not write it.
    const int index = platform::aac_sampling_frequency_index(sample_rate);
    return index > 11 ? -1 : index;
}

bool make_adts_header(size_t payload_bytes, int sampling_index, int channels, uint8_t out[7]) {
    const size_t length = payload_bytes + 7;
    if (sampling_index < 0 || sampling_index > 11 || channels < 1 || channels > 2 || length > 0x1FFF) return false;
    out[0] = 0xFF;
    out[1] = 0xF1;
    out[2] = static_cast<uint8_t>(0x40 | (sampling_index << 2));
    out[3] = static_cast<uint8_t>((channels << 6) | ((length >> 11) & 0x3));
    out[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((length & 0x7) << 5) | 0x1F);
    out[6] = 0xFC;
    return true;
}

bool append_adts_frames(const std::vector<app::encode::EncodedPacket>& packets, int sampling_index, int channels,
                        std::vector<uint8_t>& out) {
    bool all = true;
    for (const auto& packet : packets) {
        uint8_t header[7];
        if (!make_adts_header(packet.data.size(), sampling_index, channels, header)) {
            all = false;
            continue;
        }
        out.insert(out.end(), header, header + 7);
        out.insert(out.end(), packet.data.begin(), packet.data.end());
    }
    return all;
}

bool clip_path(std::string& path, std::string& err) {
    std::filesystem::path dir;
    std::string dir_err;
    if (!util::userRuntimeDirectory(dir, dir_err)) {
        err = "Could not write test clip: " + dir_err;
        return false;
    }
    path = (dir / kClipName).string();
    return true;
}

bool write_clip(const std::string& path, const std::vector<uint8_t>& bytes, std::string& err) {
    std::string why;
    if (!util::writeFileWhole(path, std::string(bytes.begin(), bytes.end()), why, 0600)) {
        err = "Could not write test clip to " + path + " (" + why + ")";
        return false;
    }
    return true;
}

ClipEncoder::ClipEncoder() = default;

ClipEncoder::~ClipEncoder() = default;

bool ClipEncoder::initialize(int input_rate, int input_channels, std::string& err, int seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (input_rate <= 0 || input_channels <= 0) {
        err = mic_capturer_detail::kNoUsableInput;
        return false;
    }
    // AAC names only the rates of its table; any other would be written as
    // one of them and play at the wrong speed, so such input is resampled.
    const bool named = adts_sampling_frequency_index(input_rate) >= 0;
    encoder_rate_ = named ? input_rate : 48000;
    encoder_channels_ = input_channels >= 2 ? 2 : 1;
    input_rate_ = input_rate;
    input_channels_ = input_channels;
    sampling_index_ = adts_sampling_frequency_index(encoder_rate_);
    if (!named) {
        resampler_ = std::make_unique<platform::AudioResampler>();
        std::string resample_err;
        if (!resampler_->configure(input_rate, input_channels, encoder_rate_, encoder_channels_, resample_err)) {
            resampler_.reset();
            err = "AAC encoder init failed: " + resample_err;
            return false;
        }
    }
    app::encode::IAudioEncoder::Config config;
    config.sample_rate = encoder_rate_;
    config.channels = encoder_channels_;
    config.bitrate_bps = 128000;
    std::string encoder_err;
    if (!encoder_.initialize(config, encoder_err)) {
        err = "AAC encoder init failed: " + encoder_err;
        return false;
    }
    wanted_frames_ = seconds > 0 ? static_cast<uint64_t>(seconds) * static_cast<uint64_t>(encoder_rate_) : 0;
    frames_taken_ = 0;
    return true;
}

bool ClipEncoder::wait_until_full(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return full_.wait_for(lock, limit, [this] { return wanted_frames_ > 0 && frames_taken_ >= wanted_frames_; });
}

uint64_t ClipEncoder::frames_taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_taken_;
}

void ClipEncoder::append(const float* samples, size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames == 0 || samples == nullptr || encoder_channels_ < 1) return;
    if (wanted_frames_ > 0 && frames_taken_ >= wanted_frames_) return;
    std::vector<int16_t> pcm;
    if (resampler_) {
        pcm = resample_to_int16(*resampler_, samples, frames, input_rate_);
        if (pcm.empty()) return;
    } else {
        const size_t out_channels = static_cast<size_t>(encoder_channels_);
        const size_t in_channels = static_cast<size_t>(input_channels_);
        pcm.resize(frames * out_channels);
        for (size_t i = 0; i < frames; ++i)
            for (size_t c = 0; c < out_channels; ++c)
                pcm[i * out_channels + c] = float_to_int16_truncated(samples[i * in_channels + c]);
    }
    // The clip ends at its length, within this buffer if need be.
    const size_t out_channels = static_cast<size_t>(encoder_channels_);
    uint64_t taken = pcm.size() / out_channels;
    if (wanted_frames_ > 0 && frames_taken_ + taken > wanted_frames_) {
        taken = wanted_frames_ - frames_taken_;
        pcm.resize(static_cast<size_t>(taken) * out_channels);
    }
    frames_taken_ += taken;
    if (wanted_frames_ > 0 && frames_taken_ >= wanted_frames_) full_.notify_all();
    std::string err;
    if (!encoder_.encode_pcm(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * sizeof(int16_t), 0, err)) {
        return;
    }
    std::vector<app::encode::EncodedPacket> packets;
    encoder_.poll_packets(packets, err);
    // A packet too long for the header's length field cannot be framed;
    // AAC-LC packets of 1024 frames never come near it.
    append_adts_frames(packets, sampling_index_, encoder_channels_, bytes_);
}

std::vector<uint8_t> ClipEncoder::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<app::encode::EncodedPacket> packets;
    std::string err;
    encoder_.drain_packets(packets, err);
    append_adts_frames(packets, sampling_index_, encoder_channels_, bytes_);
    encoder_.shutdown();
    return bytes_;
}

}  // namespace mic_test_clip_detail

using namespace mic_test_clip_detail;

bool run_mic_test(int seconds, const std::string& device_uid, std::string& path, std::string& err) {
    if (!mic_capturer_detail::request_mic_permission()) {
        err = mic_capturer_detail::kPermissionDenied;
        return false;
    }

    // Declared before the engine, which must go first: its tap uses the clip.
    ClipEncoder clip;
    platform::AudioInputEngine engine;
    // An unknown device is not an error: the default input is recorded.
    engine.selectDevice(device_uid);

    const platform::AudioInputFormat format = engine.inputFormat();
    const int length = recording_seconds(seconds);
    if (!clip.initialize(format.sample_rate, format.channels, err, length)) return false;

    engine.installTap(4096, [&clip](const float* samples, size_t frames, const platform::AudioInputFormat&, int64_t) {
        // Nothing may leave the engine's thread; a buffer that cannot be
        // encoded is dropped like an encoder error.
        try {
            clip.append(samples, frames);
        } catch (const std::exception&) {
        }
    });
    std::string engine_err;
    if (!engine.start(engine_err)) {
        engine.removeTap();
        err = "Audio engine failed to start";
        return false;
    }

    // The clip is full once it holds `length` seconds of samples, counted
    // from the input's first buffer (which may come late); an input that
    // stops delivering ends it at the limit, shorter.
    const bool whole = clip.wait_until_full(std::chrono::seconds(length + kInputGraceSeconds));

    engine.stop();
    engine.removeTap();  // returns once no tap call runs
    if (!whole) {
        LOG_WARN("mac-mic-test: the input gave " + std::to_string(clip.frames_taken()) + " of " +
                 std::to_string(static_cast<uint64_t>(length) * static_cast<uint64_t>(clip.encoder_rate())) +
                 " frames; the clip is shorter than asked");
    }

    const std::vector<uint8_t> bytes = clip.finish();
    if (bytes.empty()) {
        err = "No audio captured (mic may be muted or unavailable)";
        return false;
    }

    std::string clip_file;
    if (!clip_path(clip_file, err)) return false;
    if (!write_clip(clip_file, bytes, err)) return false;
    LOG_INFO("mac-mic-test: wrote " + std::to_string(bytes.size()) + " bytes to " + clip_file);
    path = clip_file;
    return true;
}

}  // namespace corvanta::service
