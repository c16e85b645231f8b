#include "app/video/capture_pacer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/dispatch_queue.h"
#include "util/logger.h"

namespace app::video {

namespace capture_pacer_detail {

int16_t float_to_int16_rounded(float v) {
    if (std::isnan(v)) return 0;
    float clamped = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
    return static_cast<int16_t>(std::nearbyint(static_cast<double>(clamped) * 32767.0));
}

std::vector<int16_t> convert_audio(const platform::AudioSampleBuffer& b) {
    const size_t channels = static_cast<size_t>(b.channels);
    std::vector<int16_t> out(channels * b.frames, 0);
    if (b.planes.empty()) return out;
    if (b.is_float && b.non_interleaved) {
        for (size_t c = 0; c < channels && c < b.planes.size(); ++c) {
            const auto* src = static_cast<const float*>(b.planes[c].data);
            if (!src) continue;
            size_t n = std::min(b.frames, b.planes[c].bytes / sizeof(float));
            for (size_t i = 0; i < n; ++i) out[i * channels + c] = float_to_int16_rounded(src[i]);
        }
    } else if (b.is_float) {
        const auto* src = static_cast<const float*>(b.planes[0].data);
        if (!src) return out;
        size_t n = std::min(out.size(), b.planes[0].bytes / sizeof(float));
        for (size_t i = 0; i < n; ++i) out[i] = float_to_int16_rounded(src[i]);
    } else {
        if (!b.planes[0].data) return out;
        size_t n = std::min(out.size(), b.planes[0].bytes / sizeof(int16_t));
        std::memcpy(out.data(), b.planes[0].data, n * sizeof(int16_t));
    }
    return out;
}

}  // namespace capture_pacer_detail

using namespace capture_pacer_detail;

uint64_t steady_clock_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

struct CapturePacer::AudioPiece {
    std::vector<int16_t> silence;      // a gap's silence, or
    const int16_t* samples = nullptr;  // part of a buffer being placed
    size_t frames = 0;
    int rate = 0;
    int channels = 0;
    uint64_t first_ns = 0;
};

CapturePacer::CapturePacer(FrameCallback video, TimedPcmCallback audio, int fps, MediaClock clock,
                           uint64_t sound_settle_ns)
    : cb_(std::move(video)),
      audio_cb_(std::move(audio)),
      clock_(std::move(clock)),
      fps_(fps > 0 ? fps : 60),
      sound_settle_ns_(sound_settle_ns) {}

CapturePacer::CapturePacer(FrameCallback video, PcmCallback audio, int fps, MediaClock clock,
                           uint64_t sound_settle_ns)
    : CapturePacer(std::move(video),
                   audio ? TimedPcmCallback([audio](const int16_t* samples, size_t frames, int rate, int channels,
                                                    int64_t) { audio(samples, frames, rate, channels); })
                         : TimedPcmCallback(),
                   fps, std::move(clock), sound_settle_ns) {}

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
    early_audio_.clear();
    std::vector<HeldAudio> settled;
    std::vector<AudioPiece> pieces;
    // Audio already past the stopped check is still being handed over; the
    // late sound follows it where it was placed (it is the recording's last).
    if (audio_thread_ != std::this_thread::get_id()) {
        audio_idle_.wait(lock, [&] { return audio_in_flight_ == 0; });
        releaseLateAudioLocked(settled, pieces);
    }
    late_audio_.clear();
    lock.unlock();
    handOverAudio(pieces);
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

void CapturePacer::streamDidOutputAudio(const platform::AudioSampleBuffer& buffer) {
    if (!audio_cb_ || buffer.channels < 1 || buffer.frames == 0 || buffer.sample_rate <= 0) return;
    HeldAudio audio;
    audio.samples = convert_audio(buffer);
    audio.rate = static_cast<int>(buffer.sample_rate);
    audio.channels = buffer.channels;
    audio.end_ns = buffer.end_ns > 0 ? static_cast<uint64_t>(buffer.end_ns) : clock_();
    std::vector<HeldAudio> batches;
    std::vector<HeldAudio> settled;
    std::vector<AudioPiece> pieces;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || paused_) return;
        if (!have_start_) {
            // The first frame's time may lie within it, or within the next.
            early_audio_.push_back(std::move(audio));
            while (early_audio_.size() > 1 && early_audio_.back().end_ns - early_audio_.front().end_ns > kEarlyAudioNs)
                early_audio_.pop_front();
            return;
        }
        batches.reserve(early_audio_.size() + 1);
        for (HeldAudio& early : early_audio_) batches.push_back(std::move(early));
        early_audio_.clear();
        batches.push_back(std::move(audio));
        for (HeldAudio& batch : batches) placeAudioLocked(batch, settled, pieces);
        if (pieces.empty()) return;
        ++audio_in_flight_;
        audio_thread_ = std::this_thread::get_id();
    }
    handOverAudio(pieces);
    std::lock_guard<std::mutex> lock(mutex_);
    --audio_in_flight_;
    if (audio_in_flight_ == 0) audio_thread_ = std::thread::id();
    audio_idle_.notify_all();
}

