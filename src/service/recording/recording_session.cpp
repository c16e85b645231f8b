#include "service/recording/recording_session.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <thread>

#include "app/encode/aac_encoder.h"
#include "app/encode/encoder_registry.h"
#include "app/input/input_event_recorder.h"
#include "platform/capture_timeline.h"
#include "platform/machine_info.h"
#include "platform/pixel_buffer.h"
#include "platform/pixel_fitter.h"
#include "service/recording/input_source.h"
#include "service/recording/mic_capturer.h"
#include "service/recording/recording_metadata_enricher.h"
#include "util/logger.h"

namespace corvanta::service {

namespace recording_session_detail {

namespace {

// The real parts behind the session's interfaces.
class ScreenCapture final : public Capture {
public:
    bool initialize(const app::video::VideoCapturerConfig& config, std::string& err) override {
        return capturer.initialize(config, err);
    }
    bool start(app::video::FrameCallback callback, std::string& err) override {
        return capturer.start(std::move(callback), err);
    }
    void stop() override { capturer.stop(); }
    void pause() override { capturer.pause(); }
    void resume() override { capturer.resume(); }
    int64_t epoch_steady_us() const override { return capturer.epoch_steady_us(); }
    void frame_stats(uint64_t& received, uint64_t& emitted, uint64_t& active_ns) const override {
        capturer.frame_stats(received, emitted, active_ns);
    }
    bool frame_size(int32_t& width, int32_t& height) const override { return capturer.frame_size(width, height); }
    void set_stop_callback(std::function<void(const std::string&)> callback) override {
        capturer.set_stop_callback(std::move(callback));
    }
    std::shared_ptr<platform::SoundSource> system_audio() const override { return capturer.system_audio(); }

private:
    app::video::ScreenCapturer capturer;
};

class MicCapture final : public Microphone {
public:
    bool start(int sample_rate, int channels, const std::string& device_uid, std::string& err) override {
        return mic.start(sample_rate, channels, device_uid, err);
    }
    std::shared_ptr<platform::SoundSource> source() const override { return mic.source(); }
    void stop() override { mic.stop(); }

private:
    MicCapturer mic;
};

class InputCapture final : public InputTap {
public:
    bool start(app::input::InputEventRecorder* recorder, FrameClock frameClock, std::string& err) override {
        return source.start(recorder, std::move(frameClock), err, 0);
    }
    void stop() override { source.stop(); }

private:
    InputSource source;
};

std::mutex& factories_mutex() {
    static std::mutex instance;
    return instance;
}

Factories& installed_factories() {
    static Factories instance;
    return instance;
}

Factories current_factories() {
    std::lock_guard<std::mutex> lock(factories_mutex());
    return installed_factories();
}

}  // namespace

void set_factories_for_testing(Factories factories) {
    std::lock_guard<std::mutex> lock(factories_mutex());
    installed_factories() = std::move(factories);
}

// Packets held while the MP4 cannot open yet (no parameter sets). A few
// frames' worth in normal operation; the bound only matters for an encoder
// that never yields its parameter sets, and the oldest packets go first.
constexpr size_t kMaxPendingPackets = 1024;
constexpr size_t kMaxPendingBytes = size_t{64} << 20;

constexpr int32_t kDefaultAudioBitrate = 160000;

// Whether the microphone stays out of the sound: muted, or turned off
// while the recording runs.
bool mic_held_back(const RecordingSession::MicSettings& mic) { return mic.muted || !mic.enabled; }
constexpr int64_t kVideoTimescale = 90000;
// Audio waits for the video to reach it (so the tracks end together); a
// video track that stops coming must not hold it for more than about a second.
constexpr size_t kMaxHeldAudioPackets = 48;

app::encode::EncoderSettings encoder_settings(int32_t width, int32_t height, int32_t fps, int32_t kbps) {
    app::encode::EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.fps = fps;
    settings.bitrate_kbps = kbps;
    settings.keyframe_interval = 2 * fps;
    settings.b_frames = 0;
    return settings;
}

// Writes refused one after another before the file counts as lost.
constexpr int kFailedWritesToEnd = 3;

// Below this much room a file that cannot be written is the full disk's
// doing, not the folder's.
constexpr uintmax_t kNearlyFullBytes = uintmax_t{64} << 20;

ErrorCode file_failure_code(const std::string& mp4Path) {
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(std::filesystem::path(mp4Path).parent_path(), ec);
    return !ec && space.available < kNearlyFullBytes ? ErrorCode::DISK_FULL_MIDSESSION : ErrorCode::MUXER_OPEN_FAILED;
}

}  // namespace recording_session_detail

using namespace recording_session_detail;
using app::encode::EncodedPacket;

RecordingSession::RecordingSession() : fault_courier(std::make_shared<FaultCourier>()) {
    fault_courier->session = this;
}

RecordingSession::~RecordingSession() {
    std::string ignored;
    stop(ignored);
    // A report still on its way finds nobody (or waits for the one in hand).
    std::lock_guard<std::mutex> lock(fault_courier->mutex);
    fault_courier->session = nullptr;
}

util::FaultSink RecordingSession::make_fault_sink(uint64_t of) {
    auto told = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<FaultCourier> courier = fault_courier;
    return std::make_shared<const std::function<void(const std::string&, const std::string&)>>(
        [courier, told, of](const std::string& thread, const std::string& what) {
            // The first failure ends the recording; the rest only add log lines.
            if (told->exchange(true)) return;
            std::shared_ptr<FaultCourier> to = courier.lock();
            if (!to) return;
            util::FaultScope none(nullptr);
            util::startThread("RecordingFault", [to, of, thread, what] {
                std::lock_guard<std::mutex> lock(to->mutex);
                if (to->session) to->session->on_thread_fault(of, thread, what);
            }).detach();
        });
}

void RecordingSession::on_thread_fault(uint64_t of, const std::string& thread, const std::string& what) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (of != generation || !recording) return;  // it had ended already
    LOG_ERROR("mac-record: the recording's " + thread + " thread failed (" + what + "); the recording ends here");
    fail_locked(ErrorCode::ENCODER_FAILURE_MIDSESSION, "the " + thread + " thread failed: " + what);
}

