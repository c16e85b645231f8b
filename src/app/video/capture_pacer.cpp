#include "app/video/capture_pacer.h"

#include <algorithm>
#include <chrono>

#include "platform/dispatch_queue.h"
#include "util/logger.h"

namespace app::video {

using namespace capture_pacer_detail;

uint64_t steady_clock_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

CapturePacer::CapturePacer(FrameCallback video, int fps, MediaClock clock)
    : cb_(std::move(video)), clock_(std::move(clock)), fps_(fps > 0 ? fps : 60) {}

CapturePacer::~CapturePacer() {
    if (pacing_timer_) pacing_timer_->cancel();
}

uint64_t CapturePacer::activeNsLocked(uint64_t now) const {
    if (!have_start_ || now < start_ns_) return 0;
    uint64_t elapsed = now - start_ns_;
    return elapsed > total_paused_ns_ ? elapsed - total_paused_ns_ : 0;
}

void CapturePacer::streamDidOutputScreenFrame(platform::PixelBuffer* image, platform::FrameStatus status,
                                              int64_t captured_ns) {
    if (!image || status != platform::FrameStatus::Complete) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        const uint64_t now = clock_();
        // A picture handed over late keeps the time it was taken.
        const uint64_t taken =
            captured_ns > 0 ? std::min(static_cast<uint64_t>(captured_ns), now) : now;
        if (!have_start_) {
            start_ns_ = taken;
            epoch_steady_us_.store(static_cast<int64_t>(start_ns_ / 1000));
            have_start_ = true;
            // A tick at once puts the timer in phase with the grid this picture starts.
            if (pacing_timer_) pacing_timer_->reschedule(std::chrono::nanoseconds(0));
        }
        // Taken during a pause: it belongs where the pause began.
        HeldFrame frame;
        frame.image = platform::PixelBufferRef::retain(image);
        frame.active_ns = activeNsLocked(paused_ ? std::min(taken, pause_start_ns_) : taken);
        pending_frames_.push_back(std::move(frame));
        // Pacing held up for long: the oldest waiting pictures go rather than
        // every capture buffer. One the next point would show anyway becomes
        // the held picture; a later one is dropped (its point repeats the one
        // before instead of showing a picture early).
        const uint64_t period = 1000000000ULL / static_cast<uint64_t>(fps_);
        const uint64_t next_until = static_cast<uint64_t>(last_frame_index_ + 1) * period + period / 2;
        while (pending_frames_.size() > kMaxWaitingFrames) {
            if (!last_image_ || pending_frames_.front().active_ns <= next_until)
                last_image_ = std::move(pending_frames_.front().image);
            pending_frames_.pop_front();
        }
    }
    real_screen_frames_.fetch_add(1);
}

void CapturePacer::startPacing() {
    // Under the lock: frame intake reads the timer to bring the first tick forward.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = false;
    if (pacing_timer_) return;
    pacing_queue_ = std::make_shared<platform::DispatchQueue>("com.corvanta.sck.pacing");
    std::weak_ptr<CapturePacer> weak = weak_from_this();
    pacing_timer_ = std::make_unique<platform::DispatchTimer>(
        pacing_queue_, std::chrono::nanoseconds(1000000000LL / fps_), [weak] {
            if (auto self = weak.lock()) self->emitPacedFrame();
        });
    pacing_timer_->start();
    // A frame that came before the pacing started is due already.
    if (have_start_) pacing_timer_->reschedule(std::chrono::nanoseconds(0));
}

void CapturePacer::stopPacing() {
    if (pacing_timer_) pacing_timer_->cancel();  // waits for a tick in progress
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    last_image_.reset();
    pending_frames_.clear();
    lock.unlock();
    pacing_timer_.reset();
    pacing_queue_.reset();
}

void CapturePacer::emitPacedFrame() {
    struct Out {
        platform::PixelBufferRef image;
        VideoFrameMeta meta;
    };
    std::vector<Out> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || paused_ || !have_start_) return;
        const uint64_t active = activeNsLocked(clock_());
        alignPacingLocked(active);
        // A point is due once half a period has passed it: its picture is the
        // newest taken by then. A late tick makes up every point it missed.
        const uint64_t period = 1000000000ULL / static_cast<uint64_t>(fps_);
        if (active < period / 2) return;
        const auto due = static_cast<int64_t>((active - period / 2) / period);
        int64_t point = std::max(last_frame_index_ + 1, due - static_cast<int64_t>(kMaxCatchUpSeconds) * fps_ + 1);
        for (; point <= due; ++point) {
            const uint64_t until = static_cast<uint64_t>(point) * period + period / 2;
            while (!pending_frames_.empty() && pending_frames_.front().active_ns <= until) {
                last_image_ = std::move(pending_frames_.front().image);
                pending_frames_.pop_front();
            }
            if (!last_image_) continue;
            Out o;
            o.image = last_image_;
            o.meta.pts = point * (90000 / fps_);
            o.meta.frame_index = emitted_frames_.fetch_add(1);
            o.meta.width = o.image->width();
            o.meta.height = o.image->height();
            out.push_back(std::move(o));
        }
        last_frame_index_ = std::max(last_frame_index_, due);
    }
    for (const Out& o : out) {
        if (!cb_) break;
        app::encode::gpu::GpuFrameHandle handle;
        handle.native_texture = o.image.get();
        handle.slot = -1;
        cb_(handle, o.meta);
    }
}

void CapturePacer::alignPacingLocked(uint64_t active) {
    // Ticks are wanted 0.6 period past a grid point: the point is due from
    // half a period on, and the tenth after that lets a picture taken just
    // before then reach us. A tick that runs late still finds every point
    // it missed, so only the phase matters. Where the timer started says
    // nothing about where the first frame put the grid.
    if (!pacing_timer_) return;
    const uint64_t period = 1000000000ULL / static_cast<uint64_t>(fps_);
    const uint64_t target = period * 6 / 10;
    const uint64_t phase = active % period;
    const uint64_t off = phase > target ? phase - target : target - phase;
    if (std::min(off, period - off) <= period / 10) return;
    uint64_t until = (target + period - phase) % period;
    pacing_timer_->reschedule(std::chrono::nanoseconds(until > 0 ? until : period));
}

void CapturePacer::streamDidStopWithError(const std::string& description) {
    LOG_ERROR("X11 capture stream stopped with error: " + (description.empty() ? "unknown" : description));
}

void CapturePacer::pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused_) return;
    paused_ = true;
    pause_start_ns_ = clock_();
}

void CapturePacer::resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!paused_) return;
    // Only the part of the pause after the clock origin counts: a pause that
    // began before the first frame would otherwise hold the clock back.
    uint64_t now = clock_();
    uint64_t from = std::max(pause_start_ns_, start_ns_);
    if (have_start_ && now > from) total_paused_ns_ += now - from;
    paused_ = false;
}

void CapturePacer::frameStats(uint64_t* real, uint64_t* emitted, uint64_t* activeNs) {
    if (real) *real = real_screen_frames_.load();
    if (emitted) *emitted = emitted_frames_.load();
    if (activeNs) {
        std::lock_guard<std::mutex> lock(mutex_);
        *activeNs = activeNsLocked(clock_());
    }
}

}  // namespace app::video
