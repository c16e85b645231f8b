#include "service/recording/audio_mixer.h"

#include <algorithm>
#include <climits>

#include "platform/thread_name.h"
#include "util/logger.h"
#include "util/thread_guard.h"

namespace corvanta::service {

namespace audio_mixer_detail {

std::vector<int16_t> to_channels(const int16_t* samples, size_t frames, size_t from, size_t to) {
    if (from == to) return std::vector<int16_t>(samples, samples + frames * from);
    std::vector<int16_t> out(frames * to);
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < to; ++c) out[i * to + c] = samples[i * from + std::min(c, from - 1)];
    return out;
}

int16_t saturating_sum(int16_t a, int16_t b) {
    return static_cast<int16_t>(std::clamp(static_cast<int>(a) + static_cast<int>(b), -32768, 32767));
}

// The microphone may run this far ahead of the system audio (a source that
// delivers seconds at once, or system audio that stalls); older samples go.
constexpr int64_t kMicrophoneAheadSeconds = 4;
// An arrival that disagrees with the microphone's own count by more than
// this moves it (platform::CaptureTimeline), once confirmed for that long.
// A busy machine can hold the audio server's deliveries back for a few
// hundred milliseconds and then hand them over together: that is no gap, so
// lateness must last longer than that before the microphone is moved.
constexpr int64_t kToleranceMs = 20;
constexpr int64_t kGapConfirmMs = 500;
// Neighbouring pieces of system audio whose times differ by rounding only
// are one stream.
constexpr int64_t kSystemJoinFrames = 2;

}  // namespace audio_mixer_detail

using namespace audio_mixer_detail;
using platform::capture_timeline_detail::frames_at;
using platform::capture_timeline_detail::ns_at;

namespace {

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

AudioMixer::AudioMixer(const Config& config, std::unique_ptr<app::encode::IAudioEncoder> encoder, Packets packets,
                       HeldBack held_back)
    : config_(config),
      channels_(static_cast<size_t>(std::max(config.channels, 1))),
      encoder_(std::move(encoder)),
      packets_(std::move(packets)),
      held_back_(std::move(held_back)),
      muted_(config.muted),
      microphone_timeline_(config.sample_rate * kToleranceMs / 1000, config.sample_rate * kGapConfirmMs / 1000,
                           frames_at(config.settle.count(), config.sample_rate)),
      microphone_drift_(config.sample_rate, static_cast<int>(channels_)),
      microphone_active_(config.microphone) {
    thread_ = util::startThread("AudioMix", [this] { run(); });
}

AudioMixer::~AudioMixer() { abandon(); }

void AudioMixer::push_system(const int16_t* samples, size_t frames, int channels, int64_t first_ns) {
    if (samples == nullptr || frames == 0 || channels < 1) return;
    Piece piece;
    piece.samples = to_channels(samples, frames, static_cast<size_t>(channels), channels_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!input_open_) return;
    int64_t at = frames_at(first_ns, config_.sample_rate);
    // The capture's pieces follow one another; their times are rounded.
    if (system_started_ && std::llabs(at - system_next_) <= kSystemJoinFrames) at = system_next_;
    piece.at = at;
    system_started_ = true;
    system_next_ = at + static_cast<int64_t>(frames);
    system_.push_back(std::move(piece));
    ++pushes_;
    wake_.notify_all();
}

void AudioMixer::push_microphone(const int16_t* samples, size_t frames, int channels, int64_t first_ns) {
    if (samples == nullptr || frames == 0 || channels < 1) return;
    Piece piece;
    piece.samples = to_channels(samples, frames, static_cast<size_t>(channels), channels_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!microphone_active_ || abandoned_) return;
    const int64_t arrival_end = frames_at(first_ns, config_.sample_rate) + static_cast<int64_t>(frames);
    // The microphone's card keeps its own time: resampled onto the clock, it
    // is never cut or padded for drift.
    microphone_drift_.follow(piece.samples, arrival_end);
    const auto count = static_cast<int64_t>(piece.samples.size() / channels_);
    if (count == 0) return;
    const platform::CaptureTimeline::Placement place = microphone_timeline_.place(
        microphone_drift_.end(), count, std::max(arrival_end, frames_at(steady_now_ns(), config_.sample_rate)));
    if (place.moved > 0 || !place.late) {
        // Confirmed: samples had gone missing, and the late ones move with
        // the gap; or not: they stand where they are.
        for (Piece& held : microphone_) {
            if (!held.late) continue;
            held.at += std::max<int64_t>(place.moved, 0);
            held.late = false;
            microphone_said_ = std::max(microphone_said_, held.end(channels_));
        }
    }
    if (place.moved < 0) {
        // It arrived earlier than its predecessors allow: they arrived late
        // as well (a burst, or a slow first delivery) and lie earlier with
        // it; those whose time has gone out already are dropped.
        microphone_said_ = emitted_;
        for (Piece& held : microphone_) {
            held.at += place.moved;
            if (!held.late) microphone_said_ = std::max(microphone_said_, held.end(channels_));
        }
    }
    piece.at = place.start;
    piece.late = place.late;
    if (!piece.late) microphone_said_ = std::max(microphone_said_, piece.end(channels_));
    microphone_.push_back(std::move(piece));
    if (emitted_ != INT64_MIN) drop_microphone_before_locked(emitted_);
    // Four seconds ahead of the system audio at most: the oldest go.
    size_t held = 0, queued = 0;
    for (const Piece& p : microphone_) held += p.frames(channels_);
    for (const Piece& p : system_) queued += p.frames(channels_);
    const auto cap = static_cast<size_t>(kMicrophoneAheadSeconds * config_.sample_rate) + queued;
    while (held > cap && !microphone_.empty()) {
        Piece& front = microphone_.front();
        const size_t drop = std::min(front.frames(channels_), held - cap);
        front.done += drop;
        held -= drop;
        if (front.frames(channels_) == 0) microphone_.pop_front();
    }
    ++pushes_;
    wake_.notify_all();
}

void AudioMixer::microphone_gone(bool went_away) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!microphone_active_) return;
    microphone_active_ = false;
    for (Piece& held : microphone_) held.late = false;
    if (went_away) LOG_WARN("mac-record: the microphone went away; recording the system audio alone");
    ++pushes_;
    wake_.notify_all();
}

