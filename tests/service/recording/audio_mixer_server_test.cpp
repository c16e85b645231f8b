// The mix on the audio server's real microphone (the peers' 440 Hz input),
// with its real-time thread filling the ring while the mix's own thread is
// held up: nothing the capture took in is lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_timeline.h"
#include "recording_test_support.h"
#include "service/recording/audio_mixer.h"
#include "service/recording/mic_capturer.h"
#include "support/audio_analysis.h"
#include "support/test_env.h"

namespace {

using corvanta::service::AudioMixer;
using corvanta::service::MicCapturer;
using namespace std::chrono_literals;

// Keeps what it is given; its second call holds the mix's thread for a
// second and a half, as a disk or a lock held that long would.
class StallingEncoder final : public app::encode::IAudioEncoder {
public:
    StallingEncoder(std::vector<int16_t>& pcm, std::mutex& m, std::atomic<bool>& stalled)
        : pcm_(pcm), m_(m), stalled_(stalled) {}
    bool initialize(const Config&, std::string&) override { return true; }
    bool encode_pcm(const uint8_t* data, size_t bytes, int64_t, std::string&) override {
        if (++calls_ == 2) {
            std::this_thread::sleep_for(1500ms);
            stalled_ = true;
        }
        const auto* s = reinterpret_cast<const int16_t*>(data);
        std::lock_guard<std::mutex> lock(m_);
        pcm_.insert(pcm_.end(), s, s + bytes / sizeof(int16_t));
        return true;
    }
    bool poll_packets(std::vector<app::encode::EncodedPacket>&, std::string&) override { return true; }
    bool drain_packets(std::vector<app::encode::EncodedPacket>&, std::string&) override { return true; }
    const std::vector<uint8_t>& extradata() const override { return extradata_; }
    int32_t priming_samples() const override { return 0; }
    void shutdown() override {}

private:
    std::vector<int16_t>& pcm_;
    std::mutex& m_;
    std::atomic<bool>& stalled_;
    int calls_ = 0;
    std::vector<uint8_t> extradata_;
};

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
    AudioMixer mixer(config, std::make_unique<StallingEncoder>(pcm, m, stalled), nullptr);
    mixer.set_microphone(mic.source());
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
    for (const auto& g : whole.gaps)
        ADD_FAILURE() << "gap at " << static_cast<double>(g.at) / 48000 << " s for " << g.length / 48 << " ms";
    for (const auto& j : whole.jumps)
        ADD_FAILURE() << "jump at " << static_cast<double>(j.at) / 48000 << " s by " << j.jump << " rad";
    EXPECT_FALSE(log.has("audio.capture.dropped")) << "the ring ran full";
}

}  // namespace