void CapturePacer::handOverAudio(const std::vector<AudioPiece>& pieces) {
    for (const AudioPiece& piece : pieces) {
        audio_cb_(piece.silence.empty() ? piece.samples : piece.silence.data(), piece.frames, piece.rate,
                  piece.channels, static_cast<int64_t>(piece.first_ns));
    }
}

void CapturePacer::placeAudioLocked(HeldAudio& audio, std::vector<HeldAudio>& settled,
                                    std::vector<AudioPiece>& out) {
    using platform::capture_timeline_detail::frames_at;
    const int rate = audio.rate;
    const size_t channels = static_cast<size_t>(audio.channels);
    if (audio.samples.size() < channels) return;
    if (!audio_timeline_ || rate != audio_rate_ || audio.channels != audio_channels_) {
        releaseLateAudioLocked(settled, out);
        audio_rate_ = rate;
        audio_channels_ = audio.channels;
        audio_timeline_.emplace((rate / 2) / 25, frames_at(static_cast<int64_t>(kGapConfirmNs), rate),
                                frames_at(static_cast<int64_t>(sound_settle_ns_), rate));
        audio_drift_ = std::make_unique<platform::DriftCompensator>(rate, audio.channels);
    }
    // Where the buffer ended on the active timeline (below 0: before the first frame).
    const int64_t arrival =
        static_cast<int64_t>(audio.end_ns) - static_cast<int64_t>(start_ns_) - static_cast<int64_t>(total_paused_ns_);
    const int64_t now = static_cast<int64_t>(clock_()) - static_cast<int64_t>(start_ns_) -
                        static_cast<int64_t>(total_paused_ns_);
    // The output's card keeps its own time: resampled onto the clock, the
    // sound is never cut or padded for drift.
    audio_drift_->follow(audio.samples, frames_at(arrival, rate));
    const auto frames = static_cast<int64_t>(audio.samples.size() / channels);
    if (frames == 0) return;
    const platform::CaptureTimeline::Placement place =
        audio_timeline_->place(audio_drift_->end(), frames, frames_at(std::max(now, arrival), rate));
    if (place.moved != 0) {
        // The held buffers lie where the stream stood. Moved earlier: they all
        // came late with this one. Moved later: the gap lies in front of those
        // that came late for it.
        for (HeldAudio& held : late_audio_) {
            if (place.moved < 0 || held.came_late) held.start += place.moved;
            held.came_late = false;
        }
    }
    if (place.late) {
        // Samples may have gone missing in front of it, or the stream's place
        // may still move: it waits to know.
        audio.start = place.start;
        audio.origin = start_ns_ + total_paused_ns_;
        audio.came_late = !place.settling;
        late_audio_.push_back(std::move(audio));
        return;
    }
    releaseLateAudioLocked(settled, out);
    feedAudioLocked(audio, place.start, start_ns_ + total_paused_ns_, out);
}

void CapturePacer::releaseLateAudioLocked(std::vector<HeldAudio>& settled, std::vector<AudioPiece>& out) {
    for (HeldAudio& late : late_audio_) {
        feedAudioLocked(late, late.start, late.origin, out);
        settled.push_back(std::move(late));  // the pieces point into its samples, which stay put
    }
    late_audio_.clear();
}

void CapturePacer::feedAudioLocked(const HeldAudio& audio, int64_t start, uint64_t origin,
                                   std::vector<AudioPiece>& out) {
    using platform::capture_timeline_detail::ns_at;
    const int rate = audio.rate;
    const size_t channels = static_cast<size_t>(audio.channels);
    const auto frames = static_cast<int64_t>(audio.samples.size() / channels);
    auto fed = static_cast<int64_t>(audio_fed_frames_);
    const int64_t pad = start > fed ? start - fed : 0;
    const int64_t trim = start < fed ? fed - start : 0;
    // What lies before the first frame, or where sound went out already, is dropped.
    if (trim >= frames) return;
    for (int64_t left = pad; left > 0;) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(kMaxSilenceChunkFrames));
        AudioPiece silence;
        silence.silence.assign(static_cast<size_t>(n) * channels, 0);
        silence.frames = static_cast<size_t>(n);
        silence.rate = rate;
        silence.channels = audio.channels;
        silence.first_ns = origin + static_cast<uint64_t>(ns_at(fed, rate));
        out.push_back(std::move(silence));
        fed += n;
        left -= n;
    }
    AudioPiece piece;
    piece.samples = audio.samples.data() + static_cast<size_t>(trim) * channels;
    piece.frames = static_cast<size_t>(frames - trim);
    piece.rate = rate;
    piece.channels = audio.channels;
    piece.first_ns = origin + static_cast<uint64_t>(ns_at(fed, rate));
    out.push_back(std::move(piece));
    fed += frames - trim;
    audio_fed_frames_ = static_cast<uint64_t>(fed);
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
