#pragma once
// The capture stream's output: emits screen frames on a fixed grid of the
// frame rate (pts in 1/90000 s) from its own pacing queue, each point with
// the newest picture taken by half a period after it (by when it was taken,
// not when it arrived: on a busy machine a picture or a tick may come late,
// and a late tick makes up the points it missed; the grid starts when the
// first picture was taken). The sound keeps the same clock in the recording's
// mix, which starts at the first frame's capture time (epochSteadyUs).
//
// The media clock is injected (steady clock nanoseconds in production) so
// that the pacing can be driven step by step; the pacing timer itself runs
// on the steady clock.
//
// Threads: frames come from the stream's sample queue, ticks from the pacing
// queue "com.corvanta.sck.pacing", everything else from the capturer's
// caller. `mutex_` guards the held frames, the clock origin, the pause state
// and the last tick; the counters read by frameStats and epochSteadyUs are
// atomics. Callbacks run outside the lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/video/screen_capturer.h"
#include "platform/capture_types.h"
#include "platform/pixel_buffer.h"

namespace platform {
class DispatchQueue;
class DispatchTimer;
}  // namespace platform

namespace app::video {

namespace capture_pacer_detail {

// Pictures taken but not yet due that are held at most (each holds one of
// the capture's few buffers).
constexpr size_t kMaxWaitingFrames = 3;

// A tick makes up at most this much of the grid it missed; a longer stall
// leaves a gap rather than a burst of repeated frames.
constexpr int kMaxCatchUpSeconds = 1;

}  // namespace capture_pacer_detail

// Monotonic nanoseconds.
using MediaClock = std::function<uint64_t()>;
uint64_t steady_clock_ns();

class CapturePacer : public platform::CaptureStreamOutput,
                     public std::enable_shared_from_this<CapturePacer> {
public:
    // fps 0 or less becomes 60.
    CapturePacer(FrameCallback video, int fps, MediaClock clock = &steady_clock_ns);
    ~CapturePacer() override;

    void streamDidOutputScreenFrame(platform::PixelBuffer* image, platform::FrameStatus status,
                                    int64_t captured_ns) override;
    void streamDidStopWithError(const std::string& description) override;

    // Starts the pacing timer. The first screen frame is grid point 0; the
    // ticks follow the grid. The output must be owned by a shared_ptr.
    void startPacing();
    // After it returns no frame callback runs or will run (from a callback
    // itself it only prevents further ones).
    void stopPacing();
    // One pacing tick: emits every grid point that is due (half a period
    // has passed it) and was not emitted yet, each with the newest picture
    // taken by then.
    void emitPacedFrame();

    void pause();
    void resume();
    void frameStats(uint64_t* real, uint64_t* emitted, uint64_t* activeNs);
    int64_t epochSteadyUs() const { return epoch_steady_us_.load(); }
    int fps() const { return fps_; }

private:
    // A picture not yet due, with the active time at which it was taken.
    struct HeldFrame {
        platform::PixelBufferRef image;
        uint64_t active_ns = 0;
    };

    uint64_t activeNsLocked(uint64_t now) const;
    void alignPacingLocked(uint64_t active);

    FrameCallback cb_;
    MediaClock clock_;
    const int fps_;

    std::atomic<int64_t> epoch_steady_us_{0};
    std::atomic<uint64_t> real_screen_frames_{0};
    std::atomic<uint64_t> emitted_frames_{0};  // also the next frame_index

    std::shared_ptr<platform::DispatchQueue> pacing_queue_;
    std::unique_ptr<platform::DispatchTimer> pacing_timer_;

    mutable std::mutex mutex_;
    platform::PixelBufferRef last_image_;          // the picture of the last point emitted
    std::deque<HeldFrame> pending_frames_;         // taken after it, oldest first
    uint64_t start_ns_ = 0;  // media clock at the first accepted frame
    bool have_start_ = false;
    bool stopped_ = false;
    int64_t last_frame_index_ = -1;
    bool paused_ = false;
    uint64_t pause_start_ns_ = 0;
    uint64_t total_paused_ns_ = 0;
};

}  // namespace app::video
