// The mix on the audio server's real microphone (the peers' 440 Hz input),
// with its real-time thread filling the ring while the mix's own thread is
// held up: nothing the capture took in is lost. The server's own tone may
// skip a cycle on a busy machine; what the capture took in is kept beside
// the mix, and a break is the mix's only where the capture had none.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capturing_encoder.h"
#include "platform/capture_timeline.h"
#include "recording_test_support.h"
#include "service/recording/audio_mixer.h"
#include "service/recording/mic_capturer.h"
#include "support/audio_analysis.h"
#include "support/source_tap.h"
#include "support/test_env.h"

namespace {

using corvanta::service::AudioMixer;
using corvanta::service::MicCapturer;
using namespace std::chrono_literals;


TEST(AudioMixerOnTheServer, AMixHeldUpForASecondAndAHalfLosesNoCapturedSample) {
    CORVANTA_REQUIRE_AUDIO();
    recording_test::LogWatch::text();
    recording_test::LogWatch log;
    MicCapturer mic;
    std::string err;
    ASSERT_TRUE(mic.start(48000, 1, "corvanta_sine", err)) << err;
    std::mutex m;
    std::vector<int16_t> pcm;
    std::atomic<bool> stalled{false};
    AudioMixer::Config config;
    config.channels = 1;
    // The encoder's second call holds the mix's thread for a second and a
    // half, as a disk or a lock held that long would.
    AudioMixer mixer(config,
                     std::make_unique<recording_test::CapturingEncoder>(pcm, &m,
                                                                        [&](int call) {
                                                                            if (call != 2) return;
                                                                            std::this_thread::sleep_for(1500ms);
                                                                            stalled = true;
                                                                        }),
                     nullptr);
    auto tee = std::make_shared<corvanta_test::SourceTee>(mic.source(), 1);
    mixer.set_microphone(tee);
    const int64_t origin = platform::capture_timeline_detail::steady_now_ns();
    mixer.set_origin(origin);
    ASSERT_TRUE(corvanta_test::waitFor([&] { return stalled.load(); }, 10s)) << "the mix was never held";
    std::this_thread::sleep_for(2s);
    const int64_t end = platform::capture_timeline_detail::steady_now_ns();
    mixer.finish(end);
    mic.stop();

    std::lock_guard<std::mutex> lock(m);
    EXPECT_NEAR(static_cast<double>(pcm.size()),
                static_cast<double>(platform::capture_timeline_detail::frames_at(end - origin, 48000)), 1.0);
    const std::vector<double> left = corvanta_test::channelOf(pcm, 1, 0);
    // From the microphone's first block (it may start a little after the
    // origin) to the end: its tone without a gap or a jump.
    const corvanta_test::ToneContinuity tone = corvanta_test::toneContinuity(left, 440, 48000, 480);
    ASSERT_GT(tone.amplitude, 4000);
    EXPECT_LT(tone.first_tone, 48000u / 4) << "the microphone starts late";
    const std::vector<double> heard(left.begin() + static_cast<std::ptrdiff_t>(tone.first_tone), left.end());
    const corvanta_test::ToneContinuity whole = corvanta_test::toneContinuity(heard, 440, 48000, 480);

    // What the capture took in, from its first block with the tone: the mix
    // places it from its own first tone on, give or take its drift and the
    // part before the origin.
    const auto taken = tee->sound();
    ASSERT_EQ(taken.size(), 1u) << "the microphone's stream was reopened";
    const std::vector<double> in = corvanta_test::channelOf(taken.begin()->second, 1, 0);
    const corvanta_test::ToneContinuity got = corvanta_test::toneContinuity(in, 440, 48000, 480);
    const corvanta_test::ToneContinuity took = corvanta_test::toneContinuity(
        std::vector<double>(in.begin() + static_cast<std::ptrdiff_t>(got.first_tone), in.end()), 440, 48000, 480);
    const auto near = [](size_t a, size_t b, size_t within) {
        return static_cast<size_t>(std::llabs(static_cast<long long>(a) - static_cast<long long>(b))) <= within;
    };
    const size_t place = 48000 / 4;
    for (const auto& g : whole.gaps) {
        const bool theirs = std::any_of(took.gaps.begin(), took.gaps.end(), [&](const corvanta_test::ToneBreak& t) {
            return near(t.at, g.at, place) && near(t.length, g.length, 480);
        });
        if (theirs)
            std::printf("the capture took in a gap at %.2f s for %zu ms: not the mix's\n",
                        static_cast<double>(g.at) / 48000, g.length / 48);
        else
            ADD_FAILURE() << "gap at " << static_cast<double>(g.at) / 48000 << " s for " << g.length / 48 << " ms";
    }
    for (const auto& j : whole.jumps) {
        const bool theirs = std::any_of(took.jumps.begin(), took.jumps.end(),
                                        [&](const corvanta_test::ToneBreak& t) { return near(t.at, j.at, place); });
        if (theirs)
            std::printf("the capture took in a jump at %.2f s: not the mix's\n", static_cast<double>(j.at) / 48000);
        else
            ADD_FAILURE() << "jump at " << static_cast<double>(j.at) / 48000 << " s by " << j.jump << " rad";
    }
    EXPECT_FALSE(log.has("audio.capture.dropped")) << "the ring ran full";
    if (::testing::Test::HasFailure()) std::printf("%s\n", log.since().c_str());
}

}  // namespace
