#pragma once
// The H.264 compression session: BGRA pixel buffers in, H.264 access units out
// through an output callback that runs on the session's own thread, as with a
// hardware encoder session.
//
// Behaviour callers rely on:
// - created for a size; properties set before the first frame (the average
//   bit rate may also change while encoding);
// - frames carry a presentation time and a duration (any timescale; the
//   session works in 1/90000 s) and may ask for a key frame;
// - each output sample has the length-prefixed NAL units of one access unit
//   (4-byte big-endian lengths, no parameter sets in band), its times, a sync
//   flag, and the parameter sets by index (0 SPS, 1 PPS);
// - completeFrames() returns once every submitted frame's callback has run.
//   It ends the stream: later frames are refused.
//
// Backend: libx264 (length-prefixed output, headers from the encoder rather
// than repeated in band) fed I420 converted from BGRA straight into its
// picture (bgra_to_i420, BT.709); libswscale only scales a buffer whose size
// differs from the session's. 4:2:0 needs even
// dimensions, so an odd width or height is coded one pixel smaller.
//
// Threads: encodeFrame() queues the retained buffer and returns; the thread
// "H264Convert" converts each as it comes and lets the buffer go, and the
// session thread "H264Session" encodes and calls back, so the caller's
// capture thread never waits for the encoder, nor does a busy encoder keep
// the capture's buffers. When eight frames are already
// waiting, encodeFrame() blocks until one is taken (back-pressure instead of
// unbounded memory). Properties, encodeFrame, completeFrames and invalidate
// come from one caller thread at a time. queue_mutex_ guards the frame queue
// and the session state; encoder_mutex_ guards the x264 handle, which the
// session thread and a bit-rate change share.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media_time.h"

namespace platform {

class PixelBuffer;

// Session status codes (0 is success).
namespace h264_status {
constexpr int32_t kOk = 0;
constexpr int32_t kPropertyNotSupported = -12900;
constexpr int32_t kParameter = -12902;
constexpr int32_t kInvalidSession = -12903;
constexpr int32_t kAllocationFailed = -12904;
constexpr int32_t kCouldNotCreateEncoder = -12908;
constexpr int32_t kEncoderMalfunction = -12912;
}  // namespace h264_status

enum class H264Property {
    RealTime,              // 0 or 1
    AllowFrameReordering,  // 0 or 1
    ProfileLevel,          // kH264ProfileHighAutoLevel
    MaxKeyFrameInterval,   // frames, 1 or more
    ExpectedFrameRate,     // frames per second, 1 or more
    AverageBitRate,        // bits per second, 1 .. INT32_MAX; may change while encoding
    ColorPrimaries,        // kH264ColorITU_R_709_2
    TransferFunction,      // kH264ColorITU_R_709_2
    YCbCrMatrix,           // kH264ColorITU_R_709_2
};
constexpr int64_t kH264ProfileHighAutoLevel = 1;
constexpr int64_t kH264ColorITU_R_709_2 = 1;

// One encoded access unit as handed to the output callback. The pointers are
// valid for the duration of the callback only.
struct H264EncodedSample {
    const uint8_t* data = nullptr;  // the length-prefixed NAL units; null: no data
    size_t size = 0;
    MediaTime pts;
    MediaTime dts;
    MediaTime duration;
    bool has_attachments = true;
    bool not_sync = false;  // attachment: the sample is not a sync sample

    // The parameter set at `index` (0 SPS, 1 PPS) without start code or
    // length; `count` (when given) receives how many there are.
    int32_t parameterSetAtIndex(size_t index, const uint8_t** set, size_t* setSize, size_t* count) const;

    const std::vector<std::vector<uint8_t>>* parameter_sets = nullptr;
};

// `sample` is null for a frame the session dropped.
using H264OutputCallback = void (*)(void* refcon, int32_t status, const H264EncodedSample* sample);

class H264CompressionSession {
public:
    // Fills `status` and returns null when the session cannot be made.
    static std::unique_ptr<H264CompressionSession> create(int width, int height,
                                                          H264OutputCallback callback, void* refcon,
                                                          int32_t& status);
    ~H264CompressionSession();  // invalidate()

    H264CompressionSession(const H264CompressionSession&) = delete;
    H264CompressionSession& operator=(const H264CompressionSession&) = delete;

    int32_t setProperty(H264Property key, int64_t value);

    // Opens the encoder with the properties set so far; the first frame does
    // so when this was not called.
    int32_t prepareToEncodeFrames();

    // Retains `buffer` until the frame is encoded.
    int32_t encodeFrame(PixelBuffer* buffer, MediaTime pts, MediaTime duration, bool forceKeyFrame);

    int32_t completeFrames();

    // Stops the session thread and discards frames not yet encoded. Idempotent.
    void invalidate();

    // "libx264 core <build>": the encoder that does the work on this machine.
    static std::string encoderName();

    class Impl;

private:
    explicit H264CompressionSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Makes the session fail on purpose, so that callers' error paths can be
// exercised. Process-wide; a fault stays until cleared.
namespace h264_session_testing {
enum class Fault {
    Create,          // create() fails with the status
    EncodeFrame,     // encodeFrame() refuses frames with the status
    Output,          // output callbacks report the status instead of a sample
    DropFrames,      // output callbacks carry no sample
    NoDecodeTime,    // samples carry an invalid decode time
    NoDuration,      // samples carry an invalid duration
    NoAttachments,   // samples carry no attachments
};
void injectFault(Fault fault, int32_t status = h264_status::kEncoderMalfunction);
void clearFaults();
}  // namespace h264_session_testing

}  // namespace platform
