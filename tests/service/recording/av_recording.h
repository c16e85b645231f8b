#pragma once
// One recording of the tests' game (tests/support/av_game: a window that
// flashes once a second, the game's tone with a burst at each flash, and a
// microphone with its own tone and bursts) through the recording session,
// with a microphone of a given kind fed through a PulseAudio pipe source, and
// what the file holds, read as a player would. Shared by the sound tests and
// bench/mic.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio.h"
#include "service/recording/recording_session.h"
#include "support/audio_modules.h"
#include "support/av_measure.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace recording_test {

enum class MicKind { None, Steady, Bursty, Stall, Vanish, SoundGap };

struct MicKindInfo {
    MicKind kind;
    const char* name;
    const char* what;
};

inline constexpr MicKindInfo kMicKinds[] = {
    {MicKind::None, "none", "no microphone (the control)"},
    {MicKind::Steady, "steady", "a microphone that delivers every 10 ms"},
    {MicKind::Bursty, "bursty", "a microphone that delivers two seconds at a time"},
    {MicKind::Stall, "stall", "a microphone that stops for five seconds"},
    {MicKind::Vanish, "vanish", "the only microphone goes away halfway through"},
    {MicKind::SoundGap, "soundgap", "a steady microphone while the system audio stops for six seconds"},
};

// The game's sound starts two seconds before the recording does; the
// stalling microphone stops this long after it.
inline constexpr double kStallAt = 9, kStallFor = 5;
// The output is suspended this long into the recording, for this long: its
// monitor, the system audio, delivers nothing meanwhile, longer than the
// microphone may run ahead of it.
inline constexpr double kSoundGapAt = 6, kSoundGapFor = 6;

struct GameRecording {
    bool started = false;
    std::string error;
    double start_ms = 0, stop_ms = 0;
    double vanished_at = -1;  // s into the recording, for the vanishing microphone
    // s into the recording, for the system audio's gap
    double gap_from = -1, gap_to = -1;
    // The process's resident memory (MiB) when the recording had started, and
    // its peak until stop.
    double rss_start_mb = 0, rss_peak_mb = 0;
    // When the output ran out of the game's sound, s into the file.
    std::vector<double> underflows;
    // With GameWorld::drift_ppm: the latency the server reported for that
    // output half a second into the recording (ms; 0: none read).
    double output_latency_ms = 0;
    // The file's time 0 (its first frame's capture) on the steady clock.
    std::chrono::steady_clock::time_point epoch;
    corvanta_test::AvRecording av;
    // With GameWorld::reference: the microphone's bursts as a plain reader
    // of the same input got them, placed by when they arrived (s into the file).
    std::vector<double> mic_reference;
    // With GameWorld::output_reference: the game's tone as a plain reader of
    // the output's monitor got it over the recording's span, and its bursts
    // (s into the file, placed by when they arrived).
    corvanta_test::ToneContinuity output_reference_tone;
    std::vector<double> output_reference_bursts;

    // The breaks of the game's tone the recorder answers for (see corvanta_test::recordersBreaks).
    std::vector<corvanta_test::ToneBreak> recordersBreaks(const std::vector<corvanta_test::ToneBreak>& breaks,
                                                          size_t offset) const {
        return corvanta_test::recordersBreaks(breaks, offset, underflows);
    }
    // The game's bursts whose time is the game's (see corvanta_test::burstsAwayFromUnderflows).
    std::vector<double> gameBursts() const {
        return corvanta_test::burstsAwayFromUnderflows(av.game_bursts, underflows);
    }
};

// The world around the recording: with `drift_ppm` the output's card runs
// that fast against the system clock, and the (steady) microphone's that
// slow; the output is suspended for `gap_for` s (the soundgap kind); with
// `reference` a plain reader records the microphone beside it, with
// `output_reference` one the output's monitor.
struct GameWorld {
    double drift_ppm = 0;
    double gap_for = kSoundGapFor;
    bool reference = false;
    bool output_reference = false;
};

// A plain reader of an input: a record stream of its own, asking the
// server for what the recording asks (1,024-frame pieces: a reader asking
// for less would make the server run in smaller blocks for both), its
// samples placed by when they arrived, as parec's are.
class PlainReader {
public:
    explicit PlainReader(const std::string& source) {
        std::string err;
        client_ = platform::PulseClient::connect("PlainReader", err);
        if (!client_) return;
        platform::PulseRecordStream::Options options;
        options.fragment_frames = 1024;
        options.pinned = true;
        stream_ = platform::PulseRecordStream::open(*client_, source, 48000, 1, options, nullptr, err);
        if (stream_) puller_ = std::thread([this] { pull(); });
    }
    ~PlainReader() { stop(); }
    PlainReader(const PlainReader&) = delete;
    PlainReader& operator=(const PlainReader&) = delete;

