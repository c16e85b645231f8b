#pragma once
// The capture stream's output: emits screen frames on a fixed grid of the
// frame rate (pts in 1/90000 s) from its own pacing queue, each point with
// the newest picture taken by half a period after it (by when it was taken,
// not when it arrived: on a busy machine a picture or a tick may come late,
// and a late tick makes up the points it missed; the grid starts when the
// first picture was taken), and turns system audio into 16-bit PCM that runs on the same
// clock: each buffer where its samples were captured (platform::CaptureTimeline,
// from when they reached the stream, resampled first for the drift of
// the output card's clock by a platform::DriftCompensator), the sound from
// before the first frame cut at it, a gap in the sound filled with silence and sound that comes
// out too far ahead trimmed, 20 ms being the tolerance either way. Buffers
// that arrive later than their places allow are held until that is settled:
// a gap goes in front of them, where the samples went missing, not after them.
// The output's first deliveries may all come late by the same amount (an
// output that renders in large blocks), which only a later one that comes on
// time shows: the sound is held for its first half second, so that such a
// move takes the sound before it along instead of cutting it.
//
// The media clock is injected (steady clock nanoseconds in production) so
// that the pacing and the audio alignment can be driven step by step; the
// pacing timer itself runs on the steady clock.
//
// Threads: frames and audio come from the stream's sample queue, ticks from
// the pacing queue "com.corvanta.sck.pacing", everything else from the
// capturer's caller. `mutex_` guards the held frames, the clock origin, the
// pause state, the last tick and the audio's timeline, count and the sound
// waiting for the first frame; the counters read by frameStats and
// epochSteadyUs are atomics. Callbacks run outside the lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/video/screen_capturer.h"
#include "platform/capture_timeline.h"
#include "platform/capture_types.h"
#include "platform/drift_compensator.h"
#include "platform/pixel_buffer.h"

namespace platform {
class DispatchQueue;
class DispatchTimer;
}  // namespace platform

namespace app::video {

namespace capture_pacer_detail {

// Clamped to [-1, 1], scaled by 32767, rounded to nearest (ties to even); NaN gives 0.
int16_t float_to_int16_rounded(float v);

// Interleaved int16 (channels x frames) from a stream audio buffer: float
// per-channel buffers, float interleaved, or int16 interleaved copied as is.
// Reads never go beyond a buffer's byte count; what is missing stays 0.
std::vector<int16_t> convert_audio(const platform::AudioSampleBuffer& buffer);

// Silence is handed over in pieces of at most this many frames, so a long
// gap never needs one huge buffer.
constexpr uint64_t kMaxSilenceChunkFrames = 8192;

// Sound that arrives before the first frame is kept this long (the newest),
// for the part of it that the first frame's time needs.
constexpr uint64_t kEarlyAudioNs = 500000000;

// How long buffers must keep arriving late before the sound counts as having
// a gap (platform::CaptureTimeline).
constexpr uint64_t kGapConfirmNs = 150000000;

// How long the output's sound is held at its start, for a delivery that comes
// on time to show whether the first ones all came late (as the first 0.15 s
// through a pipe sink often do). The file's first fragment waits for that
// sound: held for a second or more, it reached the disk later, and a crash
// then lost more than the fragment being filled.
constexpr uint64_t kSoundSettleNs = 500000000;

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
    // fps 0 or less becomes 60. The audio callback is told, with each piece,
    // the media clock at its first sample (the time on the video's clock,
    // pauses included). `sound_settle_ns`: how long the sound is held at its
    // start.
    CapturePacer(FrameCallback video, TimedPcmCallback audio, int fps, MediaClock clock = &steady_clock_ns,
                 uint64_t sound_settle_ns = capture_pacer_detail::kSoundSettleNs);
    CapturePacer(FrameCallback video, PcmCallback audio, int fps, MediaClock clock = &steady_clock_ns,
                 uint64_t sound_settle_ns = capture_pacer_detail::kSoundSettleNs);
    ~CapturePacer() override;

