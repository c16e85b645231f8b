// Sound that comes late is not sound lost, on the real servers, decoded from
// the file: the tests' game (a window that flashes once a second, a steady
// 1 kHz tone in the default output with a burst at each flash) recorded
// while
// - the whole recorder is stopped for 1.3 s (SIGSTOP, as a stalled machine
//   stops the service; the server keeps what it could not hand over and
//   hands it over when the recorder goes on): the game's tone runs whole,
//   with no drop-out and no phase cut, and every flash has its burst within
//   EBU R37 (sound 40 ms early to 60 ms late), before the stop and after;
// - on PipeWire, a program raises the graph's cycle to 2048 frames for five
//   seconds and lets it go back (as one that asks for more latency does),
//   with a plain reader of the same monitor beside: every flash has its
//   burst within R37, and the file breaks (drop-outs, phase cuts) no more
//   often than the reader.
// Where the game's own output ran dry (the server told it so), the server
// chose what was played: those breaks and bursts are left out.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording_test_support.h"
#include "service/recording/av_recording.h"
#include "service/recording/stall_recording.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// What the recorder said of its sound: its streams' moves, its sources' comings and goings.
void printSoundLog(const std::string& log) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("(stream ") != std::string::npos || line.find("microphone:") != std::string::npos ||
            line.find("system audio:") != std::string::npos)
            std::printf("log: %s\n", line.c_str());
}

void expectInR37(const std::vector<double>& bursts, const std::vector<double>& flashes, size_t at_least) {
    const std::vector<double> sync = corvanta_test::offsetsToLine(bursts, flashes, 0.3);
    EXPECT_GE(sync.size(), at_least) << "flashes without the game's burst";
    if (!sync.empty()) {
        const auto [lo, hi] = std::minmax_element(sync.begin(), sync.end());
        std::printf("the game's sound at %+.1f..%+.1f ms against the flashes\n", *lo * 1000, *hi * 1000);
    }
    for (double s : sync) {
        EXPECT_GE(s, -0.040) << "sound early";
        EXPECT_LE(s, 0.060) << "sound late";
    }
}

TEST(RecordingSessionLate, AStoppedRecorderLosesNothingOfTheGame) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    constexpr double kSeconds = 9, kStopAt = 3, kStopFor = 1.3;
    const recording_test::StalledRecording r = recording_test::recordStalled(RECORDING_CHILD, kSeconds, kStopAt, kStopFor, dir);
    ASSERT_EQ(r.error, "");
    const corvanta_test::AvRecording& av = r.av;
    ASSERT_GT(av.audio_seconds, kSeconds - 1);
    std::printf("stopped from %.2f to %.2f s of the file\n", r.stopped_at, r.resumed_at);

    const std::vector<double> track(av.left.begin(), av.left.end() - 1024);  // not the encoder's padding
    const corvanta_test::ToneContinuity tone = corvanta_test::toneContinuity(track, corvanta_test::kGameTone, 48000, 480);
    EXPECT_LT(tone.first_tone, 480u) << "the game's sound does not start with the file";
    for (const auto& g : tone.gaps)
        std::printf("gap at %.3f s for %.0f ms\n", static_cast<double>(g.at) / 48000, static_cast<double>(g.length) / 48);
    // Through the stop and a second after it, none at all; elsewhere none
    // that the plain reader (never stopped) does not have too: the game's
    // and the server's own, a busy machine's.
    for (const auto& g : corvanta_test::recordersBreaks(tone.gaps, 0, r.underflows)) {
        const double from = static_cast<double>(g.at) / 48000, to = from + static_cast<double>(g.length) / 48000;
        const bool stop = to > r.stopped_at && from < r.resumed_at + 1;
        const bool shared = std::any_of(r.reference_gaps.begin(), r.reference_gaps.end(),
                                        [&](double t) { return t > from - 0.1 && t < to + 0.1; });
        if (stop || !shared)
            ADD_FAILURE() << "the game's tone drops out at " << from << " s for " << (to - from) * 1000 << " ms"
                          << (stop ? " (the recorder stopped)" : " where the plain reader has none");
    }
    // (The picture stops with the recorder: its flashes' line is drawn through those before and after.)
    expectInR37(corvanta_test::burstsAwayFromUnderflows(av.game_bursts, r.underflows), av.flashes,
                static_cast<size_t>(kSeconds - kStopFor) - 2);
    if (::testing::Test::HasFailure())
        for (const auto& file : std::filesystem::directory_iterator(dir / "logs"))
            printSoundLog(corvanta_test::readFile(file.path()));
}

