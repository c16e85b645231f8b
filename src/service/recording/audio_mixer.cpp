#include "service/recording/audio_mixer.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/capture_timeline.h"
#include "platform/thread_name.h"
#include "service/recording/stream_clock.h"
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
// What the mix has taken is kept this long, for a concealment after it.
constexpr int64_t kKeptNs = 50'000'000;
// Mutes and pauses are kept this long after the mix passed them: a frame
// may have been captured that much before its place.
constexpr int64_t kStateKeptNs = 4'000'000'000;
constexpr auto kPumpPeriod = std::chrono::nanoseconds(kPumpNs);

}  // namespace audio_mixer_detail

using namespace audio_mixer_detail;
using platform::capture_timeline_detail::frames_at;
using platform::capture_timeline_detail::ns_at;

struct AudioMixer::Input {
    struct Chunk {
        int64_t pos = 0;         // its first frame
        int64_t lead = 0;        // its frames had been captured by `lead` after their places
        int64_t arrival_ns = 0;  // when its delivery came (0: made here)
        std::vector<int16_t> samples;
        int64_t end(size_t channels) const { return pos + static_cast<int64_t>(samples.size() / channels); }
    };
    struct Stream {
        std::unique_ptr<StreamClock> clock;
        // In order, none over another; the last taken by the mix kept a while.
        std::deque<Chunk> chunks;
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
            for (const auto& chunk : stream.chunks)
                frames += static_cast<size_t>(std::max<int64_t>(0, chunk.end(channels_) - std::max(chunk.pos, mixed_)));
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
    if (system_) takeLocked(*system_);
    if (microphone_) takeLocked(*microphone_);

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
            covered = covered && it != input->streams.end() && it->second.clock &&
                      it->second.clock->anchored() && it->second.clock->next() >= end_;
        }
        ready = ready || covered;
        if (ready) {
            end = true;
            to = end_;
        } else {
            to = std::min(to, end_);
        }
    }
    // Where a stream's count left the clock, it is moved before the mix gets
    // there, as it goes on; not at an end that comes sooner (its sources
    // have not had the time to tell).
    for (Input* input : {system_.get(), microphone_.get()})
        if (input) moveLocked(*input, std::min(now_pos - delay, input_end_));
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

void AudioMixer::takeLocked(Input& input) {
    const int rate = config_.sample_rate;
    platform::SoundSource::Delivery d;
    while (input.source->pull(input.samples, d)) {
        Input::Stream& st = input.streams[d.stream];
        std::vector<int16_t> pcm(d.frames * channels_);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = float_to_int16_rounded(input.samples[i]);
        if (!st.clock) st.clock = std::make_unique<StreamClock>(rate, static_cast<int>(channels_));
        if (d.stamp.after_loss)
            LOG_WARN("mac-record: " + input.name + " lost samples on their way; it goes on where it arrives");
        const StreamClock::Placed placed = st.clock->place(pcm, d.stamp, mixed_);
        if (!pcm.empty()) st.chunks.push_back(Input::Chunk{placed.at, placed.lead, d.stamp.arrival_ns, std::move(pcm)});
        moveLocked(input, INT64_MIN);
    }
    for (auto& [id, st] : input.streams) {
        // How long after its place each piece came: the delay keeps that in hand.
        for (const auto& chunk : st.chunks)
            if (chunk.arrival_ns != 0) late_peak_ = std::max(late_peak_, chunk.arrival_ns - ns_at(chunk.pos, rate));
    }
    input.taken.clear();
    input.source->takeSwitches(input.taken);
    for (const auto& sw : input.taken) {
        int64_t at = frames_at(sw.since_ns, rate);
        const uint64_t before = input.switches.empty() ? input.current : input.switches.back().second;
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

namespace {

using Chunks = std::deque<AudioMixer::Input::Chunk>;

// Moves a stream's chunks as its clock asks: those from `m.at` on go `m.by`
// later, or earlier over what they now cover. Returns the first that moved.
size_t moveChunks(Chunks& chunks, const StreamClock::Move& m, size_t channels) {
    for (auto it = chunks.begin(); it != chunks.end(); ++it) {
        if (it->pos >= m.at || it->end(channels) <= m.at) continue;
        // The one that holds `at` is split there.
        AudioMixer::Input::Chunk tail{m.at, it->lead, it->arrival_ns, {}};
        const auto split = static_cast<std::ptrdiff_t>(m.at - it->pos) * static_cast<std::ptrdiff_t>(channels);
        tail.samples.assign(it->samples.begin() + split, it->samples.end());
        it->samples.resize(static_cast<size_t>(split));
        chunks.insert(it + 1, std::move(tail));
        break;
    }
    if (m.by < 0) {
        const int64_t from = m.at + m.by;
        for (auto it = chunks.begin(); it != chunks.end();) {
            if (it->pos >= m.at || it->end(channels) <= from) {
                ++it;
            } else if (it->pos >= from) {
                it = chunks.erase(it);
            } else {
                it->samples.resize(static_cast<size_t>(from - it->pos) * channels);
                ++it;
            }
        }
    }
    size_t first = chunks.size();
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].pos < m.at) continue;
        first = std::min(first, i);
        chunks[i].pos += m.by;
        chunks[i].lead -= m.by;
    }
    return first;
}

