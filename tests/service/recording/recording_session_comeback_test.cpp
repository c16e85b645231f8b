// Sound that breaks mid-recording comes back, judged in the decoded file:
// the tests' game (a window that flashes once a second; its sound, a 1 kHz
// tone with a burst at each flash, in an output of its own; and the same
// for the microphone, a 440 Hz tone with bursts played into a sink whose
// monitor a remapped source hears: the microphone), recorded through the
// recording session while the world breaks: the output suspended for ten
// seconds (a Bluetooth headset reconnecting), the microphone the user chose
// unplugged and plugged back (a USB headset), the audio server restarted
// three times (it crashed, or the user restarted it to cure something) with
// its devices back at once, 0.6 s and 1.2 s later (as a session manager
// brings them back), and the default microphone unplugged and plugged back
// six times. From a second after each is back until the next break both
// tones are there, every flash has the game's burst and the microphone's
// within EBU R37 (sound 40 ms early to 60 ms late), and throughout the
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

constexpr double kGame = corvanta_test::kGameTone, kMic = corvanta_test::kMicTone;

// The devices: the game's output (the default), and a microphone of its
// own: a remap of the monitor of a sink (its feed) the game plays the
// microphone's sound into.
struct Devices {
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
        return corvanta_test::waitFor([&] {
            if (corvanta_test::run_program("pactl", {"set-default-" + kind, name}, dir).exit_code != 0) return false;
            std::string now = corvanta_test::run_program("pactl", {"get-default-" + kind}, dir).out;
            while (!now.empty() && (now.back() == '\n' || now.back() == ' ')) now.pop_back();
            return now == name;
        }, 5s);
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

enum class Breaking { OutputSuspended, MicReplugged, ServerRestarted, DefaultMicReplugged };

struct Case {
    const char* name;
    Breaking breaking;
    // One break each: how long it stays broken (the server restarted: how
    // long after it answers again its devices are loaded).
    std::vector<double> holds;
    // While broken, what the status must say (from half a second in);
    // -1: either.
    int output_missing, mic_mixed;
    // While broken, nothing of the game's or of the microphone's may be
    // heard (nothing else stands in). (A suspended output is left out:
    // pipewire-pulse renders again for the stream opened afresh.)
    bool game_silent, mic_silent;
};

// One break's moments (s into the file).
struct Moments {
    double broke = 0;
    double output_mended = 0, mic_mended = 0;  // when each began to be brought back
    double output_back = 0, mic_back = 0;      // when a fresh reader heard each
};

// The same on the steady clock, as they happen.
struct Times {
    steady_clock::time_point broke, output_mended, mic_mended, output_back, mic_back;
};

class RecordingSessionComeback : public ::testing::TestWithParam<Case> {};

TEST_P(RecordingSessionComeback, TheSoundIsBackASecondAfterTheSourceIsAndInTime) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    const Case& c = GetParam();
    recording_test::LogWatch::text();
    recording_test::LogWatch log;
    corvanta_test::TempDir dir;
    const Devices devices;
    // A server of the test's own where it restarts or where no other input
    // may stand in for the default one; else the shared one. PulseAudio
    // offers a fallback output while it has none, as a desktop's does
    // (PipeWire does by itself).
    const bool restarts = c.breaking == Breaking::ServerRestarted;
    const bool default_mic = restarts || c.breaking == Breaking::DefaultMicReplugged;
    std::unique_ptr<corvanta_test::OwnAudioServer> own;
    if (default_mic) {
        std::vector<std::string> lines;
        if (!corvanta_test::onPipeWire()) lines.push_back("load-module module-always-sink");
        own = std::make_unique<corvanta_test::OwnAudioServer>(dir, lines);
        ASSERT_TRUE(own->ready()) << "the test's own audio server did not start";
    }
    auto modules = std::make_unique<corvanta_test::AudioModules>(dir);
    ASSERT_TRUE(devices.load(*modules, dir, default_mic));
    std::optional<corvanta_test::DefaultSink> output;
    if (!own) output.emplace(devices.output, dir);

    const std::string underflows = (dir / "underflows").string();
    corvanta_test::TestWindow game({"--width", "320", "--height", "240", "--fps", "30", "--period", "1000", "--sink",
                                    devices.output, "--mic-sink", devices.feed, "--underflows", underflows},
                                   10s, "tests/support/av_game");
    ASSERT_TRUE(game.ready());
    // The devices sound for a while first, as a user's do.
    std::this_thread::sleep_for(2500ms);

    const std::string mp4 = (dir / "comeback.mp4").string();
    RecordingSession session;
    RecordingSession::MicSettings mic;
    mic.enabled = true;
    if (!default_mic) mic.device_uid = devices.mic;
    session.set_mic_settings(mic);
    std::string err;
    ASSERT_TRUE(session.start(mp4, app::video::CaptureKind::Window, game.windowId(), err)) << err;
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

