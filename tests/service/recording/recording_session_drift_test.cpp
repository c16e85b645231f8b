// Sound cards keep their own time: the game's output runs 500 ppm fast and
// the microphone 500 ppm slow against the system clock, for a minute, as a
// cheap headset and a USB microphone may (the other way round is in
// bench/README.md, ten minutes each). Counted
// as they come, each would drift 30 ms from the picture and be cut or
// padded to catch up; followed by resampling, the game's tone and the
// microphone's run whole, and keep their places against the picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "recording_test_support.h"
#include "service/recording/av_recording.h"
#include "service/recording/stream_clock.h"
#include "support/test_env.h"

namespace {

using recording_test::GameRecording;
using recording_test::MicKind;

constexpr int kSeconds = 60;

std::string describe(const std::vector<corvanta_test::ToneBreak>& breaks) {
    std::string out;
    for (const auto& b : breaks)
        out += " at " + std::to_string(static_cast<double>(b.at) / 48000) + " s (" +
               std::to_string(static_cast<double>(b.length) / 48) + " ms, " + std::to_string(b.jump) + " rad)";
    return out;
}

TEST(RecordingSessionDrift, ToneAndMicrophoneRunWholeThroughCardsOffTheClock) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    recording_test::LogWatch::text();

    constexpr double ppm = 500;
    SCOPED_TRACE("the output " + std::to_string(ppm) + " ppm, the microphone " + std::to_string(-ppm) + " ppm");
    const GameRecording r = recording_test::recordGame(MicKind::Steady, kSeconds, dir, {}, {.drift_ppm = ppm});
    ASSERT_TRUE(r.started) << r.error;
    const corvanta_test::AvRecording& av = r.av;
    ASSERT_TRUE(av.read);
    ASSERT_GT(av.audio_seconds, kSeconds - 2);

    // The encoder's padding at the end is not sound of the recording; the
    // first second is left out for the tone's phase, as the microphone's
    // first delivery settles then.
    const std::vector<double> track(av.left.begin(), av.left.end() - 1024);
    const corvanta_test::ToneContinuity game =
        corvanta_test::toneContinuity(track, corvanta_test::kGameTone, 48000, 480);
    // The output plays what it renders as much later as it reports: what it
    // played before the recording's stream had been open that long was
    // rendered before, and is in no recording. The game's sound starts there.
    ASSERT_GT(r.output_latency_ms, 0) << "the server reported no latency for the output";
    const auto heard_from = static_cast<size_t>(r.output_latency_ms * 48);
    std::printf("the game's sound from %.1f ms; the output reported %.1f ms\n", game.first_tone / 48.0,
                r.output_latency_ms);
    EXPECT_LT(game.first_tone, heard_from + 480) << "the game's sound does not start where the output played it first";
    const auto gaps = r.recordersBreaks(game.gaps, 0);
    EXPECT_TRUE(gaps.empty()) << "the game's tone drops out" << describe(gaps);
    const std::vector<double> settled(track.begin() + 48000, track.end());
    const corvanta_test::ToneContinuity game_on =
        corvanta_test::toneContinuity(settled, corvanta_test::kGameTone, 48000, 480);
    const auto jumps = r.recordersBreaks(game_on.jumps, 48000);
    EXPECT_TRUE(jumps.empty()) << "the game's tone is cut" << describe(jumps);
    // The microphone's 440 Hz in blocks of 100 ms.
    const corvanta_test::ToneContinuity mic =
        corvanta_test::toneContinuity(settled, corvanta_test::kMicTone, 48000, 4800);
    EXPECT_TRUE(mic.gaps.empty()) << "the microphone drops out" << describe(mic.gaps);
    EXPECT_TRUE(mic.jumps.empty()) << "the microphone is cut" << describe(mic.jumps);

    // Neither source wanders against the picture: counted as it comes, a
    // source would move 20 ms and then jump back. (A pipe sink renders a
    // third of a second ahead of what its reader has taken, which the game
    // cannot know: the game's sound is that much early throughout, so the
    // game's bursts are held to one place and not to the flashes' own time.)
    // Each stream's first delivery anchors it, and a loaded machine hands
    // that over a few milliseconds off; the clock leaves an error up to
    // kResync standing and resamples it away at kMostPpm at most. So each
    // source stays within kResync of where it settles, and once the largest
    // such error can have gone, wanders no more than 12 ms.
    // Where the output ran dry the game's bursts played when the server
    // could; those are left out. A flash a starved picture showed late is
    // the picture's lateness, not the sound's: the sound is held to the
    // flashes' schedule (their line).
    namespace clock = corvanta::service::stream_clock_detail;
    const double resync = std::chrono::duration<double>(clock::kResync).count();
    const double settle = resync * 1e6 / static_cast<double>(clock::kMostPpm);
    const std::vector<double> game_bursts = r.gameBursts();
    const size_t dry = av.game_bursts.size() - game_bursts.size();
    const std::pair<const char*, std::vector<double>> sources[] = {{"the game's", game_bursts},
                                                                    {"the microphone's", av.mic_bursts}};
    for (const auto& [name, bursts] : sources) {
        const std::vector<double> line = corvanta_test::offsetsToLine(bursts, av.flashes, 0.5);
        ASSERT_GE(line.size() + dry, static_cast<size_t>(kSeconds - 3)) << name << " bursts";
        std::vector<double> later;
        std::copy_if(bursts.begin(), bursts.end(), std::back_inserter(later), [&](double t) { return t >= settle; });
        std::vector<double> settled = corvanta_test::offsetsToLine(later, av.flashes, 0.5);
        ASSERT_GE(settled.size(), line.size() / 2) << name << " bursts";
        std::string each;
        for (double o : line) each += " " + std::to_string(static_cast<int>(std::lround(o * 1000)));
        std::sort(settled.begin(), settled.end());
        const double lo = settled.front(), hi = settled.back(), place = settled[settled.size() / 2];
        std::printf("%s bursts against the flashes: %.1f to %.1f ms once settled\n", name, lo * 1000, hi * 1000);
        EXPECT_LE(hi - lo, 0.012) << name << " sound wandered: " << lo * 1000 << " to " << hi * 1000
                                  << " ms; each burst (ms):" << each;
        for (double o : line)
            EXPECT_LE(std::fabs(o - place), resync + 0.001)
                << name << " sound left its place by more than the clock lets stand; each burst (ms):" << each;
    }
    const std::vector<double> mic_sync = corvanta_test::offsetsToLine(av.mic_bursts, av.flashes, 0.3);
    for (double s : mic_sync) {
        EXPECT_GE(s, -0.040) << "the microphone early";
        EXPECT_LE(s, 0.060) << "the microphone late";
    }
}

}  // namespace
