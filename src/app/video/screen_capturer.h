#pragma once
// Window and display capture at a constant frame rate, with the system audio
// of the captured content as a source that the recording's mix drains on
// the video's clock (platform::SoundSource).
//
// Calling order: construct; initialize; start; any number of pause/resume,
// frame_stats, epoch_steady_us and system_audio; stop; destroy.
// Threads: initialize, start, stop and destruction come from one thread at
// a time and never overlap other calls; the rest may overlap each other.
// Frames arrive on the queue "com.corvanta.sck.pacing". When stop returns,
// no callback runs or will run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/encode/gpu/gpu_types.h"

namespace platform {
class SoundSource;
}

namespace app::video {

enum class CaptureKind : int32_t {
    Display = 0,
    Window = 1,  // any other value is a display
};

struct VideoCapturerConfig {
    int32_t width = 0;     // 0 or less: the source's width
    int32_t height = 0;    // 0 or less: the source's height
    int32_t fps = 60;      // below 1 means 60
    uint64_t target_id = 0;  // X window id, or RandR output id; 0 with Display: the first display
    CaptureKind kind = CaptureKind::Display;
    bool show_cursor = true;
    bool capture_audio = false;
};

struct VideoFrameMeta {
    int32_t width = 0;
    int32_t height = 0;
    int64_t pts = 0;  // 1/90000 s
    uint64_t frame_index = 0;
};

// The handle's native_texture is a platform::PixelBuffer, valid for the call;
// a consumer that keeps it retains it.
using FrameCallback =
    std::function<void(const app::encode::gpu::GpuFrameHandle&, const VideoFrameMeta&)>;

class IVideoCapturer {
public:
    virtual ~IVideoCapturer() = default;
    virtual bool initialize(const VideoCapturerConfig& config, std::string& err) = 0;
    virtual bool start(FrameCallback callback, std::string& err) = 0;
    virtual void stop() = 0;
    virtual app::encode::gpu::CaptureDeviceHandle device() const { return {}; }
};

class ScreenCapturer : public IVideoCapturer {
public:
    ScreenCapturer();
    ~ScreenCapturer() override;  // stop()
    ScreenCapturer(const ScreenCapturer&) = delete;
    ScreenCapturer& operator=(const ScreenCapturer&) = delete;

    // Resolves the window or display and the stream configuration.
    bool initialize(const VideoCapturerConfig& config, std::string& err) override;
    // Starts capture and pacing. A second start without stop is refused.
    bool start(FrameCallback callback, std::string& err) override;
    // Stops pacing and capture and releases the stream; initialize again
    // before the next start. Safe when never started and more than once.
    void stop() override;

    void pause();
    void resume();
    // The system audio, from start on, at 48 kHz stereo: null when it was
    // not asked for or could not be had (no audio server). It records on
    // after stop until its holders let it go.
    std::shared_ptr<platform::SoundSource> system_audio() const;
    // Called once, on the capture's queue, when the source goes away (a
    // closed window); frames go on repeating the last picture until stop.
    // Never called once stop has returned. Takes effect at the next start.
    void set_stop_callback(std::function<void(const std::string&)> callback);
    // Steady clock (microseconds) at the first captured frame; 0 before it.
    int64_t epoch_steady_us() const;
    // Frames received from the stream, frames emitted, active nanoseconds.
    void frame_stats(uint64_t& received, uint64_t& emitted, uint64_t& active_ns) const;
    // The size every frame will have (even), from initialize on; false before.
    bool frame_size(int32_t& width, int32_t& height) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace app::video
