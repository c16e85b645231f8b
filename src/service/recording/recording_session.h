#pragma once
// Turns one window (or display) into an MP4 with H.264 video and, with system
// audio, an AAC track in which the microphone is mixed; beside it the
// input-event CSV ("_input.csv") and the metadata sidecar ("_meta.json").
//
// Threads: the service's HTTP workers (several at once) or the local
// recorder's main thread call the public operations; the capture callbacks
// run on the capturer's queues; the sound is drained from its sources,
// mixed and encoded on the audio mixer's thread "AudioMix". Locks, always in
// this order: lifecycle_mutex (all of start/stop) -> state_mutex (flags,
// components, settings, the video's encoding, the MP4 and the packets for
// it) -> the audio mixer's own lock -> a sound source's. The mixer's thread
// takes state_mutex only to hand finished AAC packets to the MP4, so the
// picture never waits on the sound.
//
// Input events are recorded only while the recording runs unpaused: a pause
// stops the keyboard and mouse tap (the file keeps its VIDEO_PAUSE and
// VIDEO_RESUME rows), so nothing typed into other programs meanwhile is kept.
//
// Every thread and queue a recording starts reports to it (a fault sink,
// util/thread_guard.h): an exception that escapes one of them ends the
// recording with ENCODER_FAILURE_MIDSESSION, as a failed encoder would, from
// a thread of its own ("RecordingFault") so that no part is stopped from its
// own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/encode/hybrid_mp4_muxer.h"
#include "app/encode/media_types.h"
#include "app/video/screen_capturer.h"
#include "service/recording/audio_mixer.h"
#include "service/recording/recorder_error.h"
#include "service/recording/recording_session_detail.h"
#include "util/thread_guard.h"

namespace app::encode {
class IVideoEncoder;
class IAudioEncoder;
}  // namespace app::encode
namespace app::input {
class InputEventRecorder;
}
namespace platform {
class PixelFitter;
}

namespace corvanta::service {

class RecordingSession {
public:
    struct MicSettings {
        bool enabled = false;
        bool muted = false;       // held back from the next piece of sound on
        int32_t bitrate = 128000; // bit/s of the whole audio track when enabled
        std::string device_uid;   // empty: the default input
    };

    RecordingSession();
    ~RecordingSession();  // stops first
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    // `recordingId` names the recording inside its file (the MP4's header),
    // so that the file carries it wherever it goes; empty: unnamed.
    // `recordingSecret` goes beside it (HybridMp4Muxer::Config).
    bool start(const std::string& mp4Path, app::video::CaptureKind kind, uint64_t targetId,
               std::string& error, const std::string& recordingId = {}, const std::string& recordingSecret = {});
    bool stop(std::string& error);
    void pause();
    void resume();

    bool is_recording();
    // A recording that ended on its own and still holds its file until a
    // stop (or the next start) finishes it.
    bool holds_ended_recording();
    bool is_paused();
    std::string output_path();
    // The recording's file, still open, now lies at `path` (its folder was
    // renamed or moved aside): the metadata sidecar goes beside it there.
    void follow_output(const std::string& path);
    int64_t duration_ms();
    // Why the last recording ended on its own (its file could not be opened
    // or written, the encoder failed, the window went away), from then until
    // the next start; empty for a recording that ran until its stop.
    std::optional<RecorderError> last_terminal_error();

    // Taken at the next start; during a recording, `muted` and `enabled`
    // false hold the microphone back from the next piece of sound on (and
    // `enabled` true again lets it back, where this recording has one).
    void set_mic_settings(const MicSettings& settings);
    // Video only at 1 to 5 frames/s, for the local recorder.
    void configure_local_video(int fps);
    void set_video_bitrate_kbps(int kbps);
    int64_t video_epoch_steady_us();
    // Video samples this recording has put into its MP4.
    uint64_t video_samples_written();
    // Whether the running recording records sound (false: video only).
    bool records_audio();
    // Whether the running recording's system audio is silence for now: the
    // output went away and none is there to follow (the microphone, if
    // any, is still mixed in).
    bool system_audio_output_missing();
    // The microphone of the running recording as the file holds it now:
    // whether it is mixed into the sound (it runs and is not turned off),
    // and whether it is muted. Both false while none runs.
    struct MicrophoneState {
        bool mixed = false;
        bool muted = false;
    };
    MicrophoneState microphone();

    // The video of the running recording as the encoder makes it (its size
    // 0 x 0 until the encoder is set up), or the rate and bit rate the next
    // recording takes while none runs.
    struct VideoFormat {
        int32_t width = 0;
        int32_t height = 0;
        int32_t fps = 0;
        int32_t bitrate = 0;  // bit/s
    };
    VideoFormat video_format();

    // What the running recording has done so far, read together for the
    // status; all 0 while none runs.
    struct Progress {
        uint64_t frames_captured = 0;  // frames the capture handed over, one per point of the frame-rate grid
        uint64_t grid_points = 0;      // points of that grid up to the last frame sent to the encoder
        uint64_t frames_written = 0;   // video samples in the MP4
        uint64_t bytes_written = 0;    // encoded bytes (video and audio) in the MP4
        uint64_t active_ns = 0;        // time recorded, pauses left out
        int32_t fps = 0;               // the grid's rate
    };
    Progress progress();

    // Written by the push-to-talk hooks, read by the audio callback.
    std::atomic<bool> ptt_enabled{false};
    std::atomic<bool> ptt_pressed{false};

private:
    friend class RecordingSessionTestPeer;

