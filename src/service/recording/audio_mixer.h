#pragma once
// The sound of a recording: the system audio with the microphone mixed in,
// on one clock, encoded to AAC on a thread of its own ("AudioMix") and
// handed on as packets.
//
// The mix keeps the steady clock the picture uses; the file's time 0 is the
// first frame's capture time, and a pause leaves its span out, as the
// picture's does. It runs a fixed delay behind the clock (a few hundred
// milliseconds, longer while a source hands over more than that at once)
// and then takes, for each stretch of time, the samples of each source that
// belong there, by position. It drains the sources' rings itself, so a mix
// held up only mixes later and loses nothing the rings hold.
//
// Where a stream's samples belong is its clock's to say (StreamClock):
// placed by their count, kept on the server's time by resampling small
// errors away and moving the stream where the two part by more (lost
// samples concealed or left silent where they went missing, a late anchor
// moved earlier), each decided before the mix reaches the point. The mix
// runs far enough behind for that: a late batch, or a run of them shorter
// than the delay, moves nothing, as the newest sample of what was held up
// arrives fresh. Where a source has nothing for a stretch, that stretch is
// silence in the mix; nothing is ever written ahead for a source.
//
// The microphone is mixed in unless muted or held back by push-to-talk,
// and a pause leaves the file, both by the time its samples belong to and
// by when they were captured (each piece's clock bounds that): nothing
// captured after a mute, a release or a pause begins reaches the file,
// wherever the stream lies. Held back, its samples are used up at the same
// pace, so that what is mixed after the key is pressed is current.
//
// Threads: the sources, the origin, pause, mute, finish and the rest come
// from the recording session's threads; the mix runs on its own thread (or
// in pump(), for tests, on the caller's). `mutex_` guards everything but the
// encoder, which belongs to the mix, and the packet callback runs without it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/encode/audio_encoder.h"
#include "app/encode/media_types.h"
#include "platform/sound_source.h"

namespace corvanta::service {

namespace audio_mixer_detail {

// How far behind the clock the mix runs at least: a busy machine may hold a
// source's deliveries back for a few hundred milliseconds and then hand them
// over together; they still find their places.
constexpr std::chrono::milliseconds kDelay{500};
// At most (a source that hands over seconds at once: PulseAudio's sine
// source gives two at a time).
constexpr std::chrono::milliseconds kMostDelay{3500};

// Clamped to [-1, 1], scaled by 32767, rounded to nearest (ties to even); NaN gives 0.
int16_t float_to_int16_rounded(float v);
int16_t saturating_sum(int16_t a, int16_t b);

}  // namespace audio_mixer_detail

class AudioMixer {
public:
    using Packets = std::function<void(std::vector<app::encode::EncodedPacket>&& packets)>;
    // True while the microphone is held back (push-to-talk, key up); asked
    // as the mix goes on.
    using HeldBack = std::function<bool()>;
    // Steady-clock nanoseconds.
    using Clock = std::function<int64_t()>;

    struct Config {
        int sample_rate = 48000;
        int channels = 2;
        bool muted = false;
        std::chrono::nanoseconds delay = audio_mixer_detail::kDelay;
        Clock clock;              // the steady clock when empty
        bool own_thread = true;   // false: the caller runs pump()
        // The encoder failed (what it said), once; on the mix's thread.
        // Nothing more is encoded.
        std::function<void(const std::string& error)> failed;
    };

    // `encoder` is initialised for the rate and channels.
    AudioMixer(const Config& config, std::unique_ptr<app::encode::IAudioEncoder> encoder, Packets packets,
               HeldBack held_back = nullptr);
    ~AudioMixer();  // abandon() unless finished
    AudioMixer(const AudioMixer&) = delete;
    AudioMixer& operator=(const AudioMixer&) = delete;