bool RecordingSession::start(const std::string& mp4Path, app::video::CaptureKind kind, uint64_t targetId,
                             std::string& error, const std::string& recordingId, const std::string& recordingSecret) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    bool leftovers = false;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (recording) {
            error = "already recording";
            return false;
        }
        terminal_error.reset();
        leftovers = holds_parts_locked();
    }
    if (leftovers) {
        // A recording that failed on its own still has its file open and its
        // parts running: finish it as stop would, never under state_mutex
        // (the capture waits for callbacks that take it).
        LOG_WARN("mac-record: finishing the failed recording before starting a new one");
        std::string ignored;
        stop_locked(ignored);
    }

    // Every thread and queue this recording's parts start from here on
    // reports a failure to it.
    util::FaultSink sink;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        sink = fault_sink = make_fault_sink(++generation);
    }
    util::FaultScope reports(sink);

    const Factories made = current_factories();

    app::encode::register_builtin_video_encoders();
    const std::string encoder_id = app::encode::select_default_encoder_id();
    std::unique_ptr<app::encode::IVideoEncoder> encoder =
        made.video_encoder ? made.video_encoder() : app::encode::create_video_encoder(encoder_id);
    if (!encoder) {
        error = "no video encoder available (id='" + encoder_id + "')";
        return false;
    }

    int32_t rate = 0, channels = 0, frame_rate = 0, kbps = 0;
    bool system_audio = false, want_input = false;
    MicSettings mic;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        rate = audio_sample_rate;
        channels = audio_channels;
        frame_rate = fps;
        kbps = video_bitrate_kbps;
        system_audio = capture_system_audio;
        want_input = capture_input;
        mic = mic_settings;
    }

    std::unique_ptr<app::encode::IAudioEncoder> aac =
        made.audio_encoder ? made.audio_encoder() : std::make_unique<app::encode::AacEncoder>();
    app::encode::IAudioEncoder::Config audio_config;
    audio_config.sample_rate = rate;
    audio_config.channels = channels;
    audio_config.bitrate_bps = mic.enabled && mic.bitrate >= 1 ? mic.bitrate : kDefaultAudioBitrate;
    if (system_audio && aac) {
        std::string aac_error;
        if (!aac->initialize(audio_config, aac_error)) {
            LOG_ERROR("mac-record: AAC init failed, recording video-only: " + aac_error);
            aac.reset();
        }
    } else {
        aac.reset();
    }
    const bool with_audio = aac != nullptr;

    std::unique_ptr<Capture> capture = made.capture ? made.capture() : std::make_unique<ScreenCapture>();
    capture->set_stop_callback([this](const std::string& description) { on_source_lost(description); });
    app::video::VideoCapturerConfig capture_config;
    capture_config.width = 0;
    capture_config.height = 0;
    capture_config.fps = frame_rate;
    capture_config.target_id = targetId;
    capture_config.kind = kind;
    capture_config.show_cursor = true;
    capture_config.capture_audio = with_audio;
    if (!capture->initialize(capture_config, error)) return false;

    // Set up for the size every frame will have before the first one comes:
    // x264 takes a while to start, and the grid points that pass while the
    // first frame waits for it would be missing from the file.
    int32_t known_width = 0, known_height = 0;
    const bool set_up_early = capture->frame_size(known_width, known_height);
    if (set_up_early) {
        known_width &= ~1;
        known_height &= ~1;
        std::string init_error;
        if (!encoder->initialize(encoder_settings(known_width, known_height, frame_rate, kbps), init_error)) {
            LOG_ERROR("mac-record: video encoder init failed (" + std::to_string(known_width) + "x" +
                      std::to_string(known_height) + "): " + init_error);
            error = "video encoder init failed: " + init_error;
            return false;
        }
    }

    Capture* capture_ptr = capture.get();
    std::vector<uint8_t> aac_extradata;
    int64_t aac_priming = 0;
    if (aac) {
        aac_extradata = aac->extradata();
        aac_priming = aac->priming_samples();
    }
    std::unique_ptr<AudioMixer> mixer;
    if (with_audio) {
        AudioMixer::Config mix;
        mix.sample_rate = rate;
        mix.channels = channels;
        mix.muted = mic_held_back(mic);
        mix.clock = made.sound_clock;
        // The AAC encoder failing ends the recording, as the picture's does.
        mix.failed = [this](const std::string& aac_error) {
            std::lock_guard<std::mutex> lock(state_mutex);
            if (!recording) return;  // it had ended already
            LOG_ERROR("mac-record: ENCODER_FAILURE_MIDSESSION: " + aac_error);
            fail_locked(ErrorCode::ENCODER_FAILURE_MIDSESSION, aac_error);
        };
        mixer = std::make_unique<AudioMixer>(
            mix, std::move(aac),
            [this](std::vector<EncodedPacket>&& packets) { on_audio_packets(std::move(packets)); },
            [this] { return ptt_enabled.load() && !ptt_pressed.load(); });
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        factories = made;
        mp4_path = mp4Path;
        recording_id = recordingId;
        recording_secret = recordingSecret;
        video_encoder = std::move(encoder);
        audio_mixer = std::move(mixer);
        // A mute or an "off" that came while this start was under way.
        if (audio_mixer) audio_mixer->set_muted(mic_held_back(mic_settings));
        system_sound.reset();
        audio_extradata = std::move(aac_extradata);
        audio_priming = aac_priming;
        audio_decided = !with_audio;  // with sound, the capture tells whether it has it
        capturer = std::move(capture);
        capturer_started = false;
        muxer_open = false;
        encoder_ready = set_up_early;
        encoder_width = set_up_early ? known_width : 0;
        encoder_height = set_up_early ? known_height : 0;
        first_frame_seen = false;
        first_width = 0;
        first_height = 0;
        fitter.reset();
        fit_logged = false;
        video_frame_index = 0;
        pending_packets.clear();
        pending_bytes = 0;
        pending_dropped = 0;
        video_key_seen = false;
        file_failed = false;
        failed_writes_in_a_row = 0;
        muxed_samples_before = muxer.video_samples_written();
        muxed_bytes_before = muxer.bytes_written();
        video_end = 0;
        held_audio.clear();
        input_tap_wanted = false;
        mic_recorded = false;
        started_at = std::chrono::steady_clock::now();
        recording = true;
        paused = false;
    }

    if (with_audio && mic.enabled) {
        std::unique_ptr<Microphone> microphone =
            made.microphone ? made.microphone() : std::make_unique<MicCapture>();
        std::string mic_error;
        const bool mic_ok = microphone->start(rate, channels, mic.device_uid, mic_error);
        if (mic_ok) {
            std::lock_guard<std::mutex> lock(state_mutex);
            if (audio_mixer) audio_mixer->set_microphone(microphone->source());
            mic_capturer = std::move(microphone);
            mic_recorded = true;
            LOG_INFO("mac-record: mic mixing enabled");
        } else {
            LOG_ERROR("mac-record: mic disabled, system-audio only: " + mic_error);
        }
    }

    // Outside state_mutex: the capture's start may wait for its first
    // callbacks, which take it. Nothing else replaces the capturer meanwhile
    // (stop waits for lifecycle_mutex).
    std::string capture_error;
    const bool capture_ok = capture_ptr->start(
        [this](const app::encode::gpu::GpuFrameHandle& handle, const app::video::VideoFrameMeta& meta) {
            on_video(handle, meta.width, meta.height, meta.pts);
        },
        capture_error);
    if (!capture_ok) {
        std::unique_ptr<Microphone> microphone;
        std::unique_ptr<Capture> dead_capture;
        std::unique_ptr<app::encode::IVideoEncoder> dead_video;
        std::unique_ptr<AudioMixer> dead_audio;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            microphone = std::move(mic_capturer);
        }
        if (microphone) microphone->stop();
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            recording = false;
            paused = false;
            dead_capture = std::move(capturer);
            dead_video = std::move(video_encoder);
            dead_audio = std::move(audio_mixer);
        }
        error = capture_error;
        return false;
    }
    // Without the audio server the capture records no sound: the file gets
    // no audio track (rather than an empty one) and nothing waits for sound.
    std::unique_ptr<Microphone> unheard;
    std::unique_ptr<AudioMixer> unused_sound;
    std::shared_ptr<platform::SoundSource> system = with_audio ? capture_ptr->system_audio() : nullptr;
    if (with_audio && !system) {
        std::lock_guard<std::mutex> lock(state_mutex);
        unheard = std::move(mic_capturer);
        unused_sound = std::move(audio_mixer);
        mic_recorded = false;
    }
    if (unheard) unheard->stop();
    if (unused_sound) {
        unused_sound->abandon();
        unused_sound.reset();
        LOG_ERROR("mac-record: no system audio could be recorded (no audio server?); recording video only");
    }
    bool with_sound = false;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        capturer_started = true;
        if (audio_mixer) {
            system_sound = system;
            audio_mixer->set_system(std::move(system));
            // The first frame may have come while the capture was starting.
            if (first_frame_seen) audio_mixer->set_origin(capturer->epoch_steady_us() * 1000);
        }
        if (!audio_mixer) audio_extradata.clear();
        with_sound = audio_mixer != nullptr;
        audio_decided = true;
        try_open_muxer_locked();
        // A pause that came while the capture was starting could not reach
        // it; without this the capture would run on while audio is held.
        if (paused && capturer) capturer->pause();
    }

    if (want_input) {
        const std::string csv_path = recording_metadata_enricher_detail::sibling_path(mp4Path, "_input.csv");
        auto recorder = std::make_unique<app::input::InputEventRecorder>();
        std::string input_error;
        const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        if (!recorder->initialize(input_error) || !recorder->startRecording(csv_path, now, input_error)) {
            LOG_ERROR("mac-record: input recorder unavailable: " + input_error);
        } else {
            std::lock_guard<std::mutex> lock(state_mutex);
            input_recorder = std::move(recorder);
            input_tap_wanted = true;
            if (paused) {
                // Paused before the file existed: the file says so, and the
                // tap waits for the resume.
                input_recorder->recordVideoPause("pause", "mac", static_cast<uint64_t>(video_frame_index.load()),
                                                 0);
            } else if (recording) {
                start_input_tap_locked();
            }
        }
    }

    LOG_INFO("mac-record: started -> " + mp4Path + (with_sound ? " (video+audio)" : " (video only)"));
    return true;
}