    void on_video(const app::encode::gpu::GpuFrameHandle& handle, int width, int height,
                  int64_t pts);
    void on_source_lost(const std::string& description);
    // The audio mixer's finished packets, on its thread.
    void on_audio_packets(std::vector<app::encode::EncodedPacket>&& packets);
    void handle_packet_locked(app::encode::EncodedPacket&& packet);
    // Into the open MP4; `failure` starts the log line when the write fails.
    void write_packet_locked(app::encode::EncodedPacket&& packet, const char* failure);
    // One packet into the MP4; false when it was refused. Writes refused one
    // after another end the recording.
    bool mux_locked(app::encode::EncodedPacket&& packet, const char* failure);
    // Writes the held audio packets that the video has reached; `last` (at
    // stop) drops those it never will.
    void release_audio_locked(bool last);
    void try_open_muxer_locked();
    // What the metadata sidecar describes, taken under state_mutex; the file
    // itself is written (and synced) after the lock is released, so status
    // queries and the capture callbacks never wait for the disk.
    struct SidecarFacts {
        std::string mp4_path;
        int32_t width = 0;
        int32_t height = 0;
        int32_t fps = 0;
        uint64_t frames_received = 0;
        uint64_t frames_emitted = 0;
        uint64_t video_samples_muxed = 0;
        uint64_t active_ns = 0;
        bool system_audio = false;  // the file has a sound track
        bool microphone = false;    // some of the microphone's sound went into it
        decltype(recording_session_detail::Factories::whole_file) whole_file;  // this recording's
    };
    // Under lifecycle_mutex, without state_mutex: every fact it writes comes in `facts`.
    void write_meta_sidecar(const SidecarFacts& facts);
    // The body of stop; the caller holds lifecycle_mutex.
    bool stop_locked(std::string& error);
    // Whether any part of a recording is still held; under state_mutex.
    bool holds_parts_locked() const;
    // A media failure: the recording stops running (failed state), input is
    // no longer recorded and the first such error is kept for the status;
    // the rest waits for stop.
    void fail_locked(ErrorCode code, const std::string& detail);
    void start_input_tap_locked();
    // The steady clock the sound is mixed by (a test's, or the real one).
    int64_t sound_now_locked() const;
    // What the recording of `generation`'s threads report a failure to.
    util::FaultSink make_fault_sink(uint64_t generation);
    // On "RecordingFault": a thread of that recording failed.
    void on_thread_fault(uint64_t generation, const std::string& thread, const std::string& what);

    // Outlives the session for the threads that may still report to it;
    // `mutex` guards `session`, which the destructor clears.
    struct FaultCourier {
        std::mutex mutex;
        RecordingSession* session = nullptr;
    };
    std::shared_ptr<FaultCourier> fault_courier;

    std::mutex lifecycle_mutex;
    std::mutex state_mutex;
    bool recording = false;
    bool paused = false;
    std::string mp4_path;
    std::string recording_id;  // of this recording's start
    std::string recording_secret;
    std::chrono::steady_clock::time_point started_at{};
    std::unique_ptr<recording_session_detail::Capture> capturer;
    std::unique_ptr<app::encode::IVideoEncoder> video_encoder;
    // The sound: system audio and the microphone, mixed and encoded (it owns
    // the AAC encoder); present only while system audio is recorded.
    std::unique_ptr<AudioMixer> audio_mixer;
    // The system audio the mixer drains, for the status.
    std::shared_ptr<platform::SoundSource> system_sound;
    std::vector<uint8_t> audio_extradata;  // the AAC encoder's, for the MP4's audio track
    int64_t audio_priming = 0;             // the AAC encoder's delay, in samples
    // Whether the file gets an audio track is known (the capture has said
    // whether it records system audio); the MP4 does not open before.
    bool audio_decided = false;
    app::encode::HybridMp4Muxer muxer;
    std::unique_ptr<app::input::InputEventRecorder> input_recorder;
    std::unique_ptr<recording_session_detail::InputTap> input_source;
    std::unique_ptr<recording_session_detail::Microphone> mic_capturer;
    MicSettings mic_settings;
    bool muxer_open = false;
    bool encoder_ready = false;
    int32_t encoder_width = 0;
    int32_t encoder_height = 0;
    int32_t fps = 60;
    bool capture_system_audio = true;
    bool capture_input = true;
    int32_t audio_sample_rate = 48000;
    int32_t audio_channels = 2;
    int32_t video_bitrate_kbps = 15000;
    std::atomic<int64_t> video_frame_index{0};
    std::vector<app::encode::EncodedPacket> pending_packets;

    // Guarded by state_mutex.
    recording_session_detail::Factories factories;  // this recording's makers
    uint64_t generation = 0;                         // counts the starts
    util::FaultSink fault_sink;                      // this recording's
    bool capturer_started = false;  // start() of the capturer returned true
    bool input_tap_wanted = false;  // the tap started and runs again after a pause
    bool first_frame_seen = false;
    int32_t first_width = 0;        // the first frame's size as delivered
    int32_t first_height = 0;
    // The microphone was mixed into this recording's sound (for all of it or
    // part: one that goes away mid-recording still counts).
    bool mic_recorded = false;
    std::unique_ptr<platform::PixelFitter> fitter;  // frames of another size
    bool fit_logged = false;
    size_t pending_bytes = 0;
    uint64_t pending_dropped = 0;
    bool video_key_seen = false;  // the MP4's video track has its first key frame
    bool file_failed = false;     // the MP4 could not be opened or written: no more tries
    int failed_writes_in_a_row = 0;
    std::optional<RecorderError> terminal_error;
    // The writer counts over every file it wrote; this recording's counts
    // start from these.
    uint64_t muxed_samples_before = 0;
    uint64_t muxed_bytes_before = 0;
    int64_t video_end = 0;        // end of the video written so far, 1/90000 s
    std::deque<app::encode::EncodedPacket> held_audio;  // AAC packets ahead of the video
};

}  // namespace corvanta::service
