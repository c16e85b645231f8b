#pragma once
// Draws a capture stream out or in by a few frames a second, as its clock
// asks: a sound card samples on its own crystal, tens to hundreds of ppm off
// the system clock, and a stream resampled by that much keeps pace with the
// clock without a cut or a pad. libswresample's compensation at one rate:
// cut off at the band's edge and in float, the filter keeps every sample as
// it is until a change of pace is first asked for, and until then the
// samples are not even copied.
//
// Threads: one caller at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

struct SwrContext;

namespace platform {

class PaceResampler {
public:
    PaceResampler(int rate, int channels);
    ~PaceResampler();
    PaceResampler(const PaceResampler&) = delete;
    PaceResampler& operator=(const PaceResampler&) = delete;

    // Interleaved 16-bit samples, replaced by what comes out at the pace asked.
    void process(std::vector<int16_t>& samples);
    // Over the next `over` frames out, `frames` more come out than go in
    // (fewer when negative); replaces what was asked before. False when it
    // cannot (no resampler): the stream goes on at its own pace.
    bool setPace(int64_t frames, int64_t over);
    // The newest frames the filter holds back (they come out with what follows).
    int64_t held() const;

private:
    bool start();

    const int rate_;
    const size_t channels_;
    SwrContext* ctx_ = nullptr;
    bool failed_ = false;
    std::vector<int16_t> out_;  // the resampler's, swapped with the caller's
};

}  // namespace platform