    std::this_thread::sleep_for(4500ms);
    std::vector<Times> times;
    for (const double hold : c.holds) {
        Times m;
        m.broke = m.output_mended = m.mic_mended = steady_clock::now();
        switch (c.breaking) {
            case Breaking::OutputSuspended:
                ASSERT_EQ(corvanta_test::run_program("pactl", {"suspend-sink", devices.output, "1"}, dir).exit_code, 0);
                std::this_thread::sleep_for(duration<double>(hold));
                m.output_mended = steady_clock::now();
                ASSERT_EQ(corvanta_test::run_program("pactl", {"suspend-sink", devices.output, "0"}, dir).exit_code, 0);
                break;
            case Breaking::MicReplugged:
            case Breaking::DefaultMicReplugged:
                ASSERT_TRUE(modules->unloadNewest());
                std::this_thread::sleep_for(duration<double>(hold));
                m.mic_mended = steady_clock::now();
                ASSERT_TRUE(modules->load(devices.micModule()));
                if (default_mic) {
                    ASSERT_TRUE(devices.setDefaultMic(dir));
                }
                break;
            case Breaking::ServerRestarted:
                // What was loaded through it goes with it: the session loads
                // it again, at once or a while after the server is back.
                modules->forget();
                ASSERT_TRUE(own->restart());
                std::this_thread::sleep_for(duration<double>(hold));
                m.output_mended = m.mic_mended = steady_clock::now();
                ASSERT_TRUE(devices.load(*modules, dir, default_mic));
                break;
        }
        // Each is back once a fresh reader hears it (a server just started,
        // or a device just loaded, may take a moment to sound).
        m.output_back = heard(devices.output + ".monitor", dir);
        m.mic_back = heard(devices.mic, dir);
        times.push_back(m);
        std::this_thread::sleep_until(std::max(m.output_back, m.mic_back) + 3500ms);
    }
    std::this_thread::sleep_for(1500ms);
    const auto epoch = steady_clock::time_point(microseconds(session.video_epoch_steady_us()));
    watching = false;
    watch.join();
    ASSERT_TRUE(session.stop(err)) << err;
    game.close();
    const auto at = [&](steady_clock::time_point t) { return duration<double>(t - epoch).count(); };
    std::vector<Moments> breaks;
    for (const Times& t : times)
        breaks.push_back({at(t.broke), at(t.output_mended), at(t.mic_mended), at(t.output_back), at(t.mic_back)});

    const corvanta_test::AvRecording av = corvanta_test::readAvRecording(mp4, 30);
    ASSERT_TRUE(av.read);
    const std::vector<double>& left = av.left;
    const double end_s = static_cast<double>(left.size()) / 48000 - 0.1;  // the encoder's last frame
    ASSERT_GT(end_s, std::max(breaks.back().output_back, breaks.back().mic_back) + 3);
    const std::vector<double> dry = corvanta_test::readUnderflows(underflows, epoch);

    // Before the first break, and from a second after each is back to the
    // next break (or the end), both are heard in every block, and in time.
    for (const auto& [name, hz] : {std::pair{"the game", kGame}, std::pair{"the microphone", kMic}}) {
        SCOPED_TRACE(name);
        const bool is_game = hz == kGame;
        const std::vector<double> before = levels(left, hz, 2.5, breaks.front().broke - 0.1);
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
        // Where it is judged: before the first break and after each.
        std::vector<std::pair<double, double>> spans = {{2.5, breaks.front().broke - 0.1}};
        for (size_t i = 0; i < breaks.size(); ++i) {
            const Moments& m = breaks[i];
            const double back = is_game ? m.output_back : m.mic_back;
            const double mended = is_game ? m.output_mended : m.mic_mended;
            const double until = i + 1 < breaks.size() ? breaks[i + 1].broke - 0.1 : end_s;
            spans.push_back({back + 1, until});
            if (is_game ? c.game_silent : c.mic_silent) {
                // What stands in for it, and never anything else: silence.
                const std::vector<double> got = levels(left, hz, m.broke + 0.5, mended);
                EXPECT_TRUE(std::all_of(got.begin(), got.end(), [&](double l) { return l < 0.3 * level; }))
                    << "heard while it was gone, break " << i + 1 << " at " << m.broke << " s";
            }
        }
        for (size_t i = 0; i < spans.size(); ++i) {
            const auto [from, to] = spans[i];
            EXPECT_EQ(quiet(from, to), "") << (i == 0 ? std::string("before the first break")
                                                      : "after break " + std::to_string(i) + " (back at " +
                                                            std::to_string(from - 1) + " s)")
                                           << ", blocks without it at";
            // Every flash of the span has its burst, within EBU R37 (against
            // the flashes' line for the microphone, as in the sound test).
            // Where the output itself ran out of the game's sound the server
            // chose when it played (it told the game so): left out.
            const std::vector<double>& onsets = is_game ? av.game_bursts : av.mic_bursts;
            std::vector<double> in_span;
            for (double t : onsets)
                if (t >= from && t <= to) in_span.push_back(t);
            if (is_game) in_span = corvanta_test::burstsAwayFromUnderflows(in_span, dry);
            const std::vector<double> offsets = is_game ? corvanta_test::offsetsTo(in_span, av.flashes, 0.3)
                                                        : corvanta_test::offsetsToLine(in_span, av.flashes, 0.3);
            std::vector<double> span_flashes;
            for (double f : av.flashes)
                if (f >= from + 0.1 && f <= to - 0.4) span_flashes.push_back(f);
            if (is_game) span_flashes = corvanta_test::burstsAwayFromUnderflows(span_flashes, dry);
            EXPECT_GE(offsets.size(), span_flashes.size())
                << "flashes without the burst in the span from " << from << " to " << to << " s";
            if (!offsets.empty()) {
                const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
                std::printf("%s from %.2f to %.2f s: %zu bursts at %+.1f..%+.1f ms\n", name, from, to, offsets.size(),
                            *lo * 1000, *hi * 1000);
            }
            for (double o : offsets) {
                EXPECT_GE(o, -0.040) << "sound early in the span from " << from << " s";
                EXPECT_LE(o, 0.060) << "sound late in the span from " << from << " s";
            }
        }
    }

