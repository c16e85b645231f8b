#include "service/recorder/local_recorder_session.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/encode/aac_encoder.h"
#include "app/input/input_event_recorder.h"
#include "platform/machine_info.h"
#include "service/recording/audio_mixer.h"
#include "service/recording/input_source.h"
#include "service/recording/mic_capturer.h"
#include "service/recording/process_queries.h"
#include "service/recording/recording_session.h"
#include "service/selftest/mic_test_clip.h"
#include "util/fd_io.h"
#include "util/logger.h"

namespace corvanta::service {

namespace local_recorder_session_detail {

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t unixUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isDecimalDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

constexpr int64_t kWindowCheckIntervalUs = 1'000'000;
constexpr int64_t kFirstMediaDeadlineUs = 15'000'000;
constexpr int kMicSampleRate = 48000;
constexpr int kMicChannels = 1;
constexpr int kMicBitrate = 128000;

}  // namespace local_recorder_session_detail

using namespace local_recorder_session_detail;
using nlohmann::json;

struct LocalRecorderSession::Impl {
    std::filesystem::path directory;
    json document;  // null until start builds it, and again after stop
    int64_t started_steady_us = 0;
    int64_t started_unix_us = 0;
    uint64_t window_id = 0;
    int64_t last_window_check_us = 0;
    int32_t fps = 3;
    std::unique_ptr<RecordingSession> session;
    std::unique_ptr<MicCapturer> mic;
    // The microphone's sound on the steady clock from the start: silence
    // where the input had nothing (gone, or not yet flowing).
    std::unique_ptr<AudioMixer> sound;
    int64_t sound_origin_us = 0;
    std::unique_ptr<app::input::InputEventRecorder> input_recorder;
    std::unique_ptr<InputSource> input_source;
    std::ofstream mic_file;
    std::mutex error_mutex;
    std::string first_error;

    void recordError(const std::string& text) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (first_error.empty()) first_error = text;
    }

    void write() {
        std::string err;
        if (!util::writeFileWhole((directory / "session.json").string(), document.dump(2) + "\n", err))
            throw std::runtime_error("Cannot write recording metadata");
    }

    void timeline() {
        if (document.is_null()) return;
        json& tl = document["timeline"];
        tl["clock"] = "unix-us";
        tl["mccrMapping"] =
            "mediaSeconds = (mccrStartedAtUnixUs + elapsedSeconds * 1000000 - trackEpochUnixUs) / 1000000";
        auto track = [&](const char* key, const char* file, int64_t steady_epoch, const char* anchor) {
            if (steady_epoch <= 0) return;
            tl["tracks"][key] = {{"file", file},
                                 {"epochUnixUs", steady_epoch + started_unix_us - started_steady_us},
                                 {"anchor", anchor}};
        };
        if (session) track("video", kVideoFile, session->video_epoch_steady_us(), "first-screen-frame");
        if (mic && sound)
            track("microphone", kMicrophoneFile, sound->microphone_heard() ? sound_origin_us : 0,
                  "first-pcm-callback-minus-buffer-duration");
        if (input_recorder) track("inputs", kInputsFile, started_steady_us, "csv-timestamp-is-unix-seconds");
    }

    void packets(const std::vector<app::encode::EncodedPacket>& list) {
        using namespace mic_test_clip_detail;
        std::vector<uint8_t> frames;
        if (!append_adts_frames(list, adts_sampling_frequency_index(kMicSampleRate), kMicChannels, frames))
            recordError("Cannot write microphone audio");
        mic_file.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size()));
        // Flushed per batch, so a full disk surfaces while recording rather
        // than at the final close.
        mic_file.flush();
        if (!mic_file) recordError("Cannot write microphone audio");
    }

    uint64_t frameClock() const {
        int64_t epoch = session ? session->video_epoch_steady_us() : started_steady_us;
        if (epoch <= 0) return 0;
        int64_t elapsed = steadyUs() - epoch;
        if (elapsed <= 0) return 0;
        return static_cast<uint64_t>(elapsed) * static_cast<uint64_t>(fps) / 1'000'000;
    }
};

