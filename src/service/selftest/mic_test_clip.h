#pragma once
// The microphone test: records a few seconds from the chosen input, encodes
// them to AAC-LC and writes a raw ADTS file into this user's runtime
// directory, for the user to listen to.
//
// Threads: run_mic_test blocks the calling thread for the recording
// time while the input engine's thread encodes; one mutex shares the encoder
// and the clip bytes between the two. Calls share nothing with each other
// or with a recording in progress.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/encode/aac_encoder.h"

namespace platform {
class AudioResampler;
}

namespace corvanta::service {

// seconds: 1 to 30 (0 or less means 3, above 30 means 30); device_uid empty
// for the default input. True with the clip's absolute path, else false with
// one line in err (path untouched).
bool run_mic_test(int seconds, const std::string& device_uid, std::string& path, std::string& err);

namespace mic_test_clip_detail {

inline constexpr const char* kClipName = "corvanta_mic_test.aac";

// The recording time for the requested seconds.
int recording_seconds(int seconds);

// 32767 above 1, else max(v, -1) x 32767 truncated toward zero; NaN gives 0.
int16_t float_to_int16_truncated(float v);

// One interleaved input buffer at `input_rate` through the resampler, as
// interleaved 16-bit samples (float_to_int16_truncated) at its output rate
// and channel count; empty when it gave nothing.
std::vector<int16_t> resample_to_int16(platform::AudioResampler& resampler, const float* samples, size_t frames,
                                       int input_rate);

// The ADTS sampling-frequency index of a rate, or -1 for a rate that has none.
int adts_sampling_frequency_index(int sample_rate);

// The 7-byte ADTS header (MPEG-4, AAC LC, no CRC) of a packet of
// `payload_bytes`. False for an index outside the table, a channel count
// other than 1 or 2, or a frame too long for the 13-bit length.
bool make_adts_header(size_t payload_bytes, int sampling_index, int channels, uint8_t out[7]);

// Appends each packet to `out` as an ADTS frame: its header, then its bytes.
// A packet that cannot be framed is left out; false when one was.
bool append_adts_frames(const std::vector<app::encode::EncodedPacket>& packets, int sampling_index, int channels,
                        std::vector<uint8_t>& out);

// <user runtime directory>/corvanta_mic_test.aac, the directory created
// (0700, this user's) when missing.
bool clip_path(std::string& path, std::string& err);

// Makes `bytes` the whole clip at `path`, mode 0600 (util::writeFileWhole):
// a failed write leaves the old clip or none, never a cut one.
bool write_clip(const std::string& path, const std::vector<uint8_t>& bytes, std::string& err);

// Turns the input's float buffers into the clip's ADTS stream. The encoder
// takes the input's rate when AAC can name it, else 48000 with the input
// resampled to it; it takes the input's first one or two channels.
//
// Threads: append runs on the input engine's thread, the rest on the
// caller's; `mutex` guards the encoder, the resampler and the bytes.
class ClipEncoder {
public:
    ClipEncoder();
    ~ClipEncoder();
    ClipEncoder(const ClipEncoder&) = delete;
    ClipEncoder& operator=(const ClipEncoder&) = delete;

    // False with one line in err when the input has no usable format or the
    // encoder does not start. `seconds` (above 0) is the clip's length:
    // samples beyond it are not taken.
    bool initialize(int input_rate, int input_channels, std::string& err, int seconds = 0);
    int encoder_rate() const { return encoder_rate_; }
    int encoder_channels() const { return encoder_channels_; }
    // Interleaved samples in the input format. Encoder errors drop the buffer.
    void append(const float* samples, size_t frames);
    // Waits until the clip has its length or `limit` has passed; true when
    // it is whole. The clip's length is counted in samples taken, not in
    // time waited, so an input that starts late or stalls for a moment
    // still gives the length asked.
    bool wait_until_full(std::chrono::milliseconds limit);
    // Frames (at the encoder's rate) taken so far.
    uint64_t frames_taken();
    // Encodes what is buffered as the end of the stream; the clip's bytes.
    std::vector<uint8_t> finish();

private:
    std::mutex mutex_;
    std::condition_variable full_;
    uint64_t wanted_frames_ = 0;  // 0: no limit
    uint64_t frames_taken_ = 0;
    app::encode::AacEncoder encoder_;
    std::unique_ptr<platform::AudioResampler> resampler_;  // only for rates AAC cannot name
    int input_rate_ = 0;
    int input_channels_ = 0;
    int encoder_rate_ = 0;
    int encoder_channels_ = 0;
    int sampling_index_ = -1;
    std::vector<uint8_t> bytes_;
};

}  // namespace mic_test_clip_detail

}  // namespace corvanta::service