void RecordingSession::start_input_tap_locked() {
    if (!input_recorder || input_source || !input_tap_wanted) return;
    util::FaultScope reports(fault_sink);  // also when a resume starts it again
    std::unique_ptr<InputTap> tap = factories.input_tap ? factories.input_tap() : std::make_unique<InputCapture>();
    std::string error;
    if (!tap->start(
            input_recorder.get(), [this] { return static_cast<uint64_t>(video_frame_index.load()); }, error)) {
        LOG_ERROR("mac-record: input capture disabled: " + error);
        input_tap_wanted = false;
        return;
    }
    input_source = std::move(tap);
}

void RecordingSession::fail_locked(ErrorCode code, const std::string& detail) {
    if (!terminal_error) {
        ErrorContext context;
        context.detail = detail;
        terminal_error = make_error(code, std::move(context));
    }
    recording = false;
    input_tap_wanted = false;
    if (input_source) {
        input_source->stop();
        input_source.reset();
    }
    if (audio_mixer) audio_mixer->close_input();
}

bool RecordingSession::stop(std::string& error) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    return stop_locked(error);
}

bool RecordingSession::stop_locked(std::string& error) {
    std::unique_lock<std::mutex> lock(state_mutex);
    if (!recording && !capturer && !video_encoder && !audio_mixer) {
        error = "not recording";
        return false;
    }
    recording = false;
    paused = false;
    Capture* capture = capturer.get();
    const bool capture_started = capturer_started;
    // From here on nothing but this function touches the capturer.
    capturer_started = false;
    const int64_t end_ns = sound_now_locked();
    lock.unlock();
    // The sound goes up to `end_ns`; what goes past the last frame is cut at it.

    uint64_t received = 0, emitted = 0, active_ns = 0;
    if (capture) {
        if (capture_started) capture->frame_stats(received, emitted, active_ns);
        capture->stop();
    }

    // The input log ends with the video: keys pressed while the sound waits
    // for the microphone's last samples came after the stop.
    std::unique_ptr<InputTap> tap;
    std::unique_ptr<app::input::InputEventRecorder> recorder;
    {
        std::lock_guard<std::mutex> relock(state_mutex);
        tap = std::move(input_source);
        recorder = std::move(input_recorder);
        input_tap_wanted = false;
    }
    if (tap) {
        tap->stop();
        tap.reset();
    }
    if (recorder) {
        recorder->stopRecording();
        recorder.reset();
    }

    // The sound up to the stop waits for the sources' last samples of it (no
    // longer than the mix's delay), then all of it goes into the file. Only
    // start and stop replace the mixer, and both hold lifecycle_mutex.
    if (audio_mixer) audio_mixer->finish(end_ns);
    std::unique_ptr<Microphone> microphone;
    {
        std::lock_guard<std::mutex> relock(state_mutex);
        microphone = std::move(mic_capturer);
        system_sound.reset();
    }
    if (microphone) {
        microphone->stop();
        microphone.reset();
    }

    lock.lock();
    if (video_encoder) {
        video_encoder->shutdown();
        std::vector<EncodedPacket> packets;
        std::string ignored;
        video_encoder->poll_packets(packets, ignored, true);
        for (EncodedPacket& packet : packets) handle_packet_locked(std::move(packet));
    }
    audio_decided = true;
    std::optional<SidecarFacts> sidecar;
    if (!muxer_open) try_open_muxer_locked();
    if (!muxer_open) {
        LOG_ERROR("mac-record: stopped with no output (no frames captured?)");
    } else {
        release_audio_locked(true);
        const uint64_t muxed = muxer.video_samples_written() - muxed_samples_before;
        std::string close_error;
        if (!muxer.close_clean(close_error)) LOG_ERROR("mac-record: muxer close failed: " + close_error);
        muxer_open = false;
        const bool mic_heard = mic_recorded && audio_mixer && audio_mixer->microphone_heard();
        sidecar = SidecarFacts{mp4_path, encoder_width, encoder_height, fps,       received,
                               emitted,  muxed,         active_ns,      !audio_extradata.empty(), mic_heard,
                               factories.whole_file};
    }
    if (pending_dropped > 0) {
        LOG_WARN("mac-record: " + std::to_string(pending_dropped) +
                 " packets were dropped while waiting for the video parameter sets");
    }

    capturer.reset();
    video_encoder.reset();
    audio_mixer.reset();
    fitter.reset();
    pending_packets.clear();
    pending_bytes = 0;
    lock.unlock();
    if (sidecar) write_meta_sidecar(*sidecar);
    LOG_INFO("mac-record: stopped");
    return true;
}