    // The sources, recording at the mix's rate and channels; from now on
    // the mix drains them.
    void set_system(std::shared_ptr<platform::SoundSource> source);
    void set_microphone(std::shared_ptr<platform::SoundSource> source);
    // The file's time 0 (steady clock): nothing before it is mixed, and
    // nothing is mixed until it is known.
    void set_origin(int64_t ns);
    // The span from `pause_ns` to `resume_ns` is left out of the file.
    void pause(int64_t pause_ns);
    void resume(int64_t resume_ns);
    // From now on.
    void set_muted(bool muted);
    // Nothing after now goes into the file (the recording failed).
    void close_input();
    // Mixes up to `end_ns`, once the sources have given what they have of
    // it (waiting no longer than the mix's delay), drains the encoder, hands
    // the packets on and ends the thread. Without a thread, the pumps from
    // now on do that.
    void finish(int64_t end_ns);
    // Ends the thread at once; nothing more is encoded or handed on.
    void abandon();

    // Whether any of the microphone's sound has gone into the file.
    bool microphone_heard() const { return microphone_heard_; }
    // How far behind the clock the mix runs now.
    std::chrono::nanoseconds delay();

    // Without a thread of its own: takes what the sources have and mixes up
    // to where the clock allows.
    void pump();
    // The mix has reached its end (after finish).
    bool ended();
    // For tests: returns once the mix has run through what it had when called.
    void settle();
    // For tests: the frames handed over that wait to be mixed.
    size_t queuedFrames();

    struct Input;

private:
    void run();
    // With the lock; whether the mix has reached its end.
    bool pumpLocked(std::unique_lock<std::mutex>& lock, bool force_end);
    void takeLocked(Input& input);
    // Makes the moves the input's streams' clocks ask for before the mix goes up to `mix_to`.
    void moveLocked(Input& input, int64_t mix_to);
    void mixLocked(int64_t to, std::vector<int16_t>& out);
    int64_t delayFramesLocked(int64_t now) const;
    // Whether a frame at `pos` captured by `pos + lead` goes into the file
    // (paused spans by position are left out before); the next position
    // after `pos` where that may change.
    bool audibleLocked(int64_t pos, int64_t lead, bool mic) const;
    int64_t nextChangeLocked(int64_t pos, int64_t lead, bool mic) const;
    void encode(const std::vector<int16_t>& pcm);
    void drain();
    void fail(const std::string& error);
    void deliver(std::vector<app::encode::EncodedPacket>&& packets);

    const Config config_;
    const size_t channels_;
    Clock clock_;
    std::unique_ptr<app::encode::IAudioEncoder> encoder_;  // the mix's
    bool encoder_failed_ = false;                          // the mix's
    Packets packets_;
    HeldBack held_back_;
    std::atomic<bool> microphone_heard_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::unique_ptr<Input> system_;
    std::unique_ptr<Input> microphone_;
    bool have_origin_ = false;
    int64_t mixed_ = 0;  // positions (frames on the steady clock) mixed up to here
    struct Span {
        int64_t from = 0;
        int64_t to = INT64_MAX;
    };
    std::deque<Span> paused_;
    int64_t pause_at_ = INT64_MIN;  // a pause asked for before the origin was known
    // When the microphone was held back or let through, by position (kept a
    // while after the mix passed it: a frame's capture may lie behind it).
    std::deque<std::pair<int64_t, bool>> held_;
    bool muted_ = false;
    bool ptt_held_ = false;
    int64_t input_end_ = INT64_MAX;  // positions after it are not mixed
    bool finishing_ = false;
    int64_t end_ = 0;
    std::chrono::steady_clock::time_point finish_asked_;
    bool abandoned_ = false;
    uint64_t pumps_ = 0;
    std::condition_variable pumped_;
    bool ended_ = false;
    // The latest lateness of a delivery's first sample, in two spells, for the delay.
    int64_t late_peak_ = 0;
    int64_t late_peak_before_ = 0;
    int64_t late_spell_ = 0;
    std::thread thread_;
};

}  // namespace corvanta::service