void AudioMixer::set_muted(bool muted) { muted_ = muted; }

void AudioMixer::close_input() {
    std::lock_guard<std::mutex> lock(mutex_);
    input_open_ = false;
}

void AudioMixer::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        input_open_ = false;
        finishing_ = true;
        ++pushes_;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void AudioMixer::abandon() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        input_open_ = false;
        abandoned_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

size_t AudioMixer::waiting_frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Piece& p : system_) n += p.frames(channels_);
    return n;
}

size_t AudioMixer::microphone_frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Piece& p : microphone_) n += p.frames(channels_);
    return n;
}

void AudioMixer::settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_changed_.wait(lock, [&] { return ended_ || (idle_ && pushes_seen_ == pushes_); });
}

int64_t AudioMixer::microphone_known_locked() const {
    for (const Piece& p : microphone_)
        if (p.late) return std::min(microphone_said_, p.start());
    return microphone_said_;
}

void AudioMixer::drop_microphone_before_locked(int64_t position) {
    // Samples whose place is not settled may yet move to a later time.
    while (!microphone_.empty() && !microphone_.front().late) {
        Piece& front = microphone_.front();
        if (front.end(channels_) <= position) {
            microphone_.pop_front();
            continue;
        }
        if (front.start() < position) front.done = static_cast<size_t>(position - front.at);
        break;
    }
}

void AudioMixer::mix_locked(int64_t to, bool unsettled, std::vector<int16_t>& out) {
    Piece& head = system_.front();
    const int64_t from = head.start();
    const auto n = static_cast<size_t>(to - from);
    const int16_t* first = head.samples.data() + head.done * channels_;
    out.assign(first, first + n * channels_);
    drop_microphone_before_locked(from);
    const bool held_back = muted_.load() || (held_back_ && held_back_());
    if (!held_back) {
        for (const Piece& mic : microphone_) {
            if ((mic.late && !unsettled) || mic.start() >= to) break;
            const int64_t a = std::max(from, mic.start());
            const int64_t b = std::min(to, mic.end(channels_));
            if (a < b) microphone_heard_ = true;
            for (int64_t pos = a; pos < b; ++pos) {
                const size_t o = static_cast<size_t>(pos - from) * channels_;
                const size_t m = static_cast<size_t>(pos - mic.at) * channels_;
                for (size_t c = 0; c < channels_; ++c) out[o + c] = saturating_sum(out[o + c], mic.samples[m + c]);
            }
        }
    }
    // Held back or not, the microphone is used up at the same pace.
    if (unsettled)
        for (Piece& mic : microphone_) mic.late = mic.late && mic.start() >= to;
    drop_microphone_before_locked(to);
    head.done += n;
    emitted_ = to;
    if (head.frames(channels_) == 0) system_.pop_front();
}

void AudioMixer::run() {
    platform::name_current_thread("AudioMix");
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<int16_t> pcm;
    while (!abandoned_) {
        if (system_.empty()) {
            if (finishing_) break;
            idle_ = true;
            pushes_seen_ = pushes_;
            idle_changed_.notify_all();
            wake_.wait(lock, [&] { return abandoned_ || finishing_ || pushes_ != pushes_seen_; });
            idle_ = false;
            continue;
        }
        const uint64_t seen = pushes_;
        const Piece& head = system_.front();
        const int64_t from = head.start();
        const int64_t end = head.end(channels_);
        int64_t to = end;
        const int64_t deadline_ns = ns_at(from, config_.sample_rate) + config_.wait.count();
        const bool too_late = steady_now_ns() >= deadline_ns;
        if (microphone_active_ && !too_late) to = std::clamp(microphone_known_locked(), from, end);
        if (to > from) {
            // Past the bound, the microphone's samples go in where they lie,
            // settled or not: the sound waits no longer.
            mix_locked(to, too_late, pcm);
            lock.unlock();
            encode(pcm);
            lock.lock();
            continue;
        }
        // Waits for the microphone's samples of this time, or until they are too late.
        idle_ = true;
        pushes_seen_ = seen;
        idle_changed_.notify_all();
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns));
        wake_.wait_until(lock, deadline, [&] { return abandoned_ || pushes_ != seen; });
        idle_ = false;
    }
    const bool drain = !abandoned_;
    lock.unlock();
    if (drain && encoder_) {
        std::vector<app::encode::EncodedPacket> packets;
        std::string error;
        encoder_->drain_packets(packets, error);
        deliver(std::move(packets));
    }
    lock.lock();
    ended_ = true;
    idle_changed_.notify_all();
}

void AudioMixer::encode(const std::vector<int16_t>& pcm) {
    if (!encoder_ || pcm.empty()) return;
    std::string error;
    if (!encoder_->encode_pcm(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * sizeof(int16_t), 0, error)) {
        LOG_ERROR("mac-record: aac encode failed: " + error);
        return;
    }
    std::vector<app::encode::EncodedPacket> packets;
    encoder_->poll_packets(packets, error);
    deliver(std::move(packets));
}

void AudioMixer::deliver(std::vector<app::encode::EncodedPacket>&& packets) {
    if (!packets.empty() && packets_) packets_(std::move(packets));
}

}  // namespace corvanta::service
