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
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recording_test_support.h"
#include "service/recording/comeback_recording.h"
#include "service/recording/recording_session.h"
#include "support/audio_analysis.h"
#include "support/audio_modules.h"
#include "support/av_measure.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using corvanta::service::RecordingSession;
using recording_test::Breaking;
using recording_test::BreakMoments;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr double kGame = corvanta_test::kGameTone, kMic = corvanta_test::kMicTone;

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

std::string times(const std::vector<double>& at) {
    std::string out;
    for (double t : at) out += " " + std::to_string(t).substr(0, 5);
    return out;
}

class RecordingSessionComeback : public ::testing::TestWithParam<Case> {};

TEST_P(RecordingSessionComeback, TheSoundIsBackASecondAfterTheSourceIsAndInTime) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    const Case& c = GetParam();
    recording_test::LogWatch::text();
    recording_test::LogWatch log;
    corvanta_test::TempDir dir;
    const recording_test::ComebackRecording r = recording_test::recordComebacks(c.breaking, c.holds, dir);
    ASSERT_TRUE(r.recorded) << r.error;
    EXPECT_EQ(r.not_heard, "") << "never sounded again for a fresh reader";
    const std::vector<BreakMoments>& breaks = r.breaks;
    const corvanta_test::AvRecording& av = r.av;
    const std::vector<double>& left = av.left;
    const double end_s = static_cast<double>(left.size()) / 48000 - 0.1;  // the encoder's last frame
    ASSERT_GT(end_s, std::max(breaks.back().output_back, breaks.back().mic_back) + 3);

    // Before the first break, and from a second after each is back to the
    // next break (or the end), both are heard in every block, and in time.
    for (const auto& [name, hz] : {std::pair{"the game", kGame}, std::pair{"the microphone", kMic}}) {
        SCOPED_TRACE(name);
        const bool is_game = hz == kGame;
        const double level = recording_test::usualLevel(left, hz, 2.5, breaks.front().began - 0.1);
        ASSERT_GT(level, 1000) << "not heard before the break";
        // Where it is judged: before the first break and after each.
        std::vector<std::pair<double, double>> spans = {{2.5, breaks.front().began - 0.1}};
        for (size_t i = 0; i < breaks.size(); ++i) {
            const BreakMoments& m = breaks[i];
            const double back = is_game ? m.output_back : m.mic_back;
            const double mended = is_game ? m.output_mended : m.mic_mended;
            const double until = i + 1 < breaks.size() ? breaks[i + 1].began - 0.1 : end_s;
            spans.push_back({back + 1, until});
            if (is_game ? c.game_silent : c.mic_silent) {
                // What stands in for it, and never anything else: silence.
                const std::vector<double> got = recording_test::toneLevels(left, hz, m.broke + 0.5, mended);
                EXPECT_TRUE(std::all_of(got.begin(), got.end(), [&](double l) { return l < 0.3 * level; }))
                    << "heard while it was gone, break " << i + 1 << " at " << m.broke << " s";
            }
        }
        for (size_t i = 0; i < spans.size(); ++i) {
            const auto [from, to] = spans[i];
            EXPECT_EQ(times(recording_test::quietBlocks(left, hz, level, from, to)), "")
                << (i == 0 ? std::string("before the first break")
                           : "after break " + std::to_string(i) + " (back at " + std::to_string(from - 1) + " s)")
                << ", blocks without it at (the game's output ran dry at" << times(r.underflows) << ")";
            // Every flash of the span has its burst, within EBU R37, against
            // the flashes' line: a flash's frame shows it up to a frame late,
            // more where a loaded machine captured a frame late.
            // Where the output itself ran out of the game's sound the server
            // chose when it played (it told the game so): left out.
            const std::vector<double>& onsets = is_game ? av.game_bursts : av.mic_bursts;
            std::vector<double> in_span;
            for (double t : onsets)
                if (t >= from && t <= to) in_span.push_back(t);
            if (is_game) in_span = corvanta_test::burstsAwayFromUnderflows(in_span, r.underflows);
            const std::vector<double> offsets = corvanta_test::offsetsToLine(in_span, av.flashes, 0.3);
            std::vector<double> span_flashes;
            for (double f : av.flashes)
                if (f >= from + 0.1 && f <= to - 0.4) span_flashes.push_back(f);
            if (is_game) span_flashes = corvanta_test::burstsAwayFromUnderflows(span_flashes, r.underflows);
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

    // The status says what the file holds at every moment: surely gone from
    // half a second after a break until it began to be brought back; surely
    // there from a second after it was heard until the test set about the
    // next break.
    size_t checked = 0;
    for (const auto& s : r.status) {
        const double t = s.at;
        const auto check = [&](bool said, bool is_game, int while_broken, bool settled, const char* what) {
            for (const BreakMoments& m : breaks) {
                const double mended = is_game ? m.output_mended : m.mic_mended;
                const double back = is_game ? m.output_back : m.mic_back;
                if (t < m.began) break;
                if (t < m.broke) return;  // under way: either answer is true
                if (t > m.broke + 0.5 && t < mended) {
                    if (while_broken < 0) return;
                    ++checked;
                    EXPECT_EQ(said, while_broken == 1) << what << " at " << t << " s (broken " << m.broke << " to "
                                                       << mended << " s, back " << back << " s)";
                    return;
                }
                if (t <= back + 1) return;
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
        corvanta_test::offsetsToLine(corvanta_test::burstsAwayFromUnderflows(bursts, dry), av.flashes, 0.3);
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
