#include "platform/pulse_input.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/realtime_probe.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

TEST(PulseInput, DevicesAreInputsNotMonitors) {
    CORVANTA_REQUIRE_AUDIO();
    auto devices = platform::list_audio_input_devices();
    bool sine = false;
    for (const auto& d : devices) {
        EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;
        if (d.id == "corvanta_sine") {
            sine = true;
            EXPECT_EQ(d.description, "Corvanta-Sine-Microphone");
            EXPECT_TRUE(d.is_default);
            EXPECT_EQ(d.sample_rate, 48000);
            EXPECT_GE(d.channels, 1);
        }
    }
    EXPECT_TRUE(sine);
    EXPECT_TRUE(platform::find_audio_input_device("corvanta_sine").has_value());
    EXPECT_FALSE(platform::find_audio_input_device("corvanta_null.monitor").has_value());
    EXPECT_FALSE(platform::find_audio_input_device("").has_value());
}

TEST(PulseInput, SelectDeviceAcceptsOnlyInputsByName) {
    CORVANTA_REQUIRE_AUDIO();
    struct Case {
        const char* id;
        bool known;
    } cases[] = {
        {"corvanta_sine", true},
        {"", true},                        // the default input
        {"corvanta_null.monitor", false},  // an output's monitor is no microphone
        {"1", false},                      // a server index is not a device id
        {"@DEFAULT_SOURCE@", false},
        {"unplugged-mic", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        platform::AudioInputEngine engine;
        EXPECT_EQ(engine.selectDevice(c.id), c.known);
        // Unknown devices leave the default input, whose format is the sine's.
        const platform::AudioInputFormat format = engine.inputFormat();
        EXPECT_EQ(format.sample_rate, 48000);
        EXPECT_EQ(format.channels, 1);
    }
}

TEST(PulseInput, EngineDeliversWholeBuffersInTheInputFormatOnItsThread) {
    CORVANTA_REQUIRE_AUDIO();
    platform::AudioInputEngine engine;
    engine.selectDevice("corvanta_sine");
    platform::AudioInputFormat format = engine.inputFormat();
    ASSERT_EQ(format.sample_rate, 48000);
    // The tap runs at normal priority even where the capture's thread runs
    // in real time: what it does may wait for ordinary threads.
    const bool may_realtime = corvanta_test::realtimeAllowed();
    const int expected_policy = SCHED_OTHER;
    std::mutex m;
    std::vector<size_t> sizes;
    bool other_thread = true;
    bool scheduled = true;
    const auto caller = std::this_thread::get_id();
    engine.installTap(4096, [&](const float*, size_t frames, const platform::AudioInputFormat& f, int64_t) {
        std::lock_guard<std::mutex> lock(m);
        sizes.push_back(frames);
        other_thread = other_thread && std::this_thread::get_id() != caller && f.sample_rate == 48000;
        scheduled = scheduled && corvanta_test::schedulingPolicy() == expected_policy;
    });
    std::string err;
    ASSERT_TRUE(engine.start(err)) << err;
    ASSERT_TRUE(corvanta_test::waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return sizes.size() >= 3;
    }));
    engine.removeTap();
    size_t count;
    {
        std::lock_guard<std::mutex> lock(m);
        count = sizes.size();
        for (size_t s : sizes) EXPECT_EQ(s, 4096u);
        EXPECT_TRUE(other_thread);
        EXPECT_TRUE(scheduled) << "expected normal scheduling"
                               << (may_realtime ? " (the capture's thread may run in real time)" : "");
    }
    std::this_thread::sleep_for(150ms);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(sizes.size(), count) << "no tap call after removeTap";
    }
    engine.stop();
}

TEST(PulseInput, NoServerMeansNoDevicesAndNoFormat) {
    corvanta_test::ScopedEnv noServer("PULSE_SERVER", "unix:/nonexistent/corvanta/native");
    EXPECT_TRUE(platform::list_audio_input_devices().empty());
    platform::AudioInputEngine engine;
    EXPECT_EQ(engine.inputFormat().sample_rate, 0);
    std::string err;
    EXPECT_FALSE(engine.start(err));
    EXPECT_FALSE(err.empty());
}

}  // namespace
