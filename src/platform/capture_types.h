#pragma once
// Records shared by the screen capture stream and its backends: what to
// capture, how, and what the stream hands its output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class PixelBuffer;

// One window (by X window id) or one display (a screen's rectangle of the root).
struct CaptureSource {
    enum class Kind { Display, Window };
    Kind kind = Kind::Display;
    uint64_t window_id = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;  // Display only, root coordinates
};

struct CaptureStreamConfig {
    int32_t width = 0;   // frame size delivered; the source is scaled to it
    int32_t height = 0;
    int64_t minimum_frame_interval_ns = 16666666;
    int32_t queue_depth = 6;  // frames in flight (held by consumers) at most
    bool shows_cursor = true;
    bool captures_audio = false;
    int32_t sample_rate = 48000;
    int32_t channel_count = 2;
};

// The status a screen sample carries; only Complete samples hold a new image.
enum class FrameStatus : int32_t {
    Complete = 0,
    Idle = 1,
    Blank = 2,
    Suspended = 3,
    Started = 4,
    Stopped = 5,
};

// Receives what a capture stream produces. Screen frames arrive on the
// serial queue the output was added with; the error on any thread.
class CaptureStreamOutput {
public:
    virtual ~CaptureStreamOutput() = default;
    // `image` is valid for the call; keep it by retaining it. `captured_ns`:
    // the steady clock (nanoseconds) when the picture was taken, which may be
    // well before the call on a busy machine; 0 when not known.
    virtual void streamDidOutputScreenFrame(PixelBuffer* image, FrameStatus status, int64_t captured_ns) = 0;
    virtual void streamDidStopWithError(const std::string& description) = 0;
};

}  // namespace platform