// The span a move later left before chunk `first`, concealed from what runs
// up to it and on from it.
AudioMixer::Input::Chunk concealedSpan(const Chunks& chunks, size_t first, const StreamClock::Move& m,
                                       size_t channels, int rate) {
    const int64_t keep = frames_at(kKeptNs, rate);
    std::vector<int16_t> before, after;
    int64_t edge = m.at;
    for (size_t i = first; i-- > 0 && m.at - edge < keep && chunks[i].end(channels) == edge;) {
        before.insert(before.begin(), chunks[i].samples.begin(), chunks[i].samples.end());
        edge = chunks[i].pos;
    }
    edge = m.at + m.by;
    for (size_t i = first; i < chunks.size() && edge - (m.at + m.by) < keep && chunks[i].pos == edge; ++i) {
        after.insert(after.end(), chunks[i].samples.begin(), chunks[i].samples.end());
        edge = chunks[i].end(channels);
    }
    const auto most = static_cast<size_t>(keep) * channels;
    if (before.size() > most) before.erase(before.begin(), before.end() - static_cast<std::ptrdiff_t>(most));
    if (after.size() > most) after.resize(most);
    // Its sound may come from what was captured up to a period after the span.
    const int64_t period = frames_at(std::chrono::nanoseconds(stream_clock_detail::kMostPeriod).count(), rate);
    const int64_t lead = (first < chunks.size() ? chunks[first].lead : 0) + m.by + period;
    return {m.at, lead, 0, stream_clock_detail::conceal(before, after, m.by, channels, rate)};
}

}  // namespace

void AudioMixer::moveLocked(Input& input, int64_t mix_to) {
    using Kind = StreamClock::Kind;
    const int rate = config_.sample_rate;
    for (auto& [id, st] : input.streams) {
        StreamClock::Move m;
        while (st.clock && st.clock->move(mix_to, m)) {
            const size_t first = moveChunks(st.chunks, m, channels_);
            if (m.kind == Kind::Concealed)
                st.chunks.insert(st.chunks.begin() + static_cast<std::ptrdiff_t>(first),
                                 concealedSpan(st.chunks, first, m, channels_, rate));
            if (m.kind == Kind::Earlier) continue;
            const std::string ms = std::to_string(ns_at(std::llabs(m.by), rate) / 1'000'000);
            if (m.kind == Kind::Cut)
                LOG_WARN("mac-record: " + input.name + " ran " + ms + " ms ahead of the clock; that much is cut");
            else
                LOG_WARN("mac-record: " + input.name + " fell " + ms + " ms behind its count; taken as samples lost, " +
                         (m.kind == Kind::Concealed ? "concealed" : "silence") + " where they went missing");
        }
    }
}

bool AudioMixer::audibleLocked(int64_t pos, int64_t lead, bool mic) const {
    const auto pausedAt = [this](int64_t at) {
        for (const Span& span : paused_)
            if (at >= span.from && at < span.to) return true;
        return false;
    };
    const auto heldAt = [this](int64_t at) {
        bool held = false;
        for (const auto& [change, state] : held_) {
            if (change > at) break;
            held = state;
        }
        return held;
    };
    if (pausedAt(pos + lead)) return false;
    return !mic || (!heldAt(pos) && !heldAt(pos + lead));
}

