#pragma once
// One recording of the tests' game (tests/support/av_game: a window that
// flashes once a second; its sound, a 1 kHz tone with a burst at each flash,
// in an output of its own; and the same for the microphone, a 440 Hz tone
// with bursts played into a sink whose monitor a remapped source hears: the
// microphone) through the recording session while the world breaks, again
// and again: the output suspended, the microphone the user chose unplugged
// and plugged back, the audio server restarted (on a server of the
// recording's own) with its devices loaded again a given while later, or
// the default microphone unplugged and plugged back. What the file holds,
// read as a player would, with when each break began, was mended and was
// back, and what the status said every 50 ms. Shared by the comeback test
// and bench/mic.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/recording/recording_session.h"
#include "support/audio_analysis.h"
#include "support/audio_modules.h"
#include "support/av_measure.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace recording_test {

// The devices: the game's output (the default), and a microphone of its
// own: a remap of the monitor of a sink (its feed) the game plays the
// microphone's sound into.
struct ComebackDevices {
    std::string tag = std::to_string(::getpid());
    std::string output = "corvanta_cb_out_" + tag;
    std::string feed = "corvanta_cb_feed_" + tag;
    std::string mic = "corvanta_cb_mic_" + tag;
    std::string micModule() const {
        return "module-remap-source source_name=" + mic + " master=" + feed + ".monitor channels=1";
    }
    // The microphone's remap last, so that it can go alone.
    bool load(corvanta_test::AudioModules& into, const corvanta_test::TempDir& dir, bool default_mic) const {
        if (!into.load("module-null-sink sink_name=" + output + " rate=48000 channels=2") ||
            !setDefault("sink", output, dir) ||
            !into.load("module-null-sink sink_name=" + feed + " rate=48000 channels=1") || !into.load(micModule()))
            return false;
        return !default_mic || setDefaultMic(dir);
    }
    bool setDefaultMic(const corvanta_test::TempDir& dir) const { return setDefault("source", mic, dir); }
    // As a session does: until the server has it (a device just loaded on
    // pipewire-pulse may not be there for it yet).
    static bool setDefault(const std::string& kind, const std::string& name, const corvanta_test::TempDir& dir) {
        return corvanta_test::waitFor(
            [&] {
                if (corvanta_test::run_program("pactl", {"set-default-" + kind, name}, dir).exit_code != 0)
                    return false;
                std::string now = corvanta_test::run_program("pactl", {"get-default-" + kind}, dir).out;
                while (!now.empty() && (now.back() == '\n' || now.back() == ' ')) now.pop_back();
                return now == name;
            },
            std::chrono::seconds(5));
    }
};

// When a fresh reader of `source` hears something loud (the device is
// available again); nullopt when it does not within 15 s.
inline std::optional<std::chrono::steady_clock::time_point> heardAgain(const std::string& source,
                                                                       const corvanta_test::TempDir& dir) {
    return corvanta_test::heardLoud(source, dir, std::chrono::seconds(15));
}

// The tone's level in each 100 ms block of [from, to) s.
inline std::vector<double> toneLevels(const std::vector<double>& left, double hz, double from, double to) {
    std::vector<double> out;
    const size_t end = std::min(left.size(), static_cast<size_t>(std::max(to, 0.0) * 48000));
    for (auto at = static_cast<size_t>(std::max(from, 0.0) * 48000); at + 4800 <= end; at += 4800) {
        const std::vector<double> block(left.begin() + static_cast<std::ptrdiff_t>(at),
                                        left.begin() + static_cast<std::ptrdiff_t>(at + 4800));
        out.push_back(corvanta_test::toneContinuity(block, hz, 48000, 4800).amplitude);
    }
    return out;
}

// The tone's usual level: the median block's in [from, to).
inline double usualLevel(const std::vector<double>& left, double hz, double from, double to) {
    std::vector<double> got = toneLevels(left, hz, from, to);
    if (got.empty()) return 0;
    std::sort(got.begin(), got.end());
    return got[got.size() / 2];
}

