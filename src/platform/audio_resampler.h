#pragma once
// Sample-rate and channel conversion of 32-bit float audio (libswresample).
// Channels are mapped, not mixed: output channel c takes input channel c, or
// the input's last channel when the input has fewer (mono feeds both sides
// of stereo; stereo to mono keeps the first channel).
//
// Threads: one thread at a time; no lock.

#include <cstddef>
#include <string>

struct SwrContext;

namespace platform {

class AudioResampler {
public:
    AudioResampler() = default;
    ~AudioResampler();
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    bool configure(int inRate, int inChannels, int outRate, int outChannels, std::string& err);
    int outRate() const { return out_rate_; }
    int outChannels() const { return out_channels_; }

    // Converts interleaved input into `outChannels` planes of at most
    // `capacity` frames each. Returns the frames written, or -1 on error.
    long convert(const float* input, size_t inputFrames, float* const* outPlanes, size_t capacity);

private:
    SwrContext* ctx_ = nullptr;
    int out_rate_ = 0;
    int out_channels_ = 0;
};

}  // namespace platform
