// Sound that breaks mid-recording comes back, judged in the decoded file: an
// output that plays a 1 kHz tone (the game's sound) and a microphone the
// user chose that hears 440 Hz, recorded through the recording session while
// the world breaks one of them: the output suspended for ten seconds (a
// Bluetooth headset reconnecting), the microphone unplugged and plugged back
// (a USB headset), the audio server restarted (it crashed, or the user
// restarted it to cure something; on a server of the test's own, which then
// loads the devices again, as the user's session does). From a second after
// each is back to the file's end both tones are there, and throughout the
// status says what the file holds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recording_test_support.h"
#include "service/recording/recording_session.h"
#include "support/audio_analysis.h"
#include "support/audio_modules.h"
#include "support/av_measure.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using corvanta::service::RecordingSession;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr double kGame = 1000, kMic = 440;

// The devices: the output (the default) with the game's tone in it, and a
// microphone of its own (a remap of a sink its tone plays into).
struct Devices {
    std::string tag = std::to_string(::getpid());
    std::string output = "corvanta_cb_out_" + tag;
    std::string feed = "corvanta_cb_feed_" + tag;
    std::string mic = "corvanta_cb_mic_" + tag;
    std::string micModule() const {
        return "module-remap-source source_name=" + mic + " master=" + feed + ".monitor channels=1";
    }
    std::vector<std::string> outputModules() const {
        return {"module-null-sink sink_name=" + output + " rate=48000 channels=2",
                "module-sine sink=" + output + " frequency=1000"};
    }
    // The microphone's remap last, so that it can go alone.
    std::vector<std::string> micModules() const {
        return {"module-null-sink sink_name=" + feed + " rate=48000 channels=1",
                "module-sine sink=" + feed + " frequency=440", micModule()};
    }
    bool loadOutput(corvanta_test::AudioModules& into, const corvanta_test::TempDir& dir) const {
        for (const auto& m : outputModules())
            if (!into.load(m)) return false;
        return corvanta_test::run_program("pactl", {"set-default-sink", output}, dir).exit_code == 0;
    }
    bool loadMic(corvanta_test::AudioModules& into) const {
        for (const auto& m : micModules())
            if (!into.load(m)) return false;
        return true;
    }
};

// When a fresh reader of `source` hears something loud: the device is
// available again.
steady_clock::time_point heard(const std::string& source, const corvanta_test::TempDir& dir) {
    const auto until = steady_clock::now() + 15s;
    while (steady_clock::now() < until) {
        const corvanta_test::Run run =
            corvanta_test::run_program("timeout", {"0.2", "parec", "-d", source, "--raw", "--format=s16le",
                                                   "--channels=1", "--rate=48000", "--latency-msec=20"},
                                       dir);
        for (size_t i = 0; i + 1 < run.out.size(); i += 2) {
            int16_t v = 0;
            std::memcpy(&v, run.out.data() + i, sizeof v);
            if (std::abs(static_cast<int>(v)) > 4000) return steady_clock::now();
        }
    }
    ADD_FAILURE() << source << " never sounded again";
    return steady_clock::now();
}

// The status, as the service shows it, every 50 ms.
struct StatusLog {
    struct Sample {
        steady_clock::time_point at;
        bool output_missing, mic_mixed;
    };
    std::mutex m;
    std::vector<Sample> samples;
};

// The tone's level in each 100 ms block of [from, to) s.
std::vector<double> levels(const std::vector<double>& left, double hz, double from, double to) {
    std::vector<double> out;
    for (auto at = static_cast<size_t>(std::max(from, 0.0) * 48000); at + 4800 <= std::min(left.size(),
                                                                                      static_cast<size_t>(to * 48000));
         at += 4800) {
        const std::vector<double> block(left.begin() + static_cast<std::ptrdiff_t>(at),
                                        left.begin() + static_cast<std::ptrdiff_t>(at + 4800));
        out.push_back(corvanta_test::toneContinuity(block, hz, 48000, 4800).amplitude);
    }
    return out;
}

struct Case {
    const char* name;
    bool own_server;  // it restarts its server
    double hold_s;    // how long it stays broken
    // While broken, what the status must say (from half a second in);
    // -1: either. (A PipeWire whose pipewire-pulse restarted has its dummy
    // output until the real one is loaded again: that is recorded then.)
    int output_missing, mic_mixed;
    // While broken, nothing of the game's or of the microphone's may be
    // heard (nothing else stands in). (A suspended output is left out:
    // pipewire-pulse renders again for the stream opened afresh.)
    bool game_silent, mic_silent;
};

