// The sound of whole recordings, decoded from the MP4: the tests' game (a
// 640x360 window at 60 frames/s whose every frame differs and which flashes
// once a second; a steady 1 kHz tone in the default output with a burst at
// each flash; a microphone with its own tone and bursts) recorded through
// the recording session with no microphone (the control) and with each kind
// of troubled microphone: one that delivers two seconds at a time, one that
// stalls for five seconds, one that goes away (the default input then being
// the output's monitor), and a steady one while the output is suspended
// (silence stands in for its sound). Whatever the microphone does,
// the picture keeps its frames, the game's sound has no drop-out (but where
// the output was suspended, or itself ran out of the game's sound) and stays
// in sync with the picture, the microphone stays where it was in time, and
// stop answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "recording_test_support.h"
#include "service/recording/av_recording.h"
#include "support/test_env.h"

namespace {

using recording_test::GameRecording;
using recording_test::LogWatch;
using recording_test::MicKind;

constexpr int kSeconds = 20;

// The 1 kHz tone's level (the amplitude nine 10 ms blocks in ten stay under)
// between two times.
double toneLevel(const std::vector<double>& left, double from, double to) {
    const auto a = static_cast<size_t>(std::max(from, 0.0) * 48000);
    const auto b = std::min(static_cast<size_t>(to * 48000), left.size());
    if (a >= b) return 0;
    const std::vector<double> part(left.begin() + static_cast<std::ptrdiff_t>(a),
                                   left.begin() + static_cast<std::ptrdiff_t>(b));
    return corvanta_test::toneContinuity(part, corvanta_test::kGameTone, 48000, 480).amplitude;
}

TEST(RecordingSessionSound, PictureSoundAndTimeHoldWhateverTheMicrophoneDoes) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    LogWatch::text();  // the logger in a directory of its own before anything logs

    // A plain reader of the output's monitor hears the game beside every
    // recording: a game or server held up on a busy machine plays its sound
    // late, for every reader, and the recorder can only keep it where it was.
    recording_test::GameWorld heard_world;
    heard_world.output_reference = true;
    const GameRecording control = recording_test::recordGame(MicKind::None, kSeconds, dir, {}, heard_world);
    ASSERT_TRUE(control.started) << control.error;
    ASSERT_TRUE(control.av.read);

