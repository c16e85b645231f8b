// The microphone through whole recordings, on inputs of several formats and
// delivery habits added to the test's audio server, while busy threads keep
// every core loaded: decoded from the MP4, the input's tone runs from the
// file's start to its end without a gap or a jump.

#include "service/recording/recording_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording_test_support.h"
#include "service/recording/mic_capturer.h"
#include "support/audio_analysis.h"
#include "support/audio_modules.h"
#include "support/child_process.h"
#include "support/cpu_load.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using corvanta::service::RecordingSession;
using namespace std::chrono_literals;

TEST(RecordingSessionMicrophone, ToneRunsWholeOnEveryInputUnderLoad) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    // Other tests play 1000 Hz into the output and use the 440 Hz input; the
    // fit per block hears only its own frequency.
    const std::string tag = std::to_string(::getpid());
    struct Case {
        const char* label;
        std::string uid;  // empty: the default input
        double hz;
        int32_t rate, channels;  // as the device list should tell them
        std::vector<std::string> modules;
        bool pulseaudio_only = false;  // pipewire-pulse has no module-sine-source
    } cases[] = {
        {"the default input: s16 48 kHz mono, every 20 ms", "", 440, 48000, 1, {}},
        {"float32 44.1 kHz mono, two seconds at a time (PulseAudio's sine source)",
         "corvanta_test_f32_" + tag, 660, 44100, 1,
         {"module-sine-source source_name=corvanta_test_f32_" + tag + " rate=44100 frequency=660"}, true},
        {"s16 32 kHz stereo", "corvanta_test_s16_" + tag, 660, 32000, 2,
         {"module-null-sink sink_name=corvanta_test_feed_" + tag + " format=s16le rate=32000 channels=2",
          "module-sine sink=corvanta_test_feed_" + tag + " frequency=660",
          "module-remap-source source_name=corvanta_test_s16_" + tag + " master=corvanta_test_feed_" + tag +
              ".monitor"}},
    };
    corvanta_test::TestWindow window({"--width", "320", "--height", "240", "--fps", "30"});
    ASSERT_TRUE(window.ready());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.pulseaudio_only && corvanta_test::onPipeWire()) continue;
        corvanta_test::TempDir dir;
        corvanta_test::AudioModules modules(dir);
        for (const auto& m : c.modules) ASSERT_TRUE(modules.load(m)) << m;
        bool listed = c.uid.empty();
        for (const auto& d : corvanta::service::list_mic_input_devices()) {
            if (d.uid != c.uid) continue;
            listed = true;
            // pipewire-pulse shows every node at its graph's rate, whatever it was made with.
            EXPECT_EQ(d.nominal_sample_rate, corvanta_test::onPipeWire() ? 48000 : c.rate);
            EXPECT_EQ(d.input_channels, c.channels);
        }
        ASSERT_TRUE(listed) << "the device list does not offer " << c.uid;

        const std::string mp4 = (dir / "mic.mp4").string();
        {
            corvanta_test::CpuLoad load;
            RecordingSession session;
            RecordingSession::MicSettings mic;
            mic.enabled = true;
            mic.device_uid = c.uid;
            session.set_mic_settings(mic);
            std::string err;
            ASSERT_TRUE(session.start(mp4, app::video::CaptureKind::Window, window.windowId(), err)) << err;
            std::this_thread::sleep_for(6s);
            ASSERT_TRUE(session.stop(err)) << err;
        }

        int channels = 0;
        const std::vector<int16_t> pcm = recording_test::decodeAudio(mp4, channels);
        ASSERT_GE(channels, 1);
        const std::vector<double> left = corvanta_test::channelOf(pcm, channels, 0);
        ASSERT_GT(left.size(), 48000u * 5);
        constexpr size_t kFrame = 1024;
        constexpr size_t kBlock = 480;  // 10 ms
        // The last frame is the encoder's flush: whatever of it lies past the
        // end of the captured sound is silence it pads the frame out with.
        const std::vector<double> track(left.begin(), left.end() - kFrame);
        const corvanta_test::ToneContinuity tone = corvanta_test::toneContinuity(track, c.hz, 48000, kBlock);
        EXPECT_GT(tone.amplitude, 4000);
        // A source pipewire-pulse opens afresh gives half its 1024-frame
        // cycle of silence first, more often than not (so read with parec
        // too): there the input's own start may take a second block.
        const size_t starts_within = corvanta_test::onPipeWire() ? 2 * kBlock : kBlock;
        EXPECT_LT(tone.first_tone, starts_within) << "the file's start has no microphone";
        for (const auto& g : tone.gaps)
            ADD_FAILURE() << "gap at " << static_cast<double>(g.at) / 48000 << " s for "
                          << static_cast<double>(g.length) / 48 << " ms";
        for (const auto& j : tone.jumps)
            ADD_FAILURE() << "jump at " << static_cast<double>(j.at) / 48000 << " s by " << j.jump << " rad";
    }
}

}  // namespace