void RecordingSession::pause() {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!recording || paused) return;
    paused = true;
    if (capturer && capturer_started) capturer->pause();
    if (audio_mixer) audio_mixer->pause(sound_now_locked());
    // Stopped before the row is queued, so every event seen before the
    // pause is in the file ahead of it and none typed later lands there.
    if (input_source) {
        input_source->stop();
        input_source.reset();
    }
    if (input_recorder)
        input_recorder->recordVideoPause("pause", "mac", static_cast<uint64_t>(video_frame_index.load()), 0);
}

void RecordingSession::resume() {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!recording || !paused) return;
    paused = false;
    if (capturer && capturer_started) capturer->resume();
    if (audio_mixer) audio_mixer->resume(sound_now_locked());
    if (input_recorder) {
        input_recorder->recordVideoResume("resume", "mac", static_cast<uint64_t>(video_frame_index.load()), 0);
        start_input_tap_locked();
    }
}

int64_t RecordingSession::sound_now_locked() const {
    return factories.sound_clock ? factories.sound_clock() : platform::capture_timeline_detail::steady_now_ns();
}

bool RecordingSession::is_recording() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return recording;
}

bool RecordingSession::is_paused() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return paused;
}

bool RecordingSession::holds_parts_locked() const {
    return capturer || video_encoder || audio_mixer || mic_capturer || input_recorder || input_source;
}