    for (const auto& info : recording_test::kMicKinds) {
        SCOPED_TRACE(info.what);
        LogWatch log;
        // After a stall, and across the output's suspension, PipeWire's pipe
        // source hands what is fed to it over earlier or later than before
        // (by up to a cycle of its graph, 5 to 27 ms as measured), by a
        // delay it does not report (its latency reads 0): the bursts move
        // in the source's own sound. There a plain reader of the same
        // source records beside, and the microphone is judged against it.
        const bool source_moves =
            (info.kind == MicKind::Stall || info.kind == MicKind::SoundGap) && corvanta_test::onPipeWire();
        recording_test::GameWorld world = heard_world;
        // On PipeWire the pipe source's own delay (unreported) grows on a
        // busy machine; a plain reader of it hears that as the recording does.
        world.reference = corvanta_test::onPipeWire();
        const GameRecording r = info.kind == MicKind::None
                                    ? control
                                    : recording_test::recordGame(info.kind, kSeconds, dir, {}, world);
        ASSERT_TRUE(r.started) << r.error;
        const corvanta_test::AvRecording& av = r.av;
        ASSERT_TRUE(av.read);
        ASSERT_GT(av.audio_seconds, kSeconds - 2);
        const double gap_to = r.gap_to;

        // 1. The picture never waits on sound: every frame the control keeps.
        EXPECT_LE(av.missing, control.av.missing + 2) << "frames missing, the control " << control.av.missing;
        EXPECT_GE(av.frames + 2, static_cast<size_t>(kSeconds * 60 * 98 / 100));

        // 2. The game's sound never waits: its tone has no drop-out of 10 ms
        // or more (the encoder's padding at the end is not sound of the
        // recording).
        const std::vector<double> track(av.left.begin(), av.left.end() - 1024);
        const corvanta_test::ToneContinuity tone =
            corvanta_test::toneContinuity(track, corvanta_test::kGameTone, 48000, 480);
        EXPECT_LT(tone.first_tone, 480u) << "the game's sound does not start with the file";
        for (const auto& g : r.recordersBreaks(tone.gaps, 0)) {
            const double from = static_cast<double>(g.at) / 48000;
            const double to = from + static_cast<double>(g.length) / 48000;
            // Where the output was suspended there is nothing to hear; around it, all.
            if (from >= r.gap_from - 0.05 && to <= gap_to + 0.3) continue;
            ADD_FAILURE() << "the game's tone drops out at " << from << " s for " << (to - from) * 1000 << " ms of "
                          << av.audio_seconds << " s";
        }

        // 3. Time stays true: every flash has its burst of the game's sound
        // within EBU R37 (sound at most 40 ms early, 60 ms late), and the
        // microphone's bursts keep one place in time, before and after the
        // trouble, within 20 ms.
        // Against the flashes' line: a flash's frame shows it up to a frame late.
        const std::vector<double> bursts = r.gameBursts();
        const std::vector<double> sync = corvanta_test::offsetsToLine(bursts, av.flashes, 0.3);
        const auto silenced = static_cast<size_t>(info.kind == MicKind::SoundGap ? recording_test::kSoundGapFor + 1 : 0);
        const size_t dry = av.game_bursts.size() - bursts.size();
        EXPECT_GE(sync.size() + dry, static_cast<size_t>(kSeconds - 2) - silenced) << "flashes without the game's burst";
        if (!sync.empty()) {
            const auto [lo, hi] = std::minmax_element(sync.begin(), sync.end());
            std::printf("%s: the game's sound at %+.1f..%+.1f ms\n", info.name, *lo * 1000, *hi * 1000);
        }
        // A burst outside R37 that the plain reader heard at the same place
        // (within a 1,024-frame piece) was played there: the file keeps it.
        const auto heardThereToo = [](double t, const std::vector<double>& reference) {
            return std::any_of(reference.begin(), reference.end(), [t](double ref) { return std::fabs(t - ref) <= 0.022; });
        };
        for (double t : bursts) {
            for (double s : corvanta_test::offsetsToLine({t}, av.flashes, 0.3)) {
                if (s >= -0.040 && s <= 0.060) continue;
                // A burst the suspension of the output cut into has no place
                // of its own (as the drop-outs around it above).
                if (t >= r.gap_from - 0.05 && t <= gap_to + 0.3) {
                    std::printf("%s: the game's burst at %.3f s, as the output was suspended or back, lies %+.1f ms from its flash\n",
                                info.name, t, s * 1000);
                    continue;
                }
                if (heardThereToo(t, r.output_reference_bursts)) {
                    std::printf("%s: the game's burst at %.3f s lies %+.1f ms from its flash, where the monitor's plain reader heard it\n",
                                info.name, t, s * 1000);
                    continue;
                }
                ADD_FAILURE() << "the game's sound " << (s < 0 ? "early" : "late") << " by " << s * 1000 << " ms at " << t
                              << " s, where the monitor's plain reader did not hear it";
            }
        }
        if (info.kind != MicKind::None) {
            std::vector<double> heard;
            for (double t : av.mic_bursts)
                if (r.vanished_at < 0 || t < r.vanished_at) heard.push_back(t);
            const std::vector<double> mic = corvanta_test::offsetsToLine(heard, av.flashes, 0.3);
            const auto stalled = static_cast<size_t>(recording_test::kStallFor);
            // Through the system audio's gap the microphone is whole: silence stands in for the output.
            const size_t expected = info.kind == MicKind::Vanish  ? kSeconds / 2 - 2
                                    : info.kind == MicKind::Stall ? kSeconds - 2 - stalled
                                                                  : kSeconds - 2;
            EXPECT_GE(mic.size(), expected) << "flashes without the microphone's burst";
            if (info.kind == MicKind::SoundGap) {
                const auto during = std::count_if(heard.begin(), heard.end(),
                                                  [&](double t) { return t > r.gap_from && t < r.gap_to; });
                EXPECT_GE(during, static_cast<std::ptrdiff_t>(recording_test::kSoundGapFor) - 1)
                    << "the microphone's bursts while the output was suspended";
            }
            // Where it lies: at its flash, within EBU R37 as the game's
            // sound is (the stimulus hands each burst over when it was
            // captured; a server that says how long its source holds
            // samples is taken at its word).
            for (double t : heard) {
                for (double m : corvanta_test::offsetsToLine({t}, av.flashes, 0.3)) {
                    if (m >= -0.040 && m <= 0.060) continue;
                    if (world.reference && heardThereToo(t, r.mic_reference)) {
                        std::printf("%s: the microphone's burst at %.3f s lies %+.1f ms from its flash, where the source's plain reader heard it\n",
                                    info.name, t, m * 1000);
                        continue;
                    }
                    ADD_FAILURE() << "the microphone " << (m < 0 ? "early" : "late") << " by " << m * 1000 << " ms at "
                                  << t << " s";
                }
            }
            if (!mic.empty()) {
                const auto [lo, hi] = std::minmax_element(mic.begin(), mic.end());
                std::printf("%s: the microphone at %+.1f..%+.1f ms\n", info.name, *lo * 1000, *hi * 1000);
            }
            if (source_moves) {
                // Each burst's place in the file less where the plain reader
                // got it: what the recorder itself moved.
                std::vector<double> moved;
                for (double t : heard) {
                    const auto near = std::min_element(r.mic_reference.begin(), r.mic_reference.end(),
                                                       [t](double a, double b) { return std::fabs(a - t) < std::fabs(b - t); });
                    if (near != r.mic_reference.end() && std::fabs(*near - t) < 0.25) moved.push_back(t - *near);
                }
                EXPECT_GE(moved.size(), expected) << "bursts the plain reader heard too, of " << heard.size();
                const std::vector<double> ref = corvanta_test::offsetsToLine(r.mic_reference, av.flashes, 0.3);
                if (!ref.empty()) {
                    const auto [lo, hi] = std::minmax_element(ref.begin(), ref.end());
                    std::printf("%s: the plain reader's microphone at %+.1f..%+.1f ms\n", info.name, *lo * 1000,
                                *hi * 1000);
                }
                if (!moved.empty()) {
                    const auto [lo, hi] = std::minmax_element(moved.begin(), moved.end());
                    std::printf("%s: the microphone against the plain reader %+.1f..%+.1f ms\n", info.name, *lo * 1000,
                                *hi * 1000);
                    EXPECT_LE(*hi - *lo, 0.021 + 1e-9) << "the microphone moved against the plain reader: "
                                                      << *lo * 1000 << " to " << *hi * 1000 << " ms";
                }
            } else if (!mic.empty()) {
                const auto [lo, hi] = std::minmax_element(mic.begin(), mic.end());
                // Bursts are found to the millisecond; a microphone that
                // hands over two seconds at once is placed by the earliest
                // of its arrivals, and kept by its count from there.
                const double spread = 0.020 + 0.001;
                // (Bursts found to the millisecond give a spread of
                // exactly 21 ms as 21.000000000008: at the bound, not past it.)
                EXPECT_LE(*hi - *lo, spread + 1e-9) << "the microphone moved in time: " << *lo * 1000 << " to "
                                            << *hi * 1000 << " ms";
            }
        }

        // 4. A vanished microphone is gone: the log says so, nothing of it
        // (or of what took its place, the output's monitor) is heard after,
        // and the game's sound is not doubled.
        if (info.kind == MicKind::Vanish) {
            EXPECT_TRUE(log.has("the microphone went away; recording the system audio alone"));
            for (double t : av.mic_bursts)
                EXPECT_LT(t, r.vanished_at + 0.5) << "a microphone burst after the microphone went away";
            EXPECT_LT(av.game_burst_ms, 120) << "the game's bursts are longer: heard twice";
            const double before = toneLevel(av.left, 1, r.vanished_at - 0.5);
            const double after = toneLevel(av.left, r.vanished_at + 0.5, av.audio_seconds - 1);
            EXPECT_NEAR(after / before, 1.0, 0.2) << "the game's tone changed when the microphone went away";
        }

        // 7. Stop answers within 500 ms with a microphone that delivers
        // steadily (or none), within the three-second bound with a bursty
        // one (with slack for a loaded machine); start within the three
        // seconds the first buffer may take.
        EXPECT_LT(r.stop_ms, info.kind == MicKind::Bursty ? 4000 : 500);
        EXPECT_LT(r.start_ms, 4000);
    }
}

}  // namespace
