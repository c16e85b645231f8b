#include "platform/system_audio_primer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/pulse_audio.h"
#include "support/audio_modules.h"
#include "support/child_process.h"
#include "support/run_program.h"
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
// `sink`'s monitor waits for the game's sound; -1 for none in 3 s.
double secondsToFirstSound(const std::string& sink) {
    std::string err;
    auto client = platform::PulseClient::connect("PrimerTest", err, /*capture=*/true);
    EXPECT_TRUE(client) << err;
    if (!client) return -1;
    std::atomic<int64_t> heard_ns{0};
    platform::PulseRecordStream::Options options;
    options.fragment_frames = 1024;
    options.pinned = true;
    const auto opened = std::chrono::steady_clock::now();
    auto stream = platform::PulseRecordStream::open(
        *client, sink + ".monitor", 48000, 2, options,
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
    const double waited = heard_ns != 0 ? static_cast<double>(heard_ns) / 1e9 : -1;
    std::printf("%s.monitor: the game's sound came %.0f ms after the stream opened\n", sink.c_str(), waited * 1000);
    return waited;
}

// How soon a recording that opens a primed output's monitor hears the game.
// On PipeWire the stream's own setup in the graph takes most of it: 63 to
// 302 ms measured at a load average of 20 (70 to 130 ms unprimed on a
// quieter machine); an output there renders no more than 2048 frames (43
// ms, PipeWire's default largest quantum) at a time, never seconds.
double heardWithin() { return corvanta_test::onPipeWire() ? 0.5 : 0.25; }

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The record streams the server has on `sink`'s monitor, by index.
std::set<std::string> recordStreamsOn(const std::string& sink, const corvanta_test::TempDir& dir) {
    std::string monitor_index;
    std::istringstream sources(corvanta_test::run_program("pactl", {"list", "short", "sources"}, dir).out);
    for (std::string line; std::getline(sources, line);) {
        std::istringstream fields(line);
        std::string index, name;
        if (fields >> index >> name && name == sink + ".monitor") monitor_index = index;
    }
    std::set<std::string> out;
    std::istringstream outputs(corvanta_test::run_program("pactl", {"list", "short", "source-outputs"}, dir).out);
    for (std::string line; std::getline(outputs, line);) {
        std::istringstream fields(line);
        std::string index, source;
        if (fields >> index >> source && !monitor_index.empty() && source == monitor_index) out.insert(index);
    }
    return out;
}

// A recording that starts while the game runs hears it at once when the
// output was primed; without the primer a PulseAudio output, rendering
// seconds ahead for a game that asks no latency, sends the new stream
// nothing for up to its next block (the control: the fault the primer is
// for). PipeWire never renders that far ahead, so the control shows nothing
// on it.
TEST(SystemAudioPrimer, ARecordingHearsTheGameAtOnceWhenTheOutputWasPrimed) {
    CORVANTA_REQUIRE_AUDIO();
    for (const bool primed : {false, true}) {
        if (!primed && corvanta_test::onPipeWire()) continue;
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
            EXPECT_TRUE(contains(primer.monitors(), "corvanta_speakers.monitor"));
        }
        // The game has been playing a while: past the output's next block.
        std::this_thread::sleep_for(2500ms);
        const double waited = secondsToFirstSound("corvanta_speakers");
        ASSERT_GE(waited, 0) << "no sound of the game at all";
        // Tens of milliseconds primed, more than a second without (connecting
        // the stream counts too, which a busy machine slows).
        if (primed)
            EXPECT_LT(waited, heardWithin()) << "the game's sound came " << waited * 1000 << " ms after the stream opened";
        else
            EXPECT_GT(waited, 0.5) << "the unprimed output sent its sound at once: this test shows nothing";
    }
}

// What happens to the outputs while a game runs, on a server of the test's
// own. Afterwards the game plays into `output` (the game's sound moved
// there, or its player started again), and a recording that opens its
// monitor then hears it within a block: the primer holds that output too.
struct Happening {
    const char* name;
    const char* output;
    std::function<bool(corvanta_test::OwnAudioServer&, corvanta_test::AudioModules&, const corvanta_test::TempDir&)>
        happen;
    // The primer's stream on the output must be one opened after it happened:
    // on PipeWire a stream opened before a suspension hears only silence.
    bool fresh_stream = false;
};