LocalRecorderSession::LocalRecorderSession() : impl_(std::make_unique<Impl>()) {}

LocalRecorderSession::~LocalRecorderSession() { stop(); }

void LocalRecorderSession::start(const json& command) {
    Impl& d = *impl_;
    const json& config = command.at("config");

    const json& fps_value = config.at("fps");
    if (!fps_value.is_number_integer()) throw std::runtime_error("FPS must be an integer from 1 to 5");
    const int64_t fps = fps_value.is_number_unsigned()
                            ? static_cast<int64_t>(std::min<uint64_t>(fps_value.get<uint64_t>(), 1000))
                            : fps_value.get<int64_t>();
    if (fps < 1 || fps > 5) throw std::runtime_error("FPS must be between 1 and 5");
    d.fps = static_cast<int32_t>(fps);

    const bool video = config.at("video").get<bool>();
    const bool inputs = config.at("inputs").get<bool>();
    const bool microphone = config.at("microphone").get<bool>();
    if (!video && !inputs && !microphone) throw std::runtime_error("Choose at least one recording track");

    int32_t owner_pid = 0;
    if (video || inputs) {
        const std::string window = command.at("window").get<std::string>();
        if (!isDecimalDigits(window)) throw std::runtime_error("Choose an open window");
        const uint64_t id = std::stoull(window);
        bool found = false;
        for (const WindowInfo& w : list_windows()) {
            if (w.window_id == id) {
                owner_pid = w.pid;
                found = true;
            }
        }
        if (!found || owner_pid <= 0)
            throw std::runtime_error("Open and restore the chosen window before recording");
        d.window_id = id;
    }

    // The path's bytes are taken as they are (UTF-8 on Linux).
    std::filesystem::path directory(command.at("directory").get<std::string>());
    if (!directory.has_root_directory()) throw std::runtime_error("Recording directory must be absolute");
    // The take is the user's own: folders it makes are 0700 and its files
    // 0600, less the umask.
    std::string made_err;
    if (!util::createDirectories(directory, made_err)) throw std::runtime_error(made_err);
    d.directory = directory;

    util::Logger::getInstance().setLogDirectory((directory / "logs").string());

    d.started_steady_us = steadyUs();
    d.started_unix_us = unixUs();
    d.document = json{{"format", "brassmoor-local-recorder-v1"},
                      {"config", config},
                      {"startedAtMs", d.started_unix_us / 1000},
                      {"state", "starting"}};
    d.write();

    std::string err;
    if (video) {
        d.session = std::make_unique<RecordingSession>();
        d.session->configure_local_video(d.fps);
        if (!d.session->start((directory / kVideoFile).string(), app::video::CaptureKind::Window, d.window_id,
                              err))
            throw std::runtime_error(err);
    }

    if (microphone) {
        auto aac = std::make_unique<app::encode::AacEncoder>();
        app::encode::IAudioEncoder::Config cfg;
        cfg.sample_rate = kMicSampleRate;
        cfg.channels = kMicChannels;
        cfg.bitrate_bps = kMicBitrate;
        if (!aac->initialize(cfg, err)) throw std::runtime_error(err);
        if (!util::createFile((directory / kMicrophoneFile).string(), 0600, err))
            throw std::runtime_error("Cannot create microphone audio file");
        d.mic_file.open(directory / kMicrophoneFile, std::ios::binary | std::ios::out | std::ios::trunc);
        if (!d.mic_file) throw std::runtime_error("Cannot create microphone audio file");
        d.mic = std::make_unique<MicCapturer>();
        if (!d.mic->start(kMicSampleRate, kMicChannels, "", err)) throw std::runtime_error(err);
        AudioMixer::Config mix;
        mix.sample_rate = kMicSampleRate;
        mix.channels = kMicChannels;
        Impl* impl = &d;
        mix.failed = [impl](const std::string& error) { impl->recordError(error); };
        d.sound = std::make_unique<AudioMixer>(
            mix, std::move(aac), [impl](std::vector<app::encode::EncodedPacket>&& out) { impl->packets(out); });
        d.sound->set_microphone(d.mic->source());
        // The track's time 0: the microphone has delivered (or start gave up waiting for it).
        d.sound_origin_us = steadyUs();
        d.sound->set_origin(d.sound_origin_us * 1000);
    }

    if (inputs) {
        d.input_recorder = std::make_unique<app::input::InputEventRecorder>();
        if (!d.input_recorder->initialize(err)) throw std::runtime_error(err);
        auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        if (!d.input_recorder->startRecording((directory / kInputsFile).string(), now, err))
            throw std::runtime_error(err);
        d.input_source = std::make_unique<InputSource>();
        Impl* impl = &d;
        if (!d.input_source->start(
                d.input_recorder.get(), [impl] { return impl->frameClock(); }, err, owner_pid))
            throw std::runtime_error(err);
    }

    d.document["state"] = "recording";
    d.timeline();
    d.write();
}