// Where in [from, to) the tone is missing: the 100 ms blocks under 30 % of
// its usual level, by their start (s).
inline std::vector<double> quietBlocks(const std::vector<double>& left, double hz, double level, double from,
                                       double to) {
    std::vector<double> out;
    const std::vector<double> got = toneLevels(left, hz, from, to);
    for (size_t b = 0; b < got.size(); ++b)
        if (got[b] < 0.3 * level) out.push_back(std::max(from, 0.0) + 0.1 * static_cast<double>(b));
    return out;
}

enum class Breaking { OutputSuspended, MicReplugged, ServerRestarted, DefaultMicReplugged };

// One break's moments (s into the file).
struct BreakMoments {
    double began = 0;  // when the test set about it (the server may act before pactl returns)
    double broke = 0;  // when the server had done it
    double output_mended = 0, mic_mended = 0;  // when each began to be brought back
    double output_back = 0, mic_back = 0;      // when a fresh reader heard each
};

struct ComebackRecording {
    bool recorded = false;
    std::string error;      // why it was not
    std::string not_heard;  // devices a fresh reader never heard again
    std::vector<BreakMoments> breaks;
    struct Status {
        double at;  // s into the file
        bool output_missing, mic_mixed;
    };
    std::vector<Status> status;
    std::vector<double> underflows;  // when the output ran out of the game's sound, s into the file
    corvanta_test::AvRecording av;
};

