#include "service/recording/mic_capturer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/pulse_input.h"
#include "support/audio_analysis.h"
#include "support/audio_modules.h"
#include "support/test_env.h"

namespace {

using corvanta::service::MicCapturer;
using namespace std::chrono_literals;
namespace detail = corvanta::service::mic_capturer_detail;

struct Received {
    std::mutex m;
    std::vector<int16_t> pcm;
    size_t calls = 0;
    int rate = 0, channels = 0;

    app::video::PcmCallback callback() {
        return [this](const int16_t* s, size_t n, int r, int ch) {
            std::lock_guard<std::mutex> lock(m);
            pcm.insert(pcm.end(), s, s + n * static_cast<size_t>(ch));
            rate = r;
            channels = ch;
            ++calls;
        };
    }
    size_t frames() {
        std::lock_guard<std::mutex> lock(m);
        return channels > 0 ? pcm.size() / static_cast<size_t>(channels) : 0;
    }
    bool waitForFrames(size_t n) {
        return corvanta_test::waitFor([&] { return frames() >= n; });
    }
};

TEST(MicCapturer, FloatToInt16Truncates) {
    struct Case {
        float in;
        int16_t out;
    } cases[] = {{1.0f, 32767},   {1.5f, 32767}, {-1.0f, -32767}, {-1.5f, -32767},
                 {0.99999f, 32766}, {-0.5f, -16383}, {0.5f, 16383},  {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(detail::float_to_int16_truncated(c.in), c.out);
    }
}

TEST(MicCapturer, DeviceListShowsTheMicrophoneNotTheMonitor) {
    CORVANTA_REQUIRE_AUDIO();
    auto devices = corvanta::service::list_mic_input_devices();
    const corvanta::service::MicInputDevice* sine = nullptr;
    for (const auto& d : devices) {
        EXPECT_FALSE(d.name.empty());
        EXPECT_GT(d.input_channels, 0);
        EXPECT_NE(d.uid, "corvanta_null.monitor");
        if (d.uid == "corvanta_sine") sine = &d;
    }
    ASSERT_NE(sine, nullptr);
    EXPECT_EQ(sine->name, "Corvanta-Sine-Microphone");
    EXPECT_TRUE(sine->is_default);
    EXPECT_EQ(sine->nominal_sample_rate, 48000);

    EXPECT_NE(corvanta::service::audio_device_id_for_uid("corvanta_sine"), 0u);
    EXPECT_EQ(corvanta::service::audio_device_id_for_uid(""), 0u);
    EXPECT_EQ(corvanta::service::audio_device_id_for_uid("corvanta_null.monitor"), 0u);
    EXPECT_EQ(corvanta::service::audio_device_id_for_uid("no-such-device"), 0u);
}

TEST(MicCapturer, DeliversTheToneAtTheRequestedFormat) {
    CORVANTA_REQUIRE_AUDIO();
    struct Case {
        const char* label;
        int rate, channels;
        std::string uid;
        int expect_rate, expect_channels;
    } cases[] = {
        {"defaults", 0, 0, "", 48000, 2},
        {"named device, mono", 48000, 1, "corvanta_sine", 48000, 1},
        {"resampled to 44.1 kHz stereo", 44100, 2, "", 44100, 2},
        {"unknown device falls back to the default", 16000, 1, "unplugged-mic", 16000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Received got;
        MicCapturer mic;
        std::string err;
        ASSERT_TRUE(mic.start(c.rate, c.channels, c.uid, got.callback(), err)) << err;
        // Live when start returns: what the caller records next has the input in it.
        EXPECT_GT(got.frames(), 0u);
        ASSERT_TRUE(got.waitForFrames(static_cast<size_t>(c.expect_rate) / 2));
        mic.stop();
        std::lock_guard<std::mutex> lock(got.m);
        EXPECT_EQ(got.rate, c.expect_rate);
        EXPECT_EQ(got.channels, c.expect_channels);
        for (int ch = 0; ch < got.channels; ++ch) {
            auto samples = corvanta_test::channelOf(got.pcm, got.channels, ch);
            samples.erase(samples.begin(), samples.begin() + 200);  // converter start-up
            EXPECT_GT(corvanta_test::medianToneShare(samples, 440.0, c.expect_rate,
                                                     static_cast<size_t>(c.expect_rate) / 10),
                      0.8);
        }
    }
}

TEST(MicCapturer, StopEndsCallbacksAndSecondStartIsRefused) {
    CORVANTA_REQUIRE_AUDIO();
    Received got;
    MicCapturer mic;
    std::string err;
    ASSERT_TRUE(mic.start(48000, 1, "", got.callback(), err)) << err;
    EXPECT_FALSE(mic.start(48000, 1, "", got.callback(), err));
    EXPECT_EQ(err, "Microphone capture is already running");
    ASSERT_TRUE(got.waitForFrames(4096));
    mic.stop();
    size_t calls;
    {
        std::lock_guard<std::mutex> lock(got.m);
        calls = got.calls;
    }
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<std::mutex> lock(got.m);
        EXPECT_EQ(got.calls, calls);
    }
    mic.stop();  // twice: nothing happens
    ASSERT_TRUE(mic.start(48000, 2, "", got.callback(), err)) << err;  // a new run after stop
}

TEST(MicCapturer, PermissionDenied) {
    platform::set_microphone_permission_for_testing(platform::MicrophonePermission::Denied);
    MicCapturer mic;
    std::string err;
    EXPECT_FALSE(mic.start(48000, 2, "", [](const int16_t*, size_t, int, int) {}, err));
    EXPECT_EQ(err, corvanta::service::mic_capturer_detail::kPermissionDenied);
    platform::set_microphone_permission_for_testing(std::nullopt);
}

TEST(MicCapturer, NoAudioServerIsLikeNoDevice) {
    corvanta_test::ScopedEnv noServer("PULSE_SERVER", "unix:/nonexistent/corvanta/native");
    EXPECT_TRUE(corvanta::service::list_mic_input_devices().empty());
    MicCapturer mic;
    std::string err;
    EXPECT_FALSE(mic.start(48000, 2, "", [](const int16_t*, size_t, int, int) {}, err));
    EXPECT_EQ(err, corvanta::service::mic_capturer_detail::kNoUsableInput);
}

}  // namespace

// A microphone records its own source only: when the source goes away (its
// module unloaded; the default input then an output's monitor), the capture
// says why, once, and nothing more comes, neither from it nor from what the
// server would have moved the stream to.
TEST(MicCapturer, StaysOnItsSourceAndSaysWhenItGoes) {
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    const std::string source = "corvanta_test_gone_" + std::to_string(::getpid());
    ASSERT_TRUE(modules.load("module-null-sink sink_name=" + source + "_feed rate=48000 channels=1"));
    ASSERT_TRUE(modules.load("module-sine sink=" + source + "_feed frequency=660"));
    ASSERT_TRUE(modules.load("module-remap-source source_name=" + source + " master=" + source + "_feed.monitor"));
    corvanta_test::DefaultSource monitor("corvanta_null.monitor", dir);
    Received got;
    std::mutex m;
    std::vector<std::string> lost;
    MicCapturer mic;
    std::string err;
    const app::video::PcmCallback pcm = got.callback();
    const auto timed = [&](const int16_t* s, size_t n, int r, int ch, int64_t) { pcm(s, n, r, ch); };
    const auto gone = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(m);
        lost.push_back(why);
    };
    ASSERT_TRUE(mic.start(48000, 1, source, timed, err, gone)) << err;
    ASSERT_TRUE(got.waitForFrames(4800));
    modules.unloadNewest();  // the remap source goes
    ASSERT_TRUE(corvanta_test::waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return !lost.empty();
    }, 10s));
    const size_t frames = got.frames();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(got.frames(), frames) << "samples came after the source went away";
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(lost.size(), 1u);
}

