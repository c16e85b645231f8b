#include "service/recording/mic_capturer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/pulse_audio.h"
#include "platform/pulse_input.h"
#include "platform/sound_source.h"
#include "support/audio_analysis.h"
#include "support/audio_modules.h"
#include "support/test_env.h"

namespace {

using corvanta::service::MicCapturer;
using namespace std::chrono_literals;

// Takes a microphone's samples as the mix does, on a thread of its own.
class Drain {
public:
    Drain(std::shared_ptr<platform::SoundSource> source, int channels)
        : source_(std::move(source)), channels_(static_cast<size_t>(channels)) {
        thread_ = std::thread([this] {
            std::vector<float> samples;
            platform::SoundSource::Delivery d;
            while (running_) {
                while (source_->pull(samples, d)) {
                    std::lock_guard<std::mutex> lock(m);
                    for (size_t i = 0; i < d.frames * channels_; ++i)
                        pcm.push_back(static_cast<int16_t>(samples[i] * 32767.0f));
                    deliveries.push_back(d);
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~Drain() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    size_t frames() {
        std::lock_guard<std::mutex> lock(m);
        return pcm.size() / channels_;
    }
    bool waitForFrames(size_t n) {
        return corvanta_test::waitFor([&] { return frames() >= n; });
    }

    std::mutex m;
    std::vector<int16_t> pcm;
    std::vector<platform::SoundSource::Delivery> deliveries;

private:
    std::shared_ptr<platform::SoundSource> source_;
    const size_t channels_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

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
        MicCapturer mic;
        std::string err;
        ASSERT_TRUE(mic.start(c.rate, c.channels, c.uid, err)) << err;
        Drain got(mic.source(), c.expect_channels);
        // Live when start returns: what the caller records next has the input in it.
        ASSERT_TRUE(got.waitForFrames(static_cast<size_t>(c.expect_rate) / 2));
        got.stop();
        mic.stop();
        std::lock_guard<std::mutex> lock(got.m);
        for (int ch = 0; ch < c.expect_channels; ++ch) {
            auto samples = corvanta_test::channelOf(got.pcm, c.expect_channels, ch);
            samples.erase(samples.begin(), samples.begin() + 200);  // the converter's start-up
            EXPECT_GT(corvanta_test::medianToneShare(samples, 440.0, c.expect_rate,
                                                     static_cast<size_t>(c.expect_rate) / 10),
                      0.8);
        }
    }
}

TEST(MicCapturer, StopEndsTheSamplesAndSecondStartIsRefused) {
    CORVANTA_REQUIRE_AUDIO();
    MicCapturer mic;
    std::string err;
    ASSERT_TRUE(mic.start(48000, 1, "", err)) << err;
    EXPECT_FALSE(mic.start(48000, 1, "", err));
    EXPECT_EQ(err, "Microphone capture is already running");
    const auto source = mic.source();
    Drain got(source, 1);
    ASSERT_TRUE(got.waitForFrames(4096));
    mic.stop();
    EXPECT_EQ(mic.source(), nullptr);
    std::this_thread::sleep_for(100ms);  // what had arrived is taken
    const size_t frames = got.frames();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(got.frames(), frames) << "samples after the stop";
    mic.stop();  // twice: nothing happens
    ASSERT_TRUE(mic.start(48000, 2, "", err)) << err;  // a new run after stop
}

TEST(MicCapturer, PermissionDenied) {
    platform::set_microphone_permission_for_testing(platform::MicrophonePermission::Denied);
    MicCapturer mic;
    std::string err;
    EXPECT_FALSE(mic.start(48000, 2, "", err));
    EXPECT_EQ(err, corvanta::service::mic_capturer_detail::kPermissionDenied);
    platform::set_microphone_permission_for_testing(std::nullopt);
}

TEST(MicCapturer, NoAudioServerIsLikeNoDevice) {
    corvanta_test::ScopedEnv noServer("PULSE_SERVER", "unix:/nonexistent/corvanta/native");
    EXPECT_TRUE(corvanta::service::list_mic_input_devices().empty());
    MicCapturer mic;
    std::string err;
    EXPECT_FALSE(mic.start(48000, 2, "", err));
    EXPECT_EQ(err, corvanta::service::mic_capturer_detail::kNoUsableInput);
}

// A card runs on its own short period whoever records it. A null sink that
// no one records at a short latency renders in blocks of up to two seconds,
// so a source remapped from its monitor would hand over its first samples
// a second or more after it was opened, as no microphone does: this reader
// keeps the feed at a card's period.
class FeedAtACardsPeriod {
public:
    explicit FeedAtACardsPeriod(const std::string& monitor) {
        std::string err;
        client_ = platform::PulseClient::connect("FeedKeeper", err);
        if (!client_) return;
        platform::PulseRecordStream::Options options;
        options.fragment_frames = 480;
        stream_ = platform::PulseRecordStream::open(*client_, monitor, 48000, 1, options,
                                                    [](const float*, size_t, int64_t) {}, err);
    }
    ~FeedAtACardsPeriod() {
        if (stream_) stream_->close();
        stream_.reset();
    }
    bool ok() const { return stream_ != nullptr; }

private:
    std::unique_ptr<platform::PulseClient> client_;
    std::unique_ptr<platform::PulseRecordStream> stream_;
};

}  // namespace

// A microphone records its own source only: when the source goes away (a
// USB headset unplugged; the default input then an output's monitor) it is
// missing, and nothing comes, neither from it nor from what the server
// would have moved the stream to; plugged back under the same name, it is
// recorded again at once.
TEST(MicCapturer, StaysOnItsSourceAndComesBackWithIt) {
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    const std::string source = "corvanta_test_gone_" + std::to_string(::getpid());
    const std::string remap = "module-remap-source source_name=" + source + " master=" + source + "_feed.monitor";
    ASSERT_TRUE(modules.load("module-null-sink sink_name=" + source + "_feed rate=48000 channels=1"));
    ASSERT_TRUE(modules.load("module-sine sink=" + source + "_feed frequency=660"));
    FeedAtACardsPeriod card(source + "_feed.monitor");
    ASSERT_TRUE(card.ok());
    ASSERT_TRUE(modules.load(remap));
    corvanta_test::DefaultSource monitor("corvanta_null.monitor", dir);
    MicCapturer mic;
    std::string err;
    ASSERT_TRUE(mic.start(48000, 1, source, err)) << err;
    Drain got(mic.source(), 1);
    ASSERT_TRUE(got.waitForFrames(4800));
    EXPECT_FALSE(mic.source()->missing());

    modules.unloadNewest();  // the microphone goes
    ASSERT_TRUE(corvanta_test::waitFor([&] { return mic.source()->missing(); }, 10s)) << "it is missed";
    std::this_thread::sleep_for(100ms);
    const size_t frames = got.frames();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(got.frames(), frames) << "samples came while the source was gone";

    ASSERT_TRUE(modules.load(remap));  // and comes back
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(corvanta_test::waitFor([&] { return got.frames() >= frames + 4800; }, 10s)) << "it never came back";
    EXPECT_LT(std::chrono::steady_clock::now() - back, 1500ms) << "it came back late";
    ASSERT_TRUE(got.waitForFrames(frames + 4800 + 24000));
    EXPECT_FALSE(mic.source()->missing());
    got.stop();
    std::lock_guard<std::mutex> lock(got.m);
    // (A stream pipewire-pulse opens afresh gives half a cycle of silence first.)
    const std::vector<double> after = corvanta_test::channelOf(
        std::vector<int16_t>(got.pcm.begin() + static_cast<std::ptrdiff_t>(frames + 4800), got.pcm.end()), 1, 0);
    EXPECT_GT(corvanta_test::medianToneShare(after, 660, 48000, 4800), 0.8) << "the microphone's own sound";
    // Its stream after the return is a new one.
    EXPECT_NE(got.deliveries.front().stream, got.deliveries.back().stream);
}

// Start waits for the input's first samples (up to three seconds), and each
// delivery says when its last sample was captured: one after the one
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
        ASSERT_TRUE(mic.start(48000, 1, source, err)) << err;
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_GE(took, 2800ms) << "start did not wait for an input that has given nothing";
        EXPECT_LT(took, 6s);
    }

    MicCapturer mic;
    std::string err;
    ASSERT_TRUE(mic.start(48000, 1, "", err)) << err;
    const int64_t returned = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
    Drain got(mic.source(), 1);
    ASSERT_TRUE(corvanta_test::waitFor([&] {
        std::lock_guard<std::mutex> lock(got.m);
        return got.deliveries.size() >= 50;
    }));
    std::lock_guard<std::mutex> lock(got.m);
    const auto& first = got.deliveries.front();
    EXPECT_LE(first.stamp.end_ns - static_cast<int64_t>(first.frames) * 1000000000 / 48000, returned)
        << "captured before start returned";
    // One after another, within what the delivery varies (20 ms blocks of the test's input).
    const int64_t span = got.deliveries.back().stamp.end_ns - first.stamp.end_ns;
    int64_t frames = 0;
    for (size_t i = 1; i < got.deliveries.size(); ++i) frames += static_cast<int64_t>(got.deliveries[i].frames);
    EXPECT_NEAR(static_cast<double>(span) / 1e6, static_cast<double>(frames) * 1000 / 48000, 40);
}