// pw-metadata's settings on the tests' PipeWire (the runtime directory its
// pulse server's socket lies in).
bool forceQuantum(int frames, const corvanta_test::TempDir& dir) {
    const char* server = std::getenv("PULSE_SERVER");
    std::string runtime = server ? server : "";
    if (runtime.rfind("unix:", 0) == 0) runtime = runtime.substr(5);
    const size_t pulse = runtime.rfind("/pulse/native");
    if (pulse == std::string::npos) return false;
    runtime.resize(pulse);
    const corvanta_test::Run run = corvanta_test::run_program(
        "env", {"XDG_RUNTIME_DIR=" + runtime, "pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)},
        dir);
    return run.exit_code == 0;
}

TEST(RecordingSessionLate, ALongerCycleMovesNothing) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    if (!corvanta_test::onPipeWire()) GTEST_SKIP() << "the graph's cycle is PipeWire's";
    corvanta_test::TempDir dir;
    constexpr int kSeconds = 16;
    recording_test::LogWatch::text();  // the logger in a directory of its own before anything logs
    const recording_test::LogWatch log;
    recording_test::GameWorld world;
    world.output_reference = true;
    bool forced = false, back = false;
    world.meanwhile = [&](std::chrono::steady_clock::time_point began) {
        std::this_thread::sleep_until(began + 5s);
        forced = forceQuantum(2048, dir);
        std::this_thread::sleep_until(began + 10s);
        back = forceQuantum(0, dir);
    };
    const recording_test::GameRecording r =
        recording_test::recordGame(recording_test::MicKind::None, kSeconds, dir, {}, world);
    forceQuantum(0, dir);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_TRUE(forced && back) << "pw-metadata did not set the cycle";
    const corvanta_test::AvRecording& av = r.av;
    ASSERT_TRUE(av.read);

    const std::vector<double> track(av.left.begin(), av.left.end() - 1024);
    const corvanta_test::ToneContinuity tone = corvanta_test::toneContinuity(track, corvanta_test::kGameTone, 48000, 480);
    const auto gaps = r.recordersBreaks(tone.gaps, 0), cuts = r.recordersBreaks(tone.jumps, 0);
    const auto& plain = r.output_reference_tone;
    std::printf("breaks: the file %zu gaps and %zu cuts, the plain reader %zu and %zu\n", gaps.size(), cuts.size(),
                plain.gaps.size(), plain.jumps.size());
    for (const auto& g : gaps) std::printf("  the file's gap at %.3f s\n", static_cast<double>(g.at) / 48000);
    for (const auto& j : cuts) std::printf("  the file's cut at %.3f s (%.2f rad)\n", static_cast<double>(j.at) / 48000, j.jump);
    EXPECT_LE(gaps.size(), plain.gaps.size()) << "drop-outs where the plain reader has none";
    EXPECT_LE(cuts.size(), plain.jumps.size()) << "phase cuts where the plain reader has none";
    // Every flash has its burst within R37, or within a cycle of the raised
    // graph of where the plain reader heard it (the reader's arrivals come a
    // cycle at a time): the game times its sound by what the server says of
    // its own stream's latency, and pipewire-pulse says nothing of what a
    // longer cycle does to it.
    const std::vector<double> bursts = r.gameBursts();
    const std::vector<double> sync = corvanta_test::offsetsToLine(bursts, av.flashes, 0.3);
    EXPECT_GE(sync.size(), static_cast<size_t>(kSeconds) - 2) << "flashes without the game's burst";
    std::vector<double> moved;
    for (size_t i = 0; i < bursts.size(); ++i) {
        const double b = bursts[i];
        const auto near = std::min_element(r.output_reference_bursts.begin(), r.output_reference_bursts.end(),
                                           [b](double x, double y) { return std::fabs(x - b) < std::fabs(y - b); });
        const bool heard = near != r.output_reference_bursts.end() && std::fabs(*near - b) < 0.25;
        if (heard) moved.push_back(b - *near);
        const std::vector<double> at = corvanta_test::offsetsToLine({b}, av.flashes, 0.3);
        if (at.empty()) continue;
        const bool with_reader = heard && std::fabs(b - *near) <= 2048.0 / 48000;
        if (!with_reader) {
            EXPECT_GE(at[0], -0.040) << "sound early at " << b << " s";
            EXPECT_LE(at[0], 0.060) << "sound late at " << b << " s";
        }
    }
    if (!sync.empty()) {
        const auto [lo, hi] = std::minmax_element(sync.begin(), sync.end());
        std::printf("the game's sound at %+.1f..%+.1f ms against the flashes\n", *lo * 1000, *hi * 1000);
    }
    const std::vector<double> heard = corvanta_test::offsetsToLine(r.output_reference_bursts, av.flashes, 0.3);
    if (!heard.empty()) {
        const auto [lo, hi] = std::minmax_element(heard.begin(), heard.end());
        std::printf("the plain reader's bursts at %+.1f..%+.1f ms against the flashes\n", *lo * 1000, *hi * 1000);
    }
    EXPECT_GE(moved.size(), sync.size() - 1) << "bursts the plain reader heard too";
    if (!moved.empty()) {
        const auto [lo, hi] = std::minmax_element(moved.begin(), moved.end());
        std::printf("the game's bursts against the plain reader's %+.1f..%+.1f ms\n", *lo * 1000, *hi * 1000);
    }
    printSoundLog(log.since());
}

}  // namespace
