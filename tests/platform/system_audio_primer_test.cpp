#include "platform/system_audio_primer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "platform/pulse_audio.h"
#include "support/audio_modules.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using platform::SystemAudioPrimer;

// A game whose sound stream asks for no latency (as paplay, PulseAudio's
// sine module and many players do): `seconds` of a 1 kHz tone into `sink`.
std::unique_ptr<corvanta_test::ChildProcess> playWithoutLatency(const std::string& sink, int seconds,
                                                                const corvanta_test::TempDir& dir) {
    std::string tone;
    for (int i = 0; i < 48000 * seconds; ++i) {
        const float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
        for (int c = 0; c < 2; ++c) tone.append(reinterpret_cast<const char*>(&v), sizeof(v));
    }
    const std::string file = (dir / "game.raw").string();
    corvanta_test::writeFile(file, tone);
    return std::make_unique<corvanta_test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                 "--channels=2", "--device=" + sink, file});
}

// How long a record stream opened as a recording opens it (21 ms pieces) on
// the default output's monitor waits for the game's sound; -1 for none in 3 s.
double secondsToFirstSound() {
    std::string err;
    auto client = platform::PulseClient::connect("PrimerTest", err, /*capture=*/true);
    EXPECT_TRUE(client) << err;
    if (!client) return -1;
    platform::PulseSourceInfo monitor;
    EXPECT_TRUE(client->defaultOutputMonitor(monitor, err)) << err;
    std::atomic<int64_t> heard_ns{0};
    platform::PulseRecordStream::Options options;
    options.fragment_frames = 1024;
    options.pinned = true;
    const auto opened = std::chrono::steady_clock::now();
    auto stream = platform::PulseRecordStream::open(
        *client, monitor.name, 48000, 2, options,
        [&](const float* s, size_t frames, int64_t) {
            if (heard_ns != 0) return;
            for (size_t i = 0; i < frames * 2; ++i) {
                if (std::fabs(s[i]) <= 0.1f) continue;
                heard_ns = (std::chrono::steady_clock::now() - opened).count();
                return;
            }
        },
        err);
    EXPECT_TRUE(stream) << err;
    if (!stream) return -1;
    corvanta_test::waitFor([&] { return heard_ns != 0; }, 3s);
    stream->close();
    return heard_ns != 0 ? static_cast<double>(heard_ns) / 1e9 : -1;
}

// A recording that starts while the game runs hears it at once when the
// output was primed; without the primer the output, rendering seconds ahead
// for a game that asks no latency, sends the new stream nothing for up to
// its next block (the control: the fault the primer is for).
TEST(SystemAudioPrimer, ARecordingHearsTheGameAtOnceWhenTheOutputWasPrimed) {
    CORVANTA_REQUIRE_AUDIO();
    for (const bool primed : {false, true}) {
        SCOPED_TRACE(primed ? "primed" : "not primed");
        corvanta_test::TempDir dir;
        corvanta_test::AudioModules modules(dir);
        ASSERT_TRUE(modules.load("module-null-sink sink_name=corvanta_speakers rate=48000 channels=2"));
        corvanta_test::DefaultSink speakers("corvanta_speakers", dir);
        const auto game = playWithoutLatency("corvanta_speakers", 12, dir);
        ASSERT_TRUE(game->started());
        SystemAudioPrimer primer;
        if (primed) {
            primer.prime();
            EXPECT_EQ(primer.monitor(), "corvanta_speakers.monitor");
        }
        // The game has been playing a while: past the output's next block.
        std::this_thread::sleep_for(2500ms);
        const double waited = secondsToFirstSound();
        ASSERT_GE(waited, 0) << "no sound of the game at all";
        // Tens of milliseconds primed, more than a second without (connecting
        // the stream counts too, which a busy machine slows).
        if (primed)
            EXPECT_LT(waited, 0.25) << "the game's sound came " << waited * 1000 << " ms after the stream opened";
        else
            EXPECT_GT(waited, 0.5) << "the unprimed output sent its sound at once: this test shows nothing";
    }
}

// The primer follows a change of the default output, and lets it go when
// told or when no game has been seen for its hold.
TEST(SystemAudioPrimer, FollowsTheDefaultOutputAndLetsGo) {
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    ASSERT_TRUE(modules.load("module-null-sink sink_name=corvanta_speakers rate=48000 channels=2"));
    ASSERT_TRUE(modules.load("module-null-sink sink_name=corvanta_headset rate=48000 channels=2"));
    corvanta_test::DefaultSink speakers("corvanta_speakers", dir);
    {
        SystemAudioPrimer primer;
        EXPECT_EQ(primer.monitor(), "");
        primer.prime();
        EXPECT_EQ(primer.monitor(), "corvanta_speakers.monitor");
        corvanta_test::DefaultSink headset("corvanta_headset", dir);
        EXPECT_TRUE(corvanta_test::waitFor([&] { return primer.monitor() == "corvanta_headset.monitor"; }))
            << primer.monitor();
        primer.release();
        EXPECT_EQ(primer.monitor(), "");
    }
    SystemAudioPrimer brief(300ms);
    brief.prime();
    EXPECT_EQ(brief.monitor(), "corvanta_speakers.monitor");
    EXPECT_TRUE(corvanta_test::waitFor([&] { return brief.monitor().empty(); }, 3s)) << "still held";
}

}  // namespace
