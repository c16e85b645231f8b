#pragma once
// One recording of the tests' game (tests/support/av_game: a window that
// flashes once a second, the game's tone with a burst at each flash, and a
// microphone with its own tone and bursts) through the recording session,
// with a microphone of a given kind fed through a PulseAudio pipe source, and
// what the file holds, read as a player would. Shared by the sound tests and
// bench/mic.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/recording/recording_session.h"
#include "support/audio_modules.h"
#include "support/av_measure.h"
#include "support/child_process.h"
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
    corvanta_test::AvRecording av;
};

// Records `seconds` of the game into <kind>.mp4 in `keep` (or in `dir`, the
// work directory); the vanishing microphone goes away halfway through, when
// the default input is the output's monitor, as on a machine whose only
// microphone is unplugged.
inline GameRecording recordGame(MicKind kind, int seconds, const corvanta_test::TempDir& dir,
                                const std::filesystem::path& keep = {}) {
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
        if (kind == MicKind::Vanish) {
            std::this_thread::sleep_for(milliseconds(seconds * 500));
            out.vanished_at = duration<double>(steady_clock::now() - began).count();
            modules.unloadNewest();
            std::this_thread::sleep_until(began + std::chrono::seconds(seconds));
        } else if (kind == MicKind::SoundGap) {
            std::this_thread::sleep_until(began + duration<double>(kSoundGapAt));
            out.gap_from = duration<double>(steady_clock::now() - began).count();
            corvanta_test::run_program("pactl", {"suspend-sink", "corvanta_null", "1"}, dir);
            std::this_thread::sleep_until(began + duration<double>(kSoundGapAt + kSoundGapFor));
            corvanta_test::run_program("pactl", {"suspend-sink", "corvanta_null", "0"}, dir);
            out.gap_to = duration<double>(steady_clock::now() - began).count();
            std::this_thread::sleep_until(began + std::chrono::seconds(seconds));
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
        std::string ignored;
        t = steady_clock::now();
        session.stop(ignored);
        out.stop_ms = duration<double, std::milli>(steady_clock::now() - t).count();
    }
    game.close();
    out.av = corvanta_test::readAvRecording(mp4, 60);
    return out;
}

}  // namespace recording_test