bool RecordingSession::holds_ended_recording() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return !recording && holds_parts_locked();
}

std::string RecordingSession::output_path() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return mp4_path;
}

void RecordingSession::follow_output(const std::string& path) {
    std::lock_guard<std::mutex> lock(state_mutex);
    mp4_path = path;
    muxer.follow(path);
}

std::optional<RecorderError> RecordingSession::last_terminal_error() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return terminal_error;
}

int64_t RecordingSession::duration_ms() {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!recording) return 0;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_at).count();
    return std::max<int64_t>(ns / 1000000, 0);
}

void RecordingSession::set_mic_settings(const MicSettings& settings) {
    std::lock_guard<std::mutex> lock(state_mutex);
    mic_settings = settings;
    if (audio_mixer) audio_mixer->set_muted(mic_held_back(settings));
}

void RecordingSession::configure_local_video(int localFps) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (localFps < 1 || localFps > 5 || recording) return;
    fps = localFps;
    capture_system_audio = false;
    capture_input = false;
}

void RecordingSession::set_video_bitrate_kbps(int kbps) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (kbps > 0) video_bitrate_kbps = kbps;
}

int64_t RecordingSession::video_epoch_steady_us() {
    std::lock_guard<std::mutex> lock(state_mutex);
    // Before its start returned, and while stop tears it down, the capturer
    // may not be asked.
    if (!capturer || !capturer_started) return 0;
    return capturer->epoch_steady_us();
}