TEST(SystemAudioPrimer, EveryOutputStaysReadyThroughWhatHappensToIt) {
    CORVANTA_REQUIRE_AUDIO();
    const Happening cases[] = {
        {"a second output is plugged in", "corvanta_headset",
         [](auto&, auto& modules, auto&) {
             return modules.load("module-null-sink sink_name=corvanta_headset rate=48000 channels=2");
         }},
        {"the sound server restarts", "corvanta_speakers",
         [](auto& server, auto&, auto&) {
             // The primer is told by its connection's end and finds the
             // server back on its own: nothing primes it again.
             return server.restart();
         }},
        {"the output is suspended and resumed", "corvanta_speakers",
         [](auto&, auto&, auto& dir) {
             const bool suspended =
                 corvanta_test::run_program("pactl", {"suspend-sink", "corvanta_speakers", "1"}, dir).exit_code == 0;
             std::this_thread::sleep_for(1s);
             return suspended &&
                    corvanta_test::run_program("pactl", {"suspend-sink", "corvanta_speakers", "0"}, dir).exit_code ==
                        0;
         },
         true},
    };
    for (const Happening& c : cases) {
        SCOPED_TRACE(c.name);
        corvanta_test::TempDir dir;
        corvanta_test::OwnAudioServer server(
            dir, {"load-module module-null-sink sink_name=corvanta_speakers rate=48000 channels=2",
                  "set-default-sink corvanta_speakers"});
        ASSERT_TRUE(server.ready());
        corvanta_test::AudioModules modules(dir);
        SystemAudioPrimer primer;
        primer.prime();
        ASSERT_TRUE(corvanta_test::waitFor([&] { return contains(primer.monitors(), "corvanta_speakers.monitor"); }))
            << "the primer holds the default output";
        const std::set<std::string> before = recordStreamsOn(c.output, dir);

        ASSERT_TRUE(c.happen(server, modules, dir));
        const std::string monitor = std::string(c.output) + ".monitor";
        EXPECT_TRUE(corvanta_test::waitFor([&] { return contains(primer.monitors(), monitor); }, 10s))
            << "the primer holds " << monitor;
        const auto game = playWithoutLatency(c.output, 12, dir);
        ASSERT_TRUE(game->started());
        // Past the block a 2-second output would have rendered.
        std::this_thread::sleep_for(2500ms);
        if (c.fresh_stream) {
            const std::set<std::string> now = recordStreamsOn(c.output, dir);
            EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](const std::string& s) { return !before.count(s); }))
                << "the primer's stream on " << c.output << " is the one it had before";
        }
        const double waited = secondsToFirstSound(c.output);
        ASSERT_GE(waited, 0) << "no sound of the game at all";
        EXPECT_LT(waited, heardWithin()) << "the game's sound came " << waited * 1000 << " ms after the stream opened";
    }
}

// Every output's monitor and nothing else is held, outputs are followed as
// they come and go, and all of it is let go when told or when no game has
// been seen for the hold (an idle output may suspend again).
TEST(SystemAudioPrimer, HoldsEveryOutputsMonitorAndLetsGo) {
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    ASSERT_TRUE(modules.load("module-null-sink sink_name=corvanta_speakers rate=48000 channels=2"));
    corvanta_test::DefaultSink speakers("corvanta_speakers", dir);
    const std::string input = trimmed(corvanta_test::run_program("pactl", {"get-default-source"}, dir).out);
    {
        SystemAudioPrimer primer;
        EXPECT_TRUE(primer.monitors().empty());
        primer.prime();
        EXPECT_TRUE(contains(primer.monitors(), "corvanta_speakers.monitor"));
        ASSERT_TRUE(modules.load("module-null-sink sink_name=corvanta_headset rate=48000 channels=2"));
        EXPECT_TRUE(corvanta_test::waitFor([&] { return contains(primer.monitors(), "corvanta_headset.monitor"); }));
        for (const std::string& monitor : primer.monitors()) {
            EXPECT_NE(monitor, input) << "an input is held";
            EXPECT_TRUE(monitor.ends_with(".monitor")) << monitor;
        }
        ASSERT_TRUE(modules.unloadNewest());
        EXPECT_TRUE(corvanta_test::waitFor([&] { return !contains(primer.monitors(), "corvanta_headset.monitor"); }))
            << "the unplugged output is still held";
        EXPECT_TRUE(contains(primer.monitors(), "corvanta_speakers.monitor"));
        primer.release();
        EXPECT_TRUE(primer.monitors().empty());
    }
    SystemAudioPrimer brief(300ms);
    brief.prime();
    EXPECT_TRUE(contains(brief.monitors(), "corvanta_speakers.monitor"));
    EXPECT_TRUE(corvanta_test::waitFor([&] { return brief.monitors().empty(); }, 3s)) << "still held";
}

}  // namespace
