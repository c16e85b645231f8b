#include "service/recording/audio_mixer.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/capture_timeline.h"
#include "platform/drift_compensator.h"
#include "platform/thread_name.h"
#include "util/logger.h"
#include "util/thread_guard.h"

namespace corvanta::service {

namespace audio_mixer_detail {

int16_t float_to_int16_rounded(float v) {
    if (std::isnan(v)) return 0;
    const float clamped = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
    return static_cast<int16_t>(std::nearbyint(static_cast<double>(clamped) * 32767.0));
}

int16_t saturating_sum(int16_t a, int16_t b) {
    return static_cast<int16_t>(std::clamp(static_cast<int>(a) + static_cast<int>(b), -32768, 32767));
}

// How long a late delivery holds the delay up.
constexpr int64_t kLateSpellNs = 15'000'000'000;
// Beyond the latest lateness seen, the delay keeps this much in hand: what
// a source hands over at once may come in pieces over a while.
constexpr int64_t kDelayMarginNs = 100'000'000;
// A stream that is no one's sound is forgotten once it has given nothing
// for this long.
constexpr int64_t kStreamGoneNs = 10'000'000'000;
// The mix goes on this often.
constexpr int64_t kPumpNs = 10'000'000;
constexpr auto kPumpPeriod = std::chrono::nanoseconds(kPumpNs);

}  // namespace audio_mixer_detail

using namespace audio_mixer_detail;
using platform::capture_timeline_detail::frames_at;
using platform::capture_timeline_detail::ns_at;

struct AudioMixer::Input {
    struct Chunk {
        int64_t pos = 0;         // its first frame
        int64_t arrival_ns = 0;  // when its delivery came
        std::vector<int16_t> samples;
    };
    struct Stream {
        bool anchored = false;
        int64_t next = 0;       // where its next sample goes
        int64_t free_from = 0;  // where it was last anchored ...
        bool used = false;      // ... and whether the mix has taken any of it from there
        std::unique_ptr<platform::DriftCompensator> drift;
        // A run of deliveries whose count is behind the clock: by how
        // little, by how much last, from which position on.
        bool behind = false;
        int64_t behind_least = 0;
        int64_t behind_latest = 0;
        int64_t behind_from = 0;
        std::deque<Chunk> chunks;  // not mixed yet, in order
    };

    std::string name;
    std::shared_ptr<platform::SoundSource> source;
    std::map<uint64_t, Stream> streams;
    uint64_t current = 0;  // the sound before the first switch waiting
    std::deque<std::pair<int64_t, uint64_t>> switches;  // positions on, in order
    std::vector<float> samples;
    std::vector<platform::SoundSource::Switch> taken;
    bool went_away = false;  // its sound was there and went

    // The stream whose sound `pos` is, and up to where it stays so.
    uint64_t streamAt(int64_t pos, int64_t& until) const {
        uint64_t id = current;
        until = INT64_MAX;
        for (const auto& [at, stream] : switches) {
            if (at > pos) {
                until = at;
                break;
            }
            id = stream;
        }
        return id;
    }
};

AudioMixer::AudioMixer(const Config& config, std::unique_ptr<app::encode::IAudioEncoder> encoder, Packets packets,
                       HeldBack held_back)
    : config_(config),
      channels_(static_cast<size_t>(std::max(config.channels, 1))),
      clock_(config.clock ? config.clock : Clock(platform::capture_timeline_detail::steady_now_ns)),
      encoder_(std::move(encoder)),
      packets_(std::move(packets)),
      held_back_(std::move(held_back)) {
    muted_ = config.muted;
    ptt_held_ = held_back_ && held_back_();
    held_.emplace_back(INT64_MIN, muted_ || ptt_held_);
    if (config.own_thread) thread_ = util::startThread("AudioMix", [this] { run(); });
}

AudioMixer::~AudioMixer() { abandon(); }

void AudioMixer::set_system(std::shared_ptr<platform::SoundSource> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    system_ = std::make_unique<Input>();
    system_->name = "system audio";
    system_->source = std::move(source);
}

void AudioMixer::set_microphone(std::shared_ptr<platform::SoundSource> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    microphone_ = std::make_unique<Input>();
    microphone_->name = "microphone";
    microphone_->source = std::move(source);
}

void AudioMixer::set_origin(int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (have_origin_) return;
    have_origin_ = true;
    mixed_ = frames_at(ns, config_.sample_rate);
    // A pause that began before the first frame leaves out what follows it.
    if (pause_at_ != INT64_MIN) paused_.push_back(Span{mixed_, INT64_MAX});
}

void AudioMixer::pause(int64_t pause_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!have_origin_) {
        pause_at_ = pause_ns;
        return;
    }
    if (!paused_.empty() && paused_.back().to == INT64_MAX) return;
    paused_.push_back(Span{std::max(frames_at(pause_ns, config_.sample_rate), mixed_), INT64_MAX});
}

