#pragma once
// The AAC-LC audio converter: interleaved signed 16-bit PCM in, raw AAC
// access units of 1024 frames out, pulled one call at a time like an audio
// converter with an input procedure.
//
// fillComplexBuffer() asks `input` for PCM as it needs it. The input
// procedure answers with frames, or with none and either status 0 (end of
// stream: the converter then encodes what it holds and flushes its delayed
// packets) or a non-zero status ("no data yet": fillComplexBuffer returns
// that status with the packets made so far, and the next call continues).
//
// Backend: libavcodec's native "aac" encoder on planar float. Its delay at
// the start of the stream is kPrimingFrames.
//
// Threads: no thread of its own; one caller at a time (the input procedure
// runs synchronously inside fillComplexBuffer on the caller's thread).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

namespace aac_status {
constexpr int32_t kOk = 0;
constexpr int32_t kFormatNotSupported = 0x666d743f;    // 'fmt?'
constexpr int32_t kPropertyNotSupported = 0x70726f70;  // 'prop'
constexpr int32_t kInvalidOutputSize = 0x696e737a;     // 'insz'
constexpr int32_t kEncoderFailed = 0x21656e63;         // '!enc'
}  // namespace aac_status

// The sampling-frequency index AAC gives `sampleRate` (ISO/IEC 14496-3: 0
// for 96000 Hz down to 12 for 7350 Hz); -1 for a rate AAC does not define.
int aac_sampling_frequency_index(int sampleRate);

// Supplies at most `*ioFrames` frames: sets `*ioFrames` to the number given
// and `*data` to their interleaved samples (valid until the next call).
using AacInputProc = int32_t (*)(void* context, uint32_t* ioFrames, const int16_t** data);

class AacConverter {
public:
    static constexpr int kFramesPerPacket = 1024;
    static constexpr int kPrimingFrames = 1024;

    // 1 to 6 channels at one of the sample rates AAC defines (96000 down to
    // 7350 Hz); anything else fails with kFormatNotSupported.
    static std::unique_ptr<AacConverter> create(int sampleRate, int channels, int32_t& status);
    ~AacConverter();

    AacConverter(const AacConverter&) = delete;
    AacConverter& operator=(const AacConverter&) = delete;

    // Bits per second; only before the first PCM is taken.
    int32_t setEncodeBitRate(uint32_t bitsPerSecond);
    uint32_t encodeBitRate() const;

    // The encoder's delay as the opened encoder reports it (kPrimingFrames).
    int primingFrames() const;

    // Makes at most `*ioPackets` packets (one packet per call is what callers
    // ask for). On return `*ioPackets` holds the number made and, for one
    // packet, `*packetBytes` its size in `out`.
    int32_t fillComplexBuffer(AacInputProc input, void* context, uint32_t* ioPackets, uint8_t* out,
                              uint32_t outCapacity, uint32_t* packetBytes);

    class Impl;

private:
    explicit AacConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

namespace aac_converter_testing {
enum class Fault {
    Create,  // create() fails with the status
    Fill,    // fillComplexBuffer() fails with the status
};
void injectFault(Fault fault, int32_t status);
void clearFaults();
}  // namespace aac_converter_testing

}  // namespace platform