uint64_t RecordingSession::video_samples_written() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return muxer.video_samples_written() - muxed_samples_before;
}

RecordingSession::VideoFormat RecordingSession::video_format() {
    std::lock_guard<std::mutex> lock(state_mutex);
    VideoFormat format;
    if (recording && encoder_ready) {
        format.width = encoder_width;
        format.height = encoder_height;
    }
    format.fps = fps;
    format.bitrate = static_cast<int32_t>(
        std::min<int64_t>(int64_t{video_bitrate_kbps} * 1000, std::numeric_limits<int32_t>::max()));
    return format;
}

RecordingSession::Progress RecordingSession::progress() {
    std::lock_guard<std::mutex> lock(state_mutex);
    Progress progress;
    if (!recording) return progress;
    progress.fps = fps;
    // Before its start returned, and while stop tears it down, the capturer
    // may not be asked.
    if (capturer && capturer_started) {
        uint64_t new_pictures = 0;
        capturer->frame_stats(new_pictures, progress.frames_captured, progress.active_ns);
    }
    if (encoder_ready && first_frame_seen) progress.grid_points = static_cast<uint64_t>(video_frame_index.load()) + 1;
    progress.frames_written = muxer.video_samples_written() - muxed_samples_before;
    progress.bytes_written = muxer.bytes_written() - muxed_bytes_before;
    return progress;
}

bool RecordingSession::records_audio() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return recording && audio_mixer != nullptr;
}

bool RecordingSession::system_audio_output_missing() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return recording && audio_mixer != nullptr && system_sound && system_sound->missing();
}

RecordingSession::MicrophoneState RecordingSession::microphone() {
    std::lock_guard<std::mutex> lock(state_mutex);
    MicrophoneState state;
    if (!recording) return state;
    // Turned off, or while its input is gone, nothing of it goes into the file.
    const std::shared_ptr<platform::SoundSource> mic = mic_capturer ? mic_capturer->source() : nullptr;
    state.mixed = mic != nullptr && audio_mixer != nullptr && mic_settings.enabled && !mic->missing();
    state.muted = state.mixed && mic_settings.muted;
    return state;
}

// ---- media pipeline ----

