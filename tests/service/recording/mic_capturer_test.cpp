#include "service/recording/mic_capturer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/pulse_input.h"
#include "support/audio_analysis.h"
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