// Records the game with `breaking` done once for each of `holds` (how long
// it stays broken; the server restarted: how long after it answers again
// its devices are loaded), each a few seconds after the one before is back.
// The server restarted and the default microphone replugged happen on a
// server of the recording's own, where no other input stands in for the
// default one (PulseAudio offers a fallback output while it has none, as a
// desktop's does; PipeWire does by itself); the others on the shared one.
inline ComebackRecording recordComebacks(Breaking breaking, const std::vector<double>& holds,
                                         const corvanta_test::TempDir& dir, const std::filesystem::path& keep = {}) {
    using namespace std::chrono;
    using namespace std::chrono_literals;
    ComebackRecording out;
    const ComebackDevices devices;
    const bool restarts = breaking == Breaking::ServerRestarted;
    const bool default_mic = restarts || breaking == Breaking::DefaultMicReplugged;
    std::unique_ptr<corvanta_test::OwnAudioServer> own;
    if (default_mic) {
        std::vector<std::string> lines;
        if (!corvanta_test::onPipeWire()) lines.push_back("load-module module-always-sink");
        own = std::make_unique<corvanta_test::OwnAudioServer>(dir, lines);
        if (!own->ready()) return out.error = "the recording's own audio server did not start", out;
    }
    auto modules = std::make_unique<corvanta_test::AudioModules>(dir);
    if (!devices.load(*modules, dir, default_mic)) return out.error = "the audio server refused the devices", out;
    std::optional<corvanta_test::DefaultSink> output;
    if (!own) output.emplace(devices.output, dir);

    const std::string underflows = (dir / "underflows").string();
    corvanta_test::TestWindow game({"--width", "320", "--height", "240", "--fps", "30", "--period", "1000", "--sink",
                                    devices.output, "--mic-sink", devices.feed, "--underflows", underflows},
                                   10s, "tests/support/av_game");
    if (!game.ready()) return out.error = "the game did not start", out;
    // The devices sound for a while first, as a user's do.
    std::this_thread::sleep_for(2500ms);

    const std::string mp4 = ((keep.empty() ? dir.path() : keep) / "comeback.mp4").string();
    corvanta::service::RecordingSession session;
    corvanta::service::RecordingSession::MicSettings mic;
    mic.enabled = true;
    if (!default_mic) mic.device_uid = devices.mic;
    session.set_mic_settings(mic);
    if (!session.start(mp4, app::video::CaptureKind::Window, game.windowId(), out.error)) return out;
    struct Said {
        steady_clock::time_point at;
        bool output_missing, mic_mixed;
    };
    std::mutex said_mutex;
    std::vector<Said> said;
    std::atomic<bool> watching{true};
    std::thread watch([&] {
        while (watching) {
            const bool missing = session.system_audio_output_missing();
            const bool mixed = session.microphone().mixed;
            {
                std::lock_guard<std::mutex> lock(said_mutex);
                said.push_back({steady_clock::now(), missing, mixed});
            }
            std::this_thread::sleep_for(50ms);
        }
    });

    std::this_thread::sleep_for(4500ms);
    struct Times {
        steady_clock::time_point began, broke, output_mended, mic_mended, output_back, mic_back;
    };
    std::vector<Times> times;
    auto broke_down = [&](const std::string& what) {
        out.error = what;
        watching = false;
    };
    for (const double hold : holds) {
        // Broken from when the server has done it (pactl may take a second
        // to be heard on a busy machine); a restart from when it began.
        Times m;
        m.began = m.broke = m.output_mended = m.mic_mended = steady_clock::now();
        bool done = true;
        switch (breaking) {
            case Breaking::OutputSuspended:
                done = corvanta_test::run_program("pactl", {"suspend-sink", devices.output, "1"}, dir).exit_code == 0;
                m.broke = m.output_mended = m.mic_mended = steady_clock::now();
                std::this_thread::sleep_for(duration<double>(hold));
                m.output_mended = steady_clock::now();
                done = done &&
                       corvanta_test::run_program("pactl", {"suspend-sink", devices.output, "0"}, dir).exit_code == 0;
                break;
            case Breaking::MicReplugged:
            case Breaking::DefaultMicReplugged:
                done = modules->unloadNewest();
                m.broke = m.output_mended = m.mic_mended = steady_clock::now();
                std::this_thread::sleep_for(duration<double>(hold));
                m.mic_mended = steady_clock::now();
                done = done && modules->load(devices.micModule()) && (!default_mic || devices.setDefaultMic(dir));
                break;
            case Breaking::ServerRestarted:
                // What was loaded through it goes with it: the session loads
                // it again, at once or a while after the server is back.
                modules->forget();
                done = own->restart();
                std::this_thread::sleep_for(duration<double>(hold));
                m.output_mended = m.mic_mended = steady_clock::now();
                done = done && devices.load(*modules, dir, default_mic);
                break;
        }
        if (!done) {
            broke_down("the audio server did not do as asked");
            break;
        }
        // Each is back once a fresh reader hears it (a server just started,
        // or a device just loaded, may take a moment to sound).
        const auto output_back = heardAgain(devices.output + ".monitor", dir);
        const auto mic_back = heardAgain(devices.mic, dir);
        if (!output_back) out.not_heard += " " + devices.output;
        if (!mic_back) out.not_heard += " " + devices.mic;
        m.output_back = output_back.value_or(steady_clock::now());
        m.mic_back = mic_back.value_or(steady_clock::now());
        times.push_back(m);
        std::this_thread::sleep_until(std::max(m.output_back, m.mic_back) + 3500ms);
    }
    std::this_thread::sleep_for(1500ms);
    const auto epoch = steady_clock::time_point(microseconds(session.video_epoch_steady_us()));
    watching = false;
    watch.join();
    std::string stop_err;
    if (!session.stop(stop_err) && out.error.empty()) out.error = stop_err;
    game.close();
    if (!out.error.empty()) return out;

    const auto at = [&](steady_clock::time_point t) { return duration<double>(t - epoch).count(); };
    for (const Times& t : times)
        out.breaks.push_back({at(t.began), at(t.broke), at(t.output_mended), at(t.mic_mended), at(t.output_back), at(t.mic_back)});
    for (const Said& s : said) out.status.push_back({at(s.at), s.output_missing, s.mic_mixed});
    out.underflows = corvanta_test::readUnderflows(underflows, epoch);
    out.av = corvanta_test::readAvRecording(mp4, 30);
    out.recorded = out.av.read;
    if (!out.recorded) out.error = "the file cannot be read";
    return out;
}

}  // namespace recording_test