void RecordingSession::on_video(const app::encode::gpu::GpuFrameHandle& handle, int width, int height,
                                int64_t pts) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!recording || !video_encoder) return;

    if (!first_frame_seen) {
        first_frame_seen = true;
        first_width = width;
        first_height = height;
        // The sound's time 0 is the first frame's capture time.
        if (audio_mixer && capturer && capturer_started) audio_mixer->set_origin(capturer->epoch_steady_us() * 1000);
        if (!encoder_ready) {
            encoder_width = width & ~1;
            encoder_height = height & ~1;
        }
        LOG_INFO("mac-record: first frame " + std::to_string(width) + "x" + std::to_string(height) + " -> encoder " +
                 std::to_string(encoder_width) + "x" + std::to_string(encoder_height) + " @ " + std::to_string(fps) +
                 "fps, " + std::to_string(video_bitrate_kbps) + "kbps");
    }
    if (!encoder_ready) {
        // A capture that could not tell its size before: set up from this frame.
        std::string init_error;
        if (!video_encoder->initialize(encoder_settings(encoder_width, encoder_height, fps, video_bitrate_kbps),
                                       init_error)) {
            LOG_ERROR("mac-record: video encoder init failed (" + std::to_string(encoder_width) + "x" +
                      std::to_string(encoder_height) + "): " + init_error);
            fail_locked(ErrorCode::ENCODER_INIT_FAILED, "video encoder init failed: " + init_error);
            return;
        }
        encoder_ready = true;
    }

    app::encode::EncodeFrame frame;
    frame.width = width;
    frame.height = height;
    frame.pts = pts;
    frame.force_keyframe = false;
    frame.gpu = handle;

    // The encoder is set up once, for the first frame's (even) size; every
    // frame it gets has exactly that size.
    platform::PixelBufferRef fitted;
    auto* image = static_cast<platform::PixelBuffer*>(handle.native_texture);
    if (image != nullptr && (image->width() != encoder_width || image->height() != encoder_height)) {
        if (!fitter) fitter = std::make_unique<platform::PixelFitter>(encoder_width, encoder_height);
        fitted = fitter->fit(image);
        if (!fit_logged && (width != first_width || height != first_height || !fitted)) {
            fit_logged = true;
            LOG_WARN("mac-record: frame " + std::to_string(image->width()) + "x" + std::to_string(image->height()) +
                     " differs from the encoder's " + std::to_string(encoder_width) + "x" +
                     std::to_string(encoder_height) + (fitted ? "; scaled to it" : "; cannot scale, dropped"));
        }
        if (!fitted) return;
        frame.gpu.native_texture = fitted.get();
        frame.width = encoder_width;
        frame.height = encoder_height;
    }

    std::string encode_error;
    if (!video_encoder->encode(frame, encode_error)) {
        LOG_ERROR("mac-record: ENCODER_FAILURE_MIDSESSION: " + encode_error);
        fail_locked(ErrorCode::ENCODER_FAILURE_MIDSESSION, encode_error);
        return;
    }
    const int64_t step = 90000 / fps;
    video_frame_index = step >= 1 ? pts / step : 0;

    std::vector<EncodedPacket> packets;
    std::string poll_error;
    video_encoder->poll_packets(packets, poll_error, false);
    for (EncodedPacket& packet : packets) handle_packet_locked(std::move(packet));
}

void RecordingSession::on_audio_packets(std::vector<EncodedPacket>&& packets) {
    std::lock_guard<std::mutex> lock(state_mutex);
    for (EncodedPacket& packet : packets) handle_packet_locked(std::move(packet));
}

void RecordingSession::on_source_lost(const std::string& description) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!recording) return;
    // What is recorded so far stays in the file; the recording cannot go on
    // without its window, and the status must say so.
    LOG_ERROR("mac-record: capture source lost: " + description);
    fail_locked(ErrorCode::WINDOW_LOST, description);
}

void RecordingSession::handle_packet_locked(EncodedPacket&& packet) {
    if (!muxer_open) {
        pending_bytes += packet.data.size();
        pending_packets.push_back(std::move(packet));
        size_t drop = 0;
        while (pending_packets.size() - drop > kMaxPendingPackets ||
               (pending_bytes > kMaxPendingBytes && pending_packets.size() - drop > 1)) {
            pending_bytes -= pending_packets[drop].data.size();
            ++drop;
        }
        if (drop > 0) {
            if (pending_dropped == 0) {
                LOG_WARN("mac-record: no video parameter sets yet; holding at most " +
                         std::to_string(kMaxPendingPackets) + " packets, dropping the oldest");
            }
            pending_dropped += drop;
            pending_packets.erase(pending_packets.begin(), pending_packets.begin() + static_cast<ptrdiff_t>(drop));
        }
        try_open_muxer_locked();
        return;
    }
    write_packet_locked(std::move(packet), "write_packet failed: ");
}

void RecordingSession::write_packet_locked(EncodedPacket&& packet, const char* failure) {
    if (file_failed) return;
    if (packet.track != 0) {
        held_audio.push_back(std::move(packet));
        release_audio_locked(false);
        return;
    }
    // A video track that does not begin with a key frame cannot be decoded
    // up to the next one; what the bound dropped may have been that frame.
    if (!video_key_seen) {
        if (!packet.keyframe) return;
        video_key_seen = true;
    }
    const int64_t end = packet.pts + packet.duration;
    if (!mux_locked(std::move(packet), failure)) return;
    video_end = std::max(video_end, end);
    release_audio_locked(false);
}

bool RecordingSession::mux_locked(EncodedPacket&& packet, const char* failure) {
    std::string write_error;
    if (muxer.write_packet(std::move(packet), write_error)) {
        failed_writes_in_a_row = 0;
        return true;
    }
    LOG_ERROR(std::string("mac-record: ") + failure + write_error);
    // One refused packet is dropped and the recording goes on. A file that
    // refuses every write (a full disk, a lost device: the writer's I/O
    // error stays) ends the recording here, with what it holds so far.
    if (++failed_writes_in_a_row < kFailedWritesToEnd) return false;
    file_failed = true;
    held_audio.clear();
    fail_locked(file_failure_code(mp4_path), write_error);
    return false;
}