int64_t AudioMixer::nextChangeLocked(int64_t pos, int64_t lead, bool mic) const {
    int64_t next = INT64_MAX;
    const auto consider = [&](int64_t at) {
        if (at > pos && at < next) next = at;
    };
    for (const Span& span : paused_) {
        consider(span.from - lead);
        if (span.to != INT64_MAX) consider(span.to - lead);
    }
    if (mic) {
        for (const auto& [change, state] : held_) {
            if (change == INT64_MIN) continue;
            consider(change);
            consider(change - lead);
        }
    }
    return next;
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
                const auto it = input->streams.find(id);
                if (id != 0 && it != input->streams.end()) {
                    Input::Stream& stream = it->second;
                    for (const Input::Chunk& chunk : stream.chunks) {
                        if (chunk.pos >= next) break;
                        const int64_t a = std::max(p, chunk.pos);
                        const int64_t b = std::min(next, chunk.end(channels_));
                        if (a >= b) continue;
                        // Its place is taken: from now on it moves earlier only by a cut.
                        stream.clock->taken(b);
                        // The microphone held back (muted, push-to-talk) and a pause are left out by the
                        // time the samples belong to and by when they were captured.
                        for (int64_t q = a; q < b;) {
                            const int64_t r = std::min(b, nextChangeLocked(q, chunk.lead, mic));
                            if (audibleLocked(q, chunk.lead, mic)) {
                                if (mic) microphone_heard_ = true;
                                for (int64_t pos = q; pos < r; ++pos) {
                                    const size_t o = static_cast<size_t>(pos - from) * channels_;
                                    const size_t s = static_cast<size_t>(pos - chunk.pos) * channels_;
                                    for (size_t c = 0; c < channels_; ++c)
                                        dest[o + c] = saturating_sum(dest[o + c], chunk.samples[s + c]);
                                }
                            }
                            q = r;
                        }
                    }
                }
                p = next;
            }
        }
        from = until;
    }
    mixed_ = to;
    // What has been mixed goes, from every stream, once it is too old to
    // conceal from: held back or not, the microphone is used up at the same pace.
    const int64_t kept = mixed_ - frames_at(kKeptNs, config_.sample_rate);
    for (Input* input : {system_.get(), microphone_.get()}) {
        if (!input) continue;
        while (!input->switches.empty() && input->switches.front().first <= mixed_) {
            input->current = input->switches.front().second;
            input->switches.pop_front();
        }
        for (auto it = input->streams.begin(); it != input->streams.end();) {
            auto& chunks = it->second.chunks;
            while (!chunks.empty() && chunks.front().end(channels_) <= kept) chunks.pop_front();
            // A stream that is no one's sound, has nothing left and has
            // delivered nothing for long has ended (its source opened another).
            const bool used = it->first == input->current ||
                              std::any_of(input->switches.begin(), input->switches.end(),
                                          [&](const auto& sw) { return sw.second == it->first; });
            const bool silent = chunks.empty() || chunks.back().end(channels_) <= mixed_;
            if (!used && silent &&
                (!it->second.clock ||
                 it->second.clock->next() < mixed_ - frames_at(kStreamGoneNs, config_.sample_rate)))
                it = input->streams.erase(it);
            else
                ++it;
        }
    }
    const int64_t state_kept = mixed_ - frames_at(kStateKeptNs, config_.sample_rate);
    while (paused_.size() > 0 && paused_.front().to <= state_kept) paused_.pop_front();
    while (held_.size() > 1 && held_[1].first <= state_kept) held_.pop_front();
}

void AudioMixer::encode(const std::vector<int16_t>& pcm) {
    if (!encoder_ || encoder_failed_ || pcm.empty()) return;
    std::string error;
    if (!encoder_->encode_pcm(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * sizeof(int16_t), 0, error)) {
        fail(error);
        return;
    }
    std::vector<app::encode::EncodedPacket> packets;
    if (!encoder_->poll_packets(packets, error)) fail(error);
    deliver(std::move(packets));
}

void AudioMixer::drain() {
    if (!encoder_ || encoder_failed_) return;
    std::vector<app::encode::EncodedPacket> packets;
    std::string error;
    if (!encoder_->drain_packets(packets, error)) fail(error);
    deliver(std::move(packets));
}

void AudioMixer::fail(const std::string& error) {
    // Once: the mix goes on (it drains the sources) but encodes nothing more.
    encoder_failed_ = true;
    const std::string what = error.empty() ? "the AAC encoder failed" : error;
    LOG_ERROR("mac-record: aac encode failed: " + what + "; no more sound is encoded");
    if (config_.failed) config_.failed(what);
}

void AudioMixer::deliver(std::vector<app::encode::EncodedPacket>&& packets) {
    if (!packets.empty() && packets_) packets_(std::move(packets));
}

}  // namespace corvanta::service