    void streamDidOutputScreenFrame(platform::PixelBuffer* image, platform::FrameStatus status,
                                    int64_t captured_ns) override;
    void streamDidOutputAudio(const platform::AudioSampleBuffer& buffer) override;
    void streamDidStopWithError(const std::string& description) override;

    // Starts the pacing timer. The first screen frame is grid point 0; the
    // ticks follow the grid. The output must be owned by a shared_ptr.
    void startPacing();
    // After it returns no frame or audio callback runs or will run (from a
    // callback itself it only prevents further ones).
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
    struct AudioPiece;
    // A picture not yet due, with the active time at which it was taken.
    struct HeldFrame {
        platform::PixelBufferRef image;
        uint64_t active_ns = 0;
    };
    // Interleaved samples with the media clock by which their last frame was captured.
    struct HeldAudio {
        std::vector<int16_t> samples;
        int rate = 0;
        int channels = 0;
        uint64_t end_ns = 0;
        int64_t start = 0;    // its place on the active timeline, once placed late ...
        uint64_t origin = 0;  // ... and where that timeline began then (a pause may follow)
        // Arrived later than its place allows, not only held while the
        // stream's place settles: a gap confirmed goes in front of it.
        bool came_late = false;
    };

    uint64_t activeNsLocked(uint64_t now) const;
    void alignPacingLocked(uint64_t active);
    // Places one buffer on the active timeline: the pieces to hand over,
    // which point into `audio` (its samples, resampled for drift) and into
    // the late buffers it settles, which move to `settled`.
    void placeAudioLocked(HeldAudio& audio, std::vector<HeldAudio>& settled, std::vector<AudioPiece>& out);
    // The held buffers, where they lie now.
    void releaseLateAudioLocked(std::vector<HeldAudio>& settled, std::vector<AudioPiece>& out);
    // Outside the lock.
    void handOverAudio(const std::vector<AudioPiece>& pieces);
    // Hands `audio` over from `start` on, after silence up to there; what lies
    // before the sound handed over already is cut. `origin`: the media clock
    // at the active timeline's 0 when it was placed.
    void feedAudioLocked(const HeldAudio& audio, int64_t start, uint64_t origin, std::vector<AudioPiece>& out);

    FrameCallback cb_;
    TimedPcmCallback audio_cb_;
    MediaClock clock_;
    const int fps_;
    const uint64_t sound_settle_ns_;

    std::atomic<int64_t> epoch_steady_us_{0};
    std::atomic<uint64_t> real_screen_frames_{0};
    std::atomic<uint64_t> emitted_frames_{0};  // also the next frame_index

    std::shared_ptr<platform::DispatchQueue> pacing_queue_;
    std::unique_ptr<platform::DispatchTimer> pacing_timer_;

    mutable std::mutex mutex_;
    std::condition_variable audio_idle_;
    platform::PixelBufferRef last_image_;          // the picture of the last point emitted
    std::deque<HeldFrame> pending_frames_;         // taken after it, oldest first
    uint64_t start_ns_ = 0;  // media clock at the first accepted frame
    bool have_start_ = false;
    bool stopped_ = false;
    int64_t last_frame_index_ = -1;
    uint64_t audio_fed_frames_ = 0;
    int audio_rate_ = 0;  // of the timeline; another rate starts it afresh
    int audio_channels_ = 0;
    std::optional<platform::CaptureTimeline> audio_timeline_;  // active frames at audio_rate_
    std::unique_ptr<platform::DriftCompensator> audio_drift_;  // feeds the timeline
    std::deque<HeldAudio> early_audio_;  // arrived before the first frame, newest last
    // Arrived later than their places allow, not yet known whether for a gap,
    // or placed while the stream's place was not yet settled.
    std::deque<HeldAudio> late_audio_;
    bool paused_ = false;
    uint64_t pause_start_ns_ = 0;
    uint64_t total_paused_ns_ = 0;
    int audio_in_flight_ = 0;
    std::thread::id audio_thread_;
};

}  // namespace app::video