    // The status says what the file holds at every moment.
    std::lock_guard<std::mutex> lock(status.m);
    size_t checked = 0;
    for (const auto& s : status.samples) {
        const double t = at(s.at);
        // Surely gone from half a second after a break until it began to be
        // brought back; surely there from a second after it was heard until
        // the next break.
        const auto check = [&](bool said, bool is_game, int while_broken, bool settled, const char* what) {
            for (const Moments& m : breaks) {
                const double mended = is_game ? m.output_mended : m.mic_mended;
                const double back = is_game ? m.output_back : m.mic_back;
                if (t < m.broke) break;
                const bool broken = t > m.broke + 0.5 && t < mended;
                if (broken) {
                    if (while_broken < 0) return;
                    ++checked;
                    EXPECT_EQ(said, while_broken == 1) << what << " at " << t << " s (broken " << m.broke << " to "
                                                       << mended << " s, back " << back << " s)";
                    return;
                }
                if (t <= back + 1) {
                    if (t >= m.broke) return;
                }
            }
            ++checked;
            EXPECT_EQ(said, settled) << what << " at " << t << " s";
        };
        check(s.output_missing, true, c.output_missing, false, "systemAudioOutputMissing");
        check(s.mic_mixed, false, c.mic_mixed, true, "micEnabled");
    }
    EXPECT_GT(checked, 200u);
    if (::testing::Test::HasFailure()) std::printf("%s\n", log.since().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, RecordingSessionComeback,
    ::testing::Values(Case{"output suspended", Breaking::OutputSuspended, {10}, 0, 1, false, false},
                      Case{"microphone replugged", Breaking::MicReplugged, {3}, 0, 0, false, true},
                      Case{"server restarted three times", Breaking::ServerRestarted, {0, 0.6, 1.2}, 1, 0, true, true},
                      Case{"default microphone replugged six times", Breaking::DefaultMicReplugged,
                           {1, 1, 1, 1, 1, 1}, 0, 0, false, true}),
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
    std::this_thread::sleep_for(5s);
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

    // And in time: once what the game queued before the switch (two
    // seconds, timed for the output it was written for) has played, every
    // flash has the game's burst within EBU R37. Where the output itself ran
    // out of the game's sound the server chose when it played: left out.
    const corvanta_test::AvRecording av = corvanta_test::readAvRecording(mp4, 30);
    ASSERT_TRUE(av.read);
    const std::vector<double> dry = corvanta_test::readUnderflows(underflows, epoch);
    const double from = switched_s + 2.5, to = static_cast<double>(left.size()) / 48000 - 0.3;
    std::vector<double> bursts, flashes;
    for (double t : av.game_bursts)
        if (t >= from && t <= to) bursts.push_back(t);
    for (double f : av.flashes)
        if (f >= from + 0.1 && f <= to - 0.3) flashes.push_back(f);
    const std::vector<double> sync =
        corvanta_test::offsetsTo(corvanta_test::burstsAwayFromUnderflows(bursts, dry), av.flashes, 0.3);
    ASSERT_FALSE(flashes.empty());
    EXPECT_GE(sync.size(), corvanta_test::burstsAwayFromUnderflows(flashes, dry).size())
        << "flashes after the switch without the game's burst";
    for (double o : sync) {
        std::printf("the game's burst %+.1f ms from its flash after the switch\n", o * 1000);
        EXPECT_GE(o, -0.040) << "sound early after the switch";
        EXPECT_LE(o, 0.060) << "sound late after the switch";
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, RecordingSessionSwitch,
                         ::testing::Values(Switch{"switched", false}, Switch{"unplugged", true}),
                         [](const ::testing::TestParamInfo<Switch>& info) { return std::string(info.param.name); });

}  // namespace