    void stop() {
        stop_ = true;
        if (puller_.joinable()) puller_.join();
        if (stream_) stream_->close();
    }
    // What it got from `from_ns` to `to_ns` (steady clock, by arrival).
    std::vector<double> between(int64_t from_ns, int64_t to_ns) const {
        const auto at = [&](int64_t ns) {
            for (const Piece& p : pieces_) {
                const int64_t end = p.arrival_ns;
                const int64_t begin = end - static_cast<int64_t>(p.frames) * 1'000'000'000 / 48000;
                if (ns < begin) return p.first;
                if (ns <= end) return p.first + static_cast<size_t>((ns - begin) * 48000 / 1'000'000'000);
            }
            return samples_.size();
        };
        const size_t a = std::min(at(from_ns), samples_.size()), b = std::min(at(to_ns), samples_.size());
        return std::vector<double>(samples_.begin() + static_cast<std::ptrdiff_t>(a),
                                   samples_.begin() + static_cast<std::ptrdiff_t>(std::max(a, b)));
    }
    // Onsets of bursts of `hz` on the steady clock (ns).
    std::vector<int64_t> bursts(double hz) const {
        std::vector<int64_t> out;
        for (double onset : corvanta_test::burstOnsets(samples_, hz, 48000)) {
            const auto i = static_cast<size_t>(onset * 48000);
            for (const Piece& p : pieces_) {
                if (i < p.first || i >= p.first + p.frames) continue;
                out.push_back(p.arrival_ns - static_cast<int64_t>(p.first + p.frames - 1 - i) * 1'000'000'000 / 48000);
                break;
            }
        }
        return out;
    }

private:
    struct Piece {
        size_t first, frames;
        int64_t arrival_ns;  // when its last frame arrived
    };
    void pull() {
        std::vector<float> got;
        while (!stop_) {
            size_t frames = 0;
            platform::AudioRing::Stamp stamp;
            while (stream_->pull(got, frames, stamp)) {
                pieces_.push_back({samples_.size(), frames, stamp.arrival_ns});
                samples_.insert(samples_.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(frames));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::unique_ptr<platform::PulseClient> client_;
    std::unique_ptr<platform::PulseRecordStream> stream_;
    std::atomic<bool> stop_{false};
    std::thread puller_;
    std::vector<double> samples_;  // the puller's, then anyone's after stop
    std::vector<Piece> pieces_;
};

// The latency the server reports for output `sink` (ms); 0 when it names none.
inline double sinkLatencyMs(const std::string& sink, const corvanta_test::TempDir& dir) {
    const corvanta_test::Run run = corvanta_test::run_program("pactl", {"list", "sinks"}, dir);
    const size_t named = run.out.find("Name: " + sink + "\n");
    if (named == std::string::npos) return 0;
    const size_t at = run.out.find("Latency: ", named);
    if (at == std::string::npos) return 0;
    return std::strtod(run.out.c_str() + at + 9, nullptr) / 1000;
}

// Records `seconds` of the game into <kind>.mp4 in `keep` (or in `dir`, the
// work directory); the vanishing microphone goes away halfway through, when
// the default input is the output's monitor, as on a machine whose only
// microphone is unplugged.
inline GameRecording recordGame(MicKind kind, int seconds, const corvanta_test::TempDir& dir,
                                const std::filesystem::path& keep = {}, const GameWorld& world = {}) {
    const double drift_ppm = world.drift_ppm;
    using namespace std::chrono;
    const char* name = "none";
    for (const auto& k : kMicKinds)
        if (k.kind == kind) name = k.name;
    GameRecording out;
    corvanta_test::AudioModules modules(dir);
    std::vector<std::string> args = {"--width", "640", "--height", "360", "--fps", "60", "--period", "1000"};
    std::string source;
    if (kind != MicKind::None) {
        const std::string fifo = (dir / (std::string(name) + ".fifo")).string();
        source = "corvanta_test_mic_" + std::to_string(::getpid()) + "_" + name;
        if (!modules.load("module-pipe-source source_name=" + source + " file=" + fifo +
                          " format=s16le rate=48000 channels=1")) {
            out.error = "the audio server refused the pipe source";
            return out;
        }
        const char* mode = kind == MicKind::Bursty  ? "bursty"
                           : kind == MicKind::Stall ? "stall"
                                                    : "steady";
        args.insert(args.end(), {"--mic-fifo", fifo, "--mic-mode", mode, "--stall-at", std::to_string(kStallAt),
                                 "--stall-for", std::to_string(kStallFor)});
    }
    std::optional<corvanta_test::DefaultSource> monitor;
    if (kind == MicKind::Vanish) monitor.emplace("corvanta_null.monitor", dir);
    std::optional<corvanta_test::DrainedPipeSink> drifting;
    std::optional<corvanta_test::DefaultSink> output;
    if (drift_ppm != 0) {
        drifting.emplace(modules, dir, drift_ppm);
        if (!drifting->ready()) {
            out.error = "the audio server refused the pipe sink";
            return out;
        }
        output.emplace(drifting->name(), dir);
        if (kind != MicKind::None) args.insert(args.end(), {"--mic-ppm", std::to_string(-drift_ppm)});
    }

    const std::string underflows = (dir / (std::string(name) + ".underflows")).string();
    args.insert(args.end(), {"--underflows", underflows});
    corvanta_test::TestWindow game(args, std::chrono::seconds(10), "tests/support/av_game");
    if (!game.ready()) {
        out.error = "the game did not start";
        return out;
    }
    // The game has played a while, as a game does before its recording
    // starts. (A stream that starts recording the output's monitor within a
    // second and a half of the first sound starting on an idle output gets
    // nothing for that long from PulseAudio itself; parec too.)
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string mp4 = ((keep.empty() ? dir.path() : keep) / (std::string(name) + ".mp4")).string();
    steady_clock::time_point epoch;  // the file's time 0
    std::optional<PlainReader> reference, output_reference;
    if (world.reference && kind != MicKind::None) reference.emplace(source);
    if (world.output_reference) output_reference.emplace("corvanta_null.monitor");
    {
        corvanta::service::RecordingSession session;
        corvanta::service::RecordingSession::MicSettings mic;
        mic.enabled = kind != MicKind::None;
        mic.device_uid = source;
        session.set_mic_settings(mic);
        auto t = steady_clock::now();
        out.started = session.start(mp4, app::video::CaptureKind::Window, game.windowId(), out.error);
        out.start_ms = duration<double, std::milli>(steady_clock::now() - t).count();
        if (!out.started) return out;
        const auto began = steady_clock::now();
        auto residentMb = [] { return static_cast<double>(corvanta_test::residentKiB()) / 1024; };
        out.rss_start_mb = out.rss_peak_mb = residentMb();
        std::atomic<bool> recording{true};
        std::thread rss([&] {
            while (recording) {
                out.rss_peak_mb = std::max(out.rss_peak_mb, residentMb());
                std::this_thread::sleep_for(milliseconds(250));
            }
        });
        if (kind == MicKind::Vanish) {
            std::this_thread::sleep_for(milliseconds(seconds * 500));
            out.vanished_at = duration<double>(steady_clock::now() - began).count();
            modules.unloadNewest();
            std::this_thread::sleep_until(began + std::chrono::seconds(seconds));
        } else if (kind == MicKind::SoundGap) {
            std::this_thread::sleep_until(began + duration<double>(kSoundGapAt));
            out.gap_from = duration<double>(steady_clock::now() - began).count();
            corvanta_test::run_program("pactl", {"suspend-sink", "corvanta_null", "1"}, dir);
            std::this_thread::sleep_until(began + duration<double>(kSoundGapAt + world.gap_for));
            corvanta_test::run_program("pactl", {"suspend-sink", "corvanta_null", "0"}, dir);
            out.gap_to = duration<double>(steady_clock::now() - began).count();
            std::this_thread::sleep_until(began + std::chrono::seconds(seconds));
        } else {
            if (drifting) {
                std::this_thread::sleep_for(milliseconds(500));
                out.output_latency_ms = sinkLatencyMs(drifting->name(), dir);
            }
            std::this_thread::sleep_until(began + std::chrono::seconds(seconds));
        }
        recording = false;
        rss.join();
        epoch = steady_clock::time_point(microseconds(session.video_epoch_steady_us()));
        std::string ignored;
        t = steady_clock::now();
        session.stop(ignored);
        out.stop_ms = duration<double, std::milli>(steady_clock::now() - t).count();
    }
    game.close();
    if (reference) {
        reference->stop();
        const int64_t from = duration_cast<nanoseconds>(epoch.time_since_epoch()).count();
        for (const int64_t at : reference->bursts(corvanta_test::kMicBurst))
            out.mic_reference.push_back(static_cast<double>(at - from) / 1e9);
    }
    out.epoch = epoch;
    out.underflows = corvanta_test::readUnderflows(underflows, epoch);
    out.av = corvanta_test::readAvRecording(mp4, 60);
    if (output_reference) {
        output_reference->stop();
        const int64_t from = duration_cast<nanoseconds>(epoch.time_since_epoch()).count();
        const int64_t to = from + static_cast<int64_t>(out.av.audio_seconds * 1e9);
        out.output_reference_tone =
            corvanta_test::toneContinuity(output_reference->between(from, to), corvanta_test::kGameTone, 48000, 480);
        for (const int64_t at : output_reference->bursts(corvanta_test::kGameBurst))
            if (at >= from && at <= to) out.output_reference_bursts.push_back(static_cast<double>(at - from) / 1e9);
    }
    return out;
}

}  // namespace recording_test
