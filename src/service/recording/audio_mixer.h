#pragma once
// The sound of a recording: the system audio, with the microphone mixed in
// where its samples belong in time, encoded to AAC on a thread of its own
// ("AudioMix") and handed on as packets. The capture callbacks only queue
// their samples here, so neither the picture nor the system audio's capture
// ever waits for the microphone or the encoder.
//
// Both sides carry their times on the steady clock: the system audio the
// video's (the capture says where each piece lies), the microphone when its
// samples arrived, resampled for the drift of its card's clock
// (platform::DriftCompensator) and placed by a platform::CaptureTimeline,
// which tells a burst or a late delivery (the samples keep their places)
// from a stall or a gap (the microphone is lined up again after it); its
// first delivery is mixed only once a later one has confirmed where it
// lies. System audio waits in its queue for the microphone's samples of the
// same time, up to `wait` after it was captured; then it goes out with what
// the microphone has given for it (where it lies, settled or not), and the
// microphone's samples for that time that come later are dropped. The
// microphone keeps at most four seconds ahead of the system audio. Once the
// microphone has gone, nothing waits for it.
//
// Threads: push_system on the capture's sample queue, push_microphone and
// microphone_gone on the microphone's thread, the rest on the recording
// session's threads. `mutex_` guards both queues, the timeline and the
// flags; the encoder belongs to the mixer's thread, which calls the packet
// callback without holding the lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/encode/audio_encoder.h"
#include "app/encode/media_types.h"
#include "platform/capture_timeline.h"
#include "platform/drift_compensator.h"

namespace corvanta::service {

class AudioMixer {
public:
    using Packets = std::function<void(std::vector<app::encode::EncodedPacket>&& packets)>;
    // True while the microphone is held back (push-to-talk, key up); asked
    // for each piece of sound mixed.
    using HeldBack = std::function<bool()>;

    struct Config {
        int sample_rate = 48000;
        int channels = 2;
        bool microphone = false;  // a microphone will deliver; without one nothing waits
        std::chrono::nanoseconds wait = std::chrono::seconds(3);
        // The microphone's first delivery holds its place only once another,
        // this much later, agrees (a first burst may come late as a whole).
        std::chrono::nanoseconds settle = std::chrono::milliseconds(150);
        bool muted = false;
    };

    // Starts the thread; `encoder` is initialised for the rate and channels.
    AudioMixer(const Config& config, std::unique_ptr<app::encode::IAudioEncoder> encoder, Packets packets,
               HeldBack held_back);
    ~AudioMixer();  // abandon() unless finished
    AudioMixer(const AudioMixer&) = delete;
    AudioMixer& operator=(const AudioMixer&) = delete;

    // Interleaved samples whose first one lies at `first_ns` on the steady clock.
    void push_system(const int16_t* samples, size_t frames, int channels, int64_t first_ns);
    void push_microphone(const int16_t* samples, size_t frames, int channels, int64_t first_ns);
    // The microphone delivers nothing more; the sound goes on without it.
    // `went_away`: it stopped while recording (said in the log), rather than
    // never starting.
    void microphone_gone(bool went_away = true);
    // Held back (muted, or turned off) from the next piece of sound mixed;
    // its samples are used up all the same, so a change back mixes current
    // sound, not old.
    void set_muted(bool muted);
    // Whether any of the microphone's samples has gone into the sound.
    bool microphone_heard() const { return microphone_heard_.load(); }
    // System audio that comes from now on is dropped (the recording failed).
    void close_input();
    // No more system audio: mixes what is queued (waiting for the
    // microphone's samples of it as long as `wait` allows), encodes it,
    // drains the encoder, hands the packets on and ends the thread.
    void finish();
    // Ends the thread at once; nothing more is encoded or handed on.
    void abandon();

    // For tests: system audio not yet mixed, microphone samples held (frames).
    size_t waiting_frames();
    size_t microphone_frames();
    // Returns once the thread has done all it can with what it was given.
    void settle();

private:
    struct Piece {
        int64_t at = 0;  // position of the first frame (frames on the steady clock)
        std::vector<int16_t> samples;
        size_t done = 0;    // frames handed on (system audio) or used up (microphone)
        bool late = false;  // microphone: its place is not settled yet
        size_t frames(size_t channels) const { return samples.size() / channels - done; }
        int64_t start() const { return at + static_cast<int64_t>(done); }
        int64_t end(size_t channels) const { return at + static_cast<int64_t>(samples.size() / channels); }
    };

    void run();
    // Up to where the microphone has given all it ever will.
    int64_t microphone_known_locked() const;
    // Mixes system audio from the queue's front up to `to` into `out`; the
    // microphone's samples whose place is not settled only with `unsettled`.
    void mix_locked(int64_t to, bool unsettled, std::vector<int16_t>& out);
    void drop_microphone_before_locked(int64_t position);
    void encode(const std::vector<int16_t>& pcm);
    void deliver(std::vector<app::encode::EncodedPacket>&& packets);

    const Config config_;
    const size_t channels_;
    std::unique_ptr<app::encode::IAudioEncoder> encoder_;  // the thread's
    Packets packets_;
    HeldBack held_back_;
    std::atomic<bool> muted_;
    std::atomic<bool> microphone_heard_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_changed_;
    std::deque<Piece> system_;
    bool system_started_ = false;
    int64_t system_next_ = 0;
    std::deque<Piece> microphone_;
    platform::CaptureTimeline microphone_timeline_;
    platform::DriftCompensator microphone_drift_;  // feeds the timeline
    int64_t microphone_said_ = INT64_MIN;  // the end of its settled samples
    int64_t emitted_ = INT64_MIN;          // system audio has gone out up to here
    bool microphone_active_;
    bool input_open_ = true;
    bool finishing_ = false;
    bool abandoned_ = false;
    bool ended_ = false;  // the thread has nothing more to do
    bool idle_ = false;
    uint64_t pushes_ = 0;       // what the thread has been given ...
    uint64_t pushes_seen_ = 0;  // ... and had looked at when it last went idle
    std::thread thread_;
};

namespace audio_mixer_detail {

// Interleaved samples in another channel layout: the first channels kept,
// missing ones copied from the last.
std::vector<int16_t> to_channels(const int16_t* samples, size_t frames, size_t from, size_t to);
int16_t saturating_sum(int16_t a, int16_t b);

}  // namespace audio_mixer_detail

}  // namespace corvanta::service