void LocalRecorderSession::check() {
    Impl& d = *impl_;
    const int64_t now = steadyUs();
    // The video ends on its own when its window goes; the host is then told
    // about the window, not about the video.
    const bool video_ended = d.session && !d.session->is_recording();
    if (d.window_id != 0 && (video_ended || d.last_window_check_us == 0 ||
                             now - d.last_window_check_us >= kWindowCheckIntervalUs)) {
        d.last_window_check_us = now;
        int32_t x = 0, y = 0, w = 0, h = 0;
        if (!window_bounds_for_id(d.window_id, x, y, w, h))
            throw std::runtime_error(
                "The selected window is no longer available. Restore it before recording again.");
    }
    if (d.session) {
        if (!d.session->is_recording()) throw std::runtime_error("Video encoder stopped unexpectedly");
        if (now - d.started_steady_us > kFirstMediaDeadlineUs && d.session->video_epoch_steady_us() == 0)
            throw std::runtime_error("No video frames arrived. Check that the window is shown on the X display (mapped, not minimized).");
    }
    if (d.sound && now - d.started_steady_us > kFirstMediaDeadlineUs && !d.sound->microphone_heard())
        throw std::runtime_error("No microphone audio arrived. Check the PulseAudio input source (pactl list sources short).");

    const json before = d.document;
    d.timeline();
    if (d.document != before) d.write();

    std::string error;
    {
        std::lock_guard<std::mutex> lock(d.error_mutex);
        error = d.first_error;
    }
    if (!error.empty()) throw std::runtime_error(error);
}

void LocalRecorderSession::stop() noexcept {
    Impl& d = *impl_;
    try {
        d.timeline();
    } catch (...) {
    }
    try {
        if (d.input_source) d.input_source->stop();
    } catch (...) {
    }
    d.input_source.reset();
    try {
        if (d.input_recorder) d.input_recorder->stopRecording();
    } catch (...) {
    }
    d.input_recorder.reset();
    try {
        // All the microphone gave up to now, and the encoder's last packets.
        if (d.sound) d.sound->finish(steadyUs() * 1000);
    } catch (...) {
    }
    d.sound.reset();
    try {
        if (d.mic) d.mic->stop();
    } catch (...) {
    }
    d.mic.reset();
    if (d.mic_file.is_open()) d.mic_file.close();
    try {
        if (d.session) {
            std::string ignored;
            d.session->stop(ignored);
        }
    } catch (...) {
    }
    d.session.reset();
    if (!d.document.is_null()) {
        try {
            d.document["state"] = "stopped";
            d.document["durationMs"] = (steadyUs() - d.started_steady_us) / 1000;
            d.write();
        } catch (...) {
        }
        d.document = json();
    }
}

json LocalRecorderSession::diagnosticCounters() const {
    const Impl& d = *impl_;
    // "encoder" names the encoder that does the work on this machine.
    return json{{"frames", d.session ? d.session->video_samples_written() : uint64_t{0}},
                {"frame_stage", "muxed"},
                {"encoder", platform::machine_video_encoder()}};
}

}  // namespace corvanta::service