void RecordingSession::release_audio_locked(bool last) {
    // The file's edit list skips the encoder's delay at the start of the
    // track (its first packet holds no sound), so that is where the sound's
    // time begins.
    const int64_t priming = audio_priming;
    const int64_t rate = audio_sample_rate > 0 ? audio_sample_rate : 48000;
    while (!held_audio.empty()) {
        EncodedPacket& packet = held_audio.front();
        // The middle of what the packet sounds, on the video's clock.
        const int64_t middle = (packet.pts - priming + packet.duration / 2) * kVideoTimescale / rate;
        if (middle > video_end && held_audio.size() <= kMaxHeldAudioPackets) break;
        EncodedPacket taken = std::move(packet);
        held_audio.pop_front();
        mux_locked(std::move(taken), "audio write_packet failed: ");
        if (file_failed) return;
    }
    // What sounds after the last frame has no picture: the sound ends with
    // the video, within half a packet.
    if (last) held_audio.clear();
}

void RecordingSession::try_open_muxer_locked() {
    if (muxer_open || file_failed || !encoder_ready || !video_encoder || !audio_decided) return;
    std::vector<uint8_t> extradata;
    if (!video_encoder->get_extradata(extradata) || extradata.empty()) return;

    app::encode::HybridMp4Muxer::Config config;
    config.path = mp4_path;
    config.recording_id = recording_id;
    config.recording_secret = recording_secret;
    config.video_width = encoder_width;
    config.video_height = encoder_height;
    config.video_fps = fps;
    config.video_extradata = std::move(extradata);
    // Without audio parameters the file gets no audio track.
    if (audio_mixer && !audio_extradata.empty()) {
        config.audio_sample_rate = audio_sample_rate;
        config.audio_channels = audio_channels;
        config.audio_extradata = audio_extradata;
        config.audio_priming = static_cast<int32_t>(audio_priming);
    }

    std::string open_error;
    if (!muxer.open(config, open_error)) {
        LOG_ERROR("mac-record: muxer open failed: " + open_error);
        file_failed = true;
        fail_locked(file_failure_code(mp4_path), open_error);
        return;
    }
    muxer_open = true;
    for (EncodedPacket& packet : pending_packets)
        write_packet_locked(std::move(packet), "buffered write_packet failed: ");
    pending_packets.clear();
    pending_bytes = 0;
    LOG_INFO("mac-record: muxer opened " + std::to_string(encoder_width) + "x" + std::to_string(encoder_height) +
             (config.audio_sample_rate > 0 ? " +audio" : ""));
}

void RecordingSession::write_meta_sidecar(const SidecarFacts& facts) {
    using namespace recording_metadata_enricher_detail;
    const std::string sidecar = sibling_path(facts.mp4_path, "_meta.json");
    const FpsBreakdown breakdown = compute_fps_breakdown(facts.frames_received, facts.frames_emitted,
                                                         facts.video_samples_muxed, facts.active_ns, facts.fps);

    RecordingMediaMetricsInput metrics;
    metrics.path = facts.mp4_path;
    metrics.duration_seconds = breakdown.seconds;
    metrics.frame_count_muxed = breakdown.frames;
    metrics.width = facts.width;
    metrics.height = facts.height;
    metrics.fps_target = facts.fps;

    nlohmann::json doc;
    std::string write_error;
    bool written = false;
    try {
        doc["platform"] = platform::machine_platform();
        doc["hardware"] = collectSafeRecordingHardwareMetadata();
        doc["media_metrics"] = buildRecordingMediaMetrics(metrics);
        doc["fps_breakdown"] = breakdown.to_json();
        // What the sound track holds: system audio, with the microphone mixed in or not.
        doc["sound"] = {{"system_audio", facts.system_audio}, {"microphone", facts.microphone}};
        written = write_json_file(sidecar, doc, write_error, facts.whole_file);
    } catch (const std::exception& e) {
        write_error = e.what();
    }
    if (!written) {
        // Whole or absent: nothing of it is left to pass for the sidecar.
        LOG_ERROR("mac-record: failed to write meta sidecar: " + sidecar + " (" + write_error + ")");
        return;
    }
    if (breakdown.dead_capture_detected || breakdown.fps_low_detected) {
        LOG_WARN("mac-record: fps_breakdown flagged real_avg=" + std::to_string(breakdown.real_avg) +
                 " cfr_ratio=" + std::to_string(breakdown.cfr_ratio) + " (observe-only, not aborted)");
    }
    LOG_INFO("mac-record: wrote " + sidecar);
}

}  // namespace corvanta::service