void AudioMixer::resume(int64_t resume_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    pause_at_ = INT64_MIN;
    if (paused_.empty() || paused_.back().to != INT64_MAX) return;
    paused_.back().to = std::max(frames_at(resume_ns, config_.sample_rate), paused_.back().from);
}

void AudioMixer::set_muted(bool muted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (muted == muted_) return;
    muted_ = muted;
    held_.emplace_back(frames_at(clock_(), config_.sample_rate), muted_ || ptt_held_);
}

void AudioMixer::close_input() {
    std::lock_guard<std::mutex> lock(mutex_);
    input_end_ = std::min(input_end_, frames_at(clock_(), config_.sample_rate));
}

void AudioMixer::finish(int64_t end_ns) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finishing_ || ended_) return;
        finishing_ = true;
        finish_asked_ = std::chrono::steady_clock::now();
        end_ = std::min(frames_at(end_ns, config_.sample_rate), input_end_);
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
        return;
    }
    // Without a thread the caller's pumps go on until the end is reached.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!abandoned_) pumpLocked(lock, false);
}

void AudioMixer::abandon() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abandoned_ = true;
    }
    wake_.notify_all();
    pumped_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::chrono::nanoseconds AudioMixer::delay() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::nanoseconds(ns_at(delayFramesLocked(clock_()), config_.sample_rate));
}

void AudioMixer::settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t want = pumps_ + 2;  // one that began after this call has run through
    wake_.notify_all();
    pumped_.wait(lock, [&] { return ended_ || abandoned_ || !thread_.joinable() || pumps_ >= want; });
}

size_t AudioMixer::queuedFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t frames = 0;
    for (Input* input : {system_.get(), microphone_.get()}) {
        if (!input) continue;
        for (const auto& [id, stream] : input->streams)
            for (const auto& chunk : stream.chunks) frames += chunk.samples.size() / channels_;
    }
    return frames;
}

bool AudioMixer::ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

void AudioMixer::pump() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!abandoned_ && !ended_) pumpLocked(lock, false);
}

void AudioMixer::run() {
    platform::name_current_thread("AudioMix");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!abandoned_ && !ended_) {
        const bool end = pumpLocked(lock, false);
        ++pumps_;
        pumped_.notify_all();
        if (end) break;
        wake_.wait_for(lock, kPumpPeriod);
    }
    pumped_.notify_all();
}

int64_t AudioMixer::delayFramesLocked(int64_t now) const {
    (void)now;
    const int64_t late = std::max(late_peak_, late_peak_before_);
    const int64_t base = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.delay).count();
    const int64_t most = std::chrono::duration_cast<std::chrono::nanoseconds>(kMostDelay).count();
    const int64_t ns = std::clamp(late + kDelayMarginNs, base, std::max(base, most));
    return frames_at(ns, config_.sample_rate);
}