class RecordingSessionComeback : public ::testing::TestWithParam<Case> {};

TEST_P(RecordingSessionComeback, TheSoundIsBackASecondAfterTheSourceIs) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    const Case& c = GetParam();
    recording_test::LogWatch::text();
    recording_test::LogWatch log;
    corvanta_test::TempDir dir;
    const Devices devices;
    // A server of the test's own for a restart; else the shared one. The
    // PulseAudio daemon loads the devices again itself, as a user's
    // default.pa does; on PipeWire the test loads them again through the new
    // pipewire-pulse, as the user's session does (it has no module-sine).
    std::unique_ptr<corvanta_test::OwnAudioServer> own;
    const bool reloads = c.own_server && !corvanta_test::onPipeWire();
    if (c.own_server) {
        std::vector<std::string> lines;
        if (reloads) {
            for (const auto& m : devices.outputModules()) lines.push_back("load-module " + m);
            for (const auto& m : devices.micModules()) lines.push_back("load-module " + m);
            lines.push_back("set-default-sink " + devices.output);
        }
        own = std::make_unique<corvanta_test::OwnAudioServer>(dir, lines);
        ASSERT_TRUE(own->ready()) << "the test's own audio server did not start";
    }
    auto modules = std::make_unique<corvanta_test::AudioModules>(dir);
    if (!reloads) {
        ASSERT_TRUE(devices.loadOutput(*modules, dir));
        ASSERT_TRUE(devices.loadMic(*modules));
    }
    std::optional<corvanta_test::DefaultSink> output;
    if (!c.own_server) output.emplace(devices.output, dir);
    // The devices sound for a while first, as a user's do.
    std::this_thread::sleep_for(2500ms);

    corvanta_test::TestWindow window({"--width", "320", "--height", "240", "--fps", "30"});
    ASSERT_TRUE(window.ready());
    const std::string mp4 = (dir / "comeback.mp4").string();
    RecordingSession session;
    RecordingSession::MicSettings mic;
    mic.enabled = true;
    mic.device_uid = devices.mic;
    session.set_mic_settings(mic);
    std::string err;
    ASSERT_TRUE(session.start(mp4, app::video::CaptureKind::Window, window.windowId(), err)) << err;
    StatusLog status;
    std::atomic<bool> watching{true};
    std::thread watch([&] {
        while (watching) {
            const bool missing = session.system_audio_output_missing();
            const bool mixed = session.microphone().mixed;
            {
                std::lock_guard<std::mutex> lock(status.m);
                status.samples.push_back({steady_clock::now(), missing, mixed});
            }
            std::this_thread::sleep_for(50ms);
        }
    });

    // (A record stream opened on an output whose streams ask for no low
    // latency, as module-sine's, gets nothing until its next two-second
    // block on PulseAudio: the file's first two seconds may lack the game.)
    std::this_thread::sleep_for(4500ms);
    const auto broke = steady_clock::now();
    // When each began to be brought back: until then it was surely gone.
    steady_clock::time_point output_mended = broke, mic_mended = broke;
    if (std::string(c.name) == "output suspended") {
        ASSERT_EQ(corvanta_test::run_program("pactl", {"suspend-sink", devices.output, "1"}, dir).exit_code, 0);
        std::this_thread::sleep_for(duration<double>(c.hold_s));
        output_mended = steady_clock::now();
        ASSERT_EQ(corvanta_test::run_program("pactl", {"suspend-sink", devices.output, "0"}, dir).exit_code, 0);
    } else if (std::string(c.name) == "microphone replugged") {
        ASSERT_TRUE(modules->unloadNewest());
        std::this_thread::sleep_for(duration<double>(c.hold_s));
        mic_mended = steady_clock::now();
        ASSERT_TRUE(modules->load(devices.micModule()));
    } else if (reloads) {
        ASSERT_TRUE(own->restart());  // it loads its devices again itself
    } else {
        ASSERT_TRUE(own->restart());
        // What was loaded through it went with it: the session loads it again.
        modules = std::make_unique<corvanta_test::AudioModules>(dir);
        output_mended = steady_clock::now();
        ASSERT_TRUE(devices.loadOutput(*modules, dir));
        mic_mended = steady_clock::now();
        ASSERT_TRUE(devices.loadMic(*modules));
    }
    // Each is back once a fresh reader hears it (a server just started, or
    // a device just loaded, may take a moment to sound).
    const auto output_back = heard(devices.output + ".monitor", dir);
    const auto mic_back = heard(devices.mic, dir);
    const auto back = std::max(output_back, mic_back);
    std::this_thread::sleep_for(5s);
    const int64_t epoch_us = session.video_epoch_steady_us();
    watching = false;
    watch.join();
    ASSERT_TRUE(session.stop(err)) << err;

    const auto epoch = steady_clock::time_point(microseconds(epoch_us));
    const double broke_s = duration<double>(broke - epoch).count();
    const double back_s = duration<double>(back - epoch).count();
    const double output_back_s = duration<double>(output_back - epoch).count();
    const double mic_back_s = duration<double>(mic_back - epoch).count();
    const double output_mended_s = duration<double>(output_mended - epoch).count();
    const double mic_mended_s = duration<double>(mic_mended - epoch).count();
    int channels = 0;
    const std::vector<int16_t> pcm = recording_test::decodeAudio(mp4, channels);
    ASSERT_GE(channels, 1);
    const std::vector<double> left = corvanta_test::channelOf(pcm, channels, 0);
    const double end_s = static_cast<double>(left.size()) / 48000 - 0.1;  // the encoder's last frame
    ASSERT_GT(end_s, back_s + 3);

    // Before the break, and from a second after it is mended to the end,
    // both are heard in every block.
    for (const auto& [name, hz] : {std::pair{"the game", kGame}, std::pair{"the microphone", kMic}}) {
        SCOPED_TRACE(name);
        const double its_back_s = hz == kGame ? output_back_s : mic_back_s;
        const double its_mended_s = hz == kGame ? output_mended_s : mic_mended_s;
        const std::vector<double> before = levels(left, hz, 2.5, broke_s - 0.1);
        ASSERT_FALSE(before.empty());
        std::vector<double> sorted = before;
        std::sort(sorted.begin(), sorted.end());
        const double level = sorted[sorted.size() / 2];
        ASSERT_GT(level, 1000) << "not heard before the break";
        auto quiet = [&](double from, double to) {
            std::string where;
            const std::vector<double> got = levels(left, hz, from, to);
            for (size_t b = 0; b < got.size(); ++b)
                if (got[b] < 0.3 * level) where += " " + std::to_string(from + 0.1 * static_cast<double>(b)).substr(0, 5);
            return where;
        };
        EXPECT_EQ(quiet(2.5, broke_s - 0.1), "") << "blocks without it before the break at";
        EXPECT_EQ(quiet(its_back_s + 1, end_s), "")
            << "blocks without it after it was back (at " << its_back_s << " s) at";
        if (hz == kGame ? c.game_silent : c.mic_silent) {
            // What stands in for it, and never anything else: silence.
            const std::vector<double> got = levels(left, hz, broke_s + 0.5, its_mended_s);
            EXPECT_TRUE(std::all_of(got.begin(), got.end(), [&](double l) { return l < 0.3 * level; }))
                << "heard while it was gone";
        }
    }

    // The status says what the file holds at every moment.
    std::lock_guard<std::mutex> lock(status.m);
    size_t checked = 0;
    for (const auto& s : status.samples) {
        const double t = duration<double>(s.at - epoch).count();
        // Surely gone from half a second after the break until it began to
        // be brought back; surely there from a second after it was heard.
        const auto check = [&](bool said, double mended_s, double heard_s, int while_broken, bool settled,
                               const char* what) {
            const bool broken = t > broke_s + 0.5 && t < mended_s;
            if (!broken && t >= broke_s && t <= heard_s + 1) return;
            if (broken && while_broken < 0) return;
            ++checked;
            EXPECT_EQ(said, broken ? while_broken == 1 : settled)
                << what << " at " << t << " s (broken " << broke_s << " to " << mended_s << " s, back " << heard_s
                << " s)";
        };
        check(s.output_missing, output_mended_s, output_back_s, c.output_missing, false, "systemAudioOutputMissing");
        check(s.mic_mixed, mic_mended_s, mic_back_s, c.mic_mixed, true, "micEnabled");
    }
    EXPECT_GT(checked, 200u);
    if (::testing::Test::HasFailure()) std::printf("%s\n", log.since().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, RecordingSessionComeback,
    ::testing::Values(Case{"output suspended", false, 10, 0, 1, false, false},
                      Case{"microphone replugged", false, 3, 0, 0, false, true},
                      Case{"server restarted", true, 0, -1, 0, true, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

// The user switches the output (or unplugs it, and the server makes another
// the default) while a game plays whose stream asks for no low latency (a
// two-second queue, as many players): its sound moves with it, and the
// recording follows at once, at most a tenth of a second of the game's tone
// lost, on either server. (Every output's monitor is kept open, so the next
// one renders in small blocks already.)
struct Switch {
    const char* name;
    bool unplug;
};

class RecordingSessionSwitch : public ::testing::TestWithParam<Switch> {};

TEST_P(RecordingSessionSwitch, TheGamesSoundFollowsTheOutputWithinATenthOfASecond) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    const Switch& c = GetParam();
    recording_test::LogWatch::text();
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    const std::string tag = std::to_string(::getpid());
    const std::string speakers = "corvanta_sw_speakers_" + tag, headset = "corvanta_sw_headset_" + tag;
    ASSERT_TRUE(modules.load("module-null-sink sink_name=" + headset + " rate=48000 channels=2"));
    ASSERT_TRUE(modules.load("module-null-sink sink_name=" + speakers + " rate=48000 channels=2"));
    std::optional<corvanta_test::DefaultSink> output;
    output.emplace(speakers, dir);
    const std::string underflows = (dir / "underflows").string();
    corvanta_test::TestWindow game({"--width", "320", "--height", "240", "--fps", "30", "--no-latency",
                                    "--underflows", underflows},
                                   10s, "tests/support/av_game");
    ASSERT_TRUE(game.ready());
    std::this_thread::sleep_for(2500ms);

    const std::string mp4 = (dir / "switch.mp4").string();
    RecordingSession session;
    std::string err;
    ASSERT_TRUE(session.start(mp4, app::video::CaptureKind::Window, game.windowId(), err)) << err;
    std::this_thread::sleep_for(3s);
    const auto switched = steady_clock::now();
    if (c.unplug) {
        ASSERT_TRUE(modules.unloadNewest());  // the speakers go; the server picks another output
    } else {
        output.emplace(headset, dir);
    }
    std::this_thread::sleep_for(3s);
    const int64_t epoch_us = session.video_epoch_steady_us();
    ASSERT_TRUE(session.stop(err)) << err;
    game.close();

    const auto epoch = steady_clock::time_point(microseconds(epoch_us));
    const double switched_s = duration<double>(switched - epoch).count();
    int channels = 0;
    const std::vector<int16_t> pcm = recording_test::decodeAudio(mp4, channels);
    ASSERT_GE(channels, 1);
    const std::vector<double> left = corvanta_test::channelOf(pcm, channels, 0);
    // From a second into the file (an output rendering two-second blocks
    // gives a new reader nothing until its next one) to the encoder's last frame.
    ASSERT_GT(left.size(), 48000u * 5);
    const std::vector<double> track(left.begin() + 48000, left.end() - 1024);
    const corvanta_test::ToneContinuity tone = corvanta_test::toneContinuity(track, corvanta_test::kGameTone, 48000, 480);
    ASSERT_GT(tone.amplitude, 1000) << "no game in the file";
    EXPECT_LT(tone.first_tone, 480u) << "the game's tone starts " << tone.first_tone / 48 << " ms late";
    const auto gaps =
        corvanta_test::recordersBreaks(tone.gaps, 48000, corvanta_test::readUnderflows(underflows, epoch));
    for (const auto& g : gaps) {
        const double at = static_cast<double>(g.at + 48000) / 48000;
        std::printf("the game's tone drops out at %.3f s for %.0f ms (the switch at %.3f s)\n", at,
                    static_cast<double>(g.length) / 48, switched_s);
        // (The blocks on either side of a gap count half of it: 20 ms.)
        EXPECT_LE(static_cast<double>(g.length) / 48, 100 + 20)
            << "the game's tone lost at " << at << " s (the switch at " << switched_s << " s)";
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, RecordingSessionSwitch,
                         ::testing::Values(Switch{"switched", false}, Switch{"unplugged", true}),
                         [](const ::testing::TestParamInfo<Switch>& info) { return std::string(info.param.name); });

}  // namespace