// Start waits for the input's first samples (up to three seconds) and each
// buffer says when its first sample was captured: right after the one
// before, as the input delivers them.
TEST(MicCapturer, StartWaitsForTheFirstSamplesWhichCarryTheirTime) {
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    const std::string source = "corvanta_test_silent_" + std::to_string(::getpid());
    ASSERT_TRUE(modules.load("module-pipe-source source_name=" + source + " file=" + (dir / "mic.fifo").string() +
                             " format=s16le rate=48000 channels=1"));
    {
        MicCapturer mic;
        std::string err;
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(mic.start(48000, 1, source, [](const int16_t*, size_t, int, int) {}, err)) << err;
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_GE(took, 2800ms) << "start did not wait for an input that has given nothing";
        EXPECT_LT(took, 6s);
    }

    std::mutex m;
    std::vector<std::pair<int64_t, size_t>> buffers;  // first sample's time, frames
    MicCapturer mic;
    std::string err;
    const auto timed = [&](const int16_t*, size_t n, int, int, int64_t first_ns) {
        std::lock_guard<std::mutex> lock(m);
        buffers.emplace_back(first_ns, n);
    };
    ASSERT_TRUE(mic.start(48000, 1, "", timed, err)) << err;
    const int64_t returned = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(corvanta_test::waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return buffers.size() >= 50;
    }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_LE(buffers.front().first, returned);  // captured before start returned
    // One after another, within what the delivery varies (20 ms blocks of the test's input).
    const int64_t span = buffers.back().first - buffers.front().first;
    int64_t frames = 0;
    for (size_t i = 0; i + 1 < buffers.size(); ++i) frames += static_cast<int64_t>(buffers[i].second);
    EXPECT_NEAR(static_cast<double>(span) / 1e6, static_cast<double>(frames) * 1000 / 48000, 40);
}