bool AudioMixer::pumpLocked(std::unique_lock<std::mutex>& lock, bool force_end) {
    const int64_t now = clock_();
    if (now - late_spell_ > kLateSpellNs) {
        late_peak_before_ = late_peak_;
        late_peak_ = 0;
        late_spell_ = now;
    }
    if (held_back_) {
        const bool ptt = held_back_();
        if (ptt != ptt_held_) {
            ptt_held_ = ptt;
            held_.emplace_back(frames_at(now, config_.sample_rate), muted_ || ptt_held_);
        }
    }
    if (system_) takeLocked(*system_, now);
    if (microphone_) takeLocked(*microphone_, now);

    const int64_t delay = delayFramesLocked(now);
    const int64_t now_pos = frames_at(now, config_.sample_rate);
    bool end = false;
    int64_t to = std::min(now_pos - delay, input_end_);
    if (finishing_) {
        // The end once every source's sound has come up to it, or once the
        // mix would have gone on without it anyway (and on its own thread,
        // whatever the clock says, no longer than the delay really lasts).
        bool ready = force_end || !have_origin_ || now_pos - delay >= end_ ||
                     (config_.own_thread && std::chrono::steady_clock::now() - finish_asked_ >=
                                                std::chrono::nanoseconds(ns_at(delay, config_.sample_rate)));
        bool covered = true;
        for (Input* input : {system_.get(), microphone_.get()}) {
            if (!input) continue;
            int64_t until = 0;
            const uint64_t id = input->streamAt(end_, until);
            if (id == 0 || input->source->missing()) continue;
            const auto it = input->streams.find(id);
            covered = covered && it != input->streams.end() && it->second.anchored && it->second.next >= end_;
        }
        ready = ready || covered;
        if (ready) {
            end = true;
            to = end_;
        } else {
            to = std::min(to, end_);
        }
    }
    std::vector<int16_t> pcm;
    if (have_origin_ && to > mixed_) mixLocked(to, pcm);
    if (input_end_ != INT64_MAX) {
        // Nothing after the input's end goes into the file: what the sources
        // still hand over (they record on until the stop) goes at once.
        for (Input* input : {system_.get(), microphone_.get()}) {
            if (!input) continue;
            for (auto& [id, stream] : input->streams)
                while (!stream.chunks.empty() && stream.chunks.back().pos >= input_end_) stream.chunks.pop_back();
        }
    }
    if (!have_origin_) {
        // Kept until the first frame says where the file begins: as much as the delay might need.
        const int64_t keep = now_pos - delay - frames_at(1'000'000'000, config_.sample_rate);
        for (Input* input : {system_.get(), microphone_.get()}) {
            if (!input) continue;
            for (auto& [id, stream] : input->streams)
                while (!stream.chunks.empty() &&
                       stream.chunks.front().pos + static_cast<int64_t>(stream.chunks.front().samples.size() /
                                                                         channels_) <= keep)
                    stream.chunks.pop_front();
        }
    }
    if (pcm.empty() && !end) return false;
    lock.unlock();
    encode(pcm);
    if (end) drain();
    lock.lock();
    if (end) ended_ = true;
    return end;
}

void AudioMixer::takeLocked(Input& input, int64_t now) {
    const int rate = config_.sample_rate;
    const int64_t delay = delayFramesLocked(now);
    platform::SoundSource::Delivery d;
    while (input.source->pull(input.samples, d)) {
        Input::Stream& st = input.streams[d.stream];
        std::vector<int16_t> pcm(d.frames * channels_);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = float_to_int16_rounded(input.samples[i]);
        if (!st.drift) st.drift = std::make_unique<platform::DriftCompensator>(rate, static_cast<int>(channels_));
        // The card keeps its own time: resampled onto the clock, its sound
        // is never cut or padded for drift.
        st.drift->follow(pcm, frames_at(d.stamp.end_ns, rate));
        const auto n = static_cast<int64_t>(pcm.size() / channels_);
        if (n == 0) continue;
        // Its last frame had been captured by then.
        const int64_t captured_by = st.drift->end();
        const int64_t tolerance = frames_at(std::chrono::nanoseconds(kTolerance).count(), rate);
        if (!st.anchored || d.stamp.after_loss) {
            if (d.stamp.after_loss)
                LOG_WARN("mac-record: " + input.name + " lost samples on their way; it goes on where it arrives");
            st.anchored = true;
            // Anchored afresh: what was still to be made up is made up.
            st.drift->stretch(-st.drift->stretching());
            st.next = captured_by - n;
            st.free_from = st.next;
            st.used = false;
            st.behind = false;
        } else {
            // > 0: the count is behind the clock (the samples came later
            // than their place), beyond what a stretch is making up.
            int64_t behind = captured_by - (st.next + n) - st.drift->stretching();
            // Ahead: the loss was smaller than it looked; what has not been
            // added yet goes first.
            if (behind < 0) behind -= st.drift->stretch(behind);
            // Free to move while the mix has taken nothing of what was anchored last.
            if (behind < 0 && (!st.used || -behind > tolerance)) {
                // Captured earlier than it would go: the stream so far came
                // late as a whole, and moves earlier with it.
                st.next += behind;
                for (auto& chunk : st.chunks) chunk.pos += behind;
                st.behind = false;
            } else if (behind > tolerance) {
                // Decided once the source has given all it has (below): a
                // burst's first piece, stamped when it came, looks behind
                // until its last one shows it was not.
                if (!st.behind) {
                    st.behind = true;
                    st.behind_least = behind;
                    st.behind_from = st.next;
                }
                st.behind_least = std::min(st.behind_least, behind);
                st.behind_latest = behind;
            } else {
                st.behind = false;
            }
        }
        st.chunks.push_back(Input::Chunk{st.next, d.stamp.arrival_ns, std::move(pcm)});
        st.next += n;
    }
    for (auto& [id, st] : input.streams) {
        // A count behind the clock that the mix is about to reach (a burst's
        // first pieces are never that close: the delay keeps its margin
        // beyond them), or that is behind by more than the delay: samples
        // went missing before the run began, and what came since lies that
        // much later, after silence. A shorter run is a server held up.
        if (st.behind) {
            const bool due = have_origin_ && st.behind_from - mixed_ < frames_at(2 * kPumpNs, rate);
            // Built only when it is logged: a stream can stay behind for many pumps.
            const auto fell = [&input, least = st.behind_least, rate] {
                return "mac-record: " + input.name + " fell " + std::to_string(ns_at(least, rate) / 1'000'000) +
                       " ms behind its count; taken as samples lost, ";
            };
            const int64_t most = frames_at(std::chrono::nanoseconds(kMostStretch).count(), rate);
            if (due && st.behind_latest <= delay && st.drift->stretching() + st.behind_least <= most &&
                st.drift->stretch(st.behind_least) > 0) {
                // A cycle or two the server dropped: made up over the next
                // seconds, as a reader that splices them has no hole there.
                LOG_WARN(fell() + "it is drawn out to make them up");
                st.behind = false;
            } else if (due || st.behind_latest > delay) {
                LOG_WARN(fell() + "it goes on that much later");
                for (auto& chunk : st.chunks)
                    if (chunk.pos >= st.behind_from) chunk.pos += st.behind_least;
                st.next += st.behind_least;
                st.free_from = st.behind_from + st.behind_least;
                st.used = false;
                st.behind = false;
            }
        }
        // How long after its place each piece came: the delay keeps that in hand.
        for (const auto& chunk : st.chunks)
            late_peak_ = std::max(late_peak_, chunk.arrival_ns - ns_at(chunk.pos, rate));
    }
    input.taken.clear();
    input.source->takeSwitches(input.taken);
    for (const auto& sw : input.taken) {
        int64_t at = frames_at(sw.since_ns, rate);
        const uint64_t before = input.switches.empty() ? input.current : input.switches.back().second;
        // A stream still making up samples it lost lies that much early, so
        // the moment of the switch lies there in its sound; the next stream
        // lost them too, as a rule (the server skipped its cycles for every
        // reader), and goes on from there without a hole.
        if (auto old = input.streams.find(before); before != 0 && sw.stream != 0 && old != input.streams.end() &&
                                                    old->second.drift)
            at -= old->second.drift->stretching();
        if (!input.switches.empty()) at = std::max(at, input.switches.back().first);
        input.switches.emplace_back(at, sw.stream);
        if (&input == microphone_.get() && (before == 0) != (sw.stream == 0)) {
            if (sw.stream == 0)
                LOG_WARN("mac-record: the microphone went away; recording the system audio alone");
            else if (input.went_away)
                LOG_INFO("mac-record: the microphone is back; mixing it in again");
            input.went_away = sw.stream == 0;
        }
    }
}

bool AudioMixer::heldBackAtLocked(int64_t position) const {
    bool held = false;
    for (const auto& [at, state] : held_) {
        if (at > position) break;
        held = state;
    }
    return held;
}

void AudioMixer::mixLocked(int64_t to, std::vector<int16_t>& out) {
    // Where the positions up to `to` go in the file: all but the paused spans.
    int64_t from = mixed_;
    while (from < to) {
        int64_t until = to;
        bool skipped = false;
        for (const Span& span : paused_) {
            if (from >= span.from && from < span.to) {
                from = std::min(span.to, to);
                skipped = true;
                break;
            }
            if (span.from > from) until = std::min(until, span.from);
        }
        if (skipped) continue;
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(until - from) * channels_, 0);
        int16_t* dest = out.data() + at;
        for (Input* input : {system_.get(), microphone_.get()}) {
            if (!input) continue;
            const bool mic = input == microphone_.get();
            for (int64_t p = from; p < until;) {
                int64_t next = until;
                const uint64_t id = input->streamAt(p, next);
                next = std::min(next, until);
                // The microphone held back (muted, push-to-talk) is left out by the time its samples belong to.
                if (mic) {
                    for (const auto& [change, state] : held_)
                        if (change > p && change < next) next = change;
                }
                const bool silent = mic && heldBackAtLocked(p);
                const auto it = input->streams.find(id);
                if (id != 0 && it != input->streams.end()) {
                    Input::Stream& stream = it->second;
                    for (const Input::Chunk& chunk : stream.chunks) {
                        const int64_t length = static_cast<int64_t>(chunk.samples.size() / channels_);
                        if (chunk.pos >= next) break;
                        const int64_t a = std::max(p, chunk.pos);
                        const int64_t b = std::min(next, chunk.pos + length);
                        if (a >= b) continue;
                        // Its place is taken: it no longer moves earlier at will.
                        if (b > stream.free_from) stream.used = true;
                        if (silent) continue;
                        if (mic) microphone_heard_ = true;
                        for (int64_t pos = a; pos < b; ++pos) {
                            const size_t o = static_cast<size_t>(pos - from) * channels_;
                            const size_t s = static_cast<size_t>(pos - chunk.pos) * channels_;
                            for (size_t c = 0; c < channels_; ++c)
                                dest[o + c] = saturating_sum(dest[o + c], chunk.samples[s + c]);
                        }
                    }
                }
                p = next;
            }
        }
        from = until;
    }
    mixed_ = to;
    // What has been mixed goes, from every stream: held back or not, the
    // microphone is used up at the same pace.
    for (Input* input : {system_.get(), microphone_.get()}) {
        if (!input) continue;
        while (!input->switches.empty() && input->switches.front().first <= mixed_) {
            input->current = input->switches.front().second;
            input->switches.pop_front();
        }
        for (auto it = input->streams.begin(); it != input->streams.end();) {
            auto& chunks = it->second.chunks;
            while (!chunks.empty()) {
                Input::Chunk& front = chunks.front();
                const int64_t length = static_cast<int64_t>(front.samples.size() / channels_);
                if (front.pos + length <= mixed_) {
                    chunks.pop_front();
                    continue;
                }
                if (front.pos < mixed_) {
                    front.samples.erase(front.samples.begin(),
                                        front.samples.begin() + static_cast<std::ptrdiff_t>(mixed_ - front.pos) *
                                                                    static_cast<std::ptrdiff_t>(channels_));
                    front.pos = mixed_;
                }
                break;
            }
            // A stream that is no one's sound, has nothing left and has
            // delivered nothing for long has ended (its source opened another).
            const bool used = it->first == input->current ||
                              std::any_of(input->switches.begin(), input->switches.end(),
                                          [&](const auto& sw) { return sw.second == it->first; });
            if (!used && chunks.empty() && it->second.next < mixed_ - frames_at(kStreamGoneNs, config_.sample_rate))
                it = input->streams.erase(it);
            else
                ++it;
        }
    }
    while (paused_.size() > 0 && paused_.front().to <= mixed_) paused_.pop_front();
    while (held_.size() > 1 && held_[1].first <= mixed_) held_.pop_front();
}

void AudioMixer::encode(const std::vector<int16_t>& pcm) {
    if (!encoder_ || pcm.empty()) return;
    std::string error;
    if (!encoder_->encode_pcm(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * sizeof(int16_t), 0, error)) {
        LOG_ERROR("mac-record: aac encode failed: " + error);
        fail(error);
        return;
    }
    std::vector<app::encode::EncodedPacket> packets;
    if (!encoder_->poll_packets(packets, error)) fail(error);
    deliver(std::move(packets));
}

void AudioMixer::drain() {
    if (!encoder_) return;
    std::vector<app::encode::EncodedPacket> packets;
    std::string error;
    if (!encoder_->drain_packets(packets, error)) fail(error);
    deliver(std::move(packets));
}

void AudioMixer::fail(const std::string& error) {
    if (config_.failed) config_.failed(error.empty() ? "the AAC encoder failed" : error);
}

void AudioMixer::deliver(std::vector<app::encode::EncodedPacket>&& packets) {
    if (!packets.empty() && packets_) packets_(std::move(packets));
}

}  // namespace corvanta::service
