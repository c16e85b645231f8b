// The microphone through whole recordings, on inputs of several formats and
// delivery habits added to the test's audio server, while busy threads keep
// every core loaded: decoded from the MP4, the input's tone runs from the
// file's start to its end with no more gaps or jumps than a plain reader of
// the same input heard meanwhile.

#include "service/recording/recording_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording_test_support.h"
#include "service/recording/av_recording.h"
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
    recording_test::LogWatch::text();  // the logger in a directory of its own before anything logs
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
    constexpr size_t kBlock = 480;  // 10 ms
    const auto trimmed = [](std::string text) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        return text;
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
        const recording_test::LogWatch log;
        // A plain reader of the same input beside the recording, under the same
        // load: where the server itself could not keep the input going (an
        // unprivileged PipeWire misses its cycles on a loaded machine), every
        // reader hears the break, and the recording may have as many.
        const std::string source =
            c.uid.empty() ? trimmed(corvanta_test::run_program("pactl", {"get-default-source"}, dir).out) : c.uid;
        ASSERT_FALSE(source.empty()) << "no default input";
        corvanta_test::ToneContinuity reference_tone;
        {
            recording_test::PlainReader reference(source);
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
            reference.stop();
            reference_tone = corvanta_test::toneContinuity(reference.between(0, INT64_MAX), c.hz, 48000, kBlock);
        }

        int channels = 0;
        const std::vector<int16_t> pcm = recording_test::decodeAudio(mp4, channels);
        ASSERT_GE(channels, 1);
        const std::vector<double> left = corvanta_test::channelOf(pcm, channels, 0);
        ASSERT_GT(left.size(), 48000u * 5);
        constexpr size_t kFrame = 1024;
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
        const size_t breaks = tone.gaps.size() + tone.jumps.size();
        const size_t reference_breaks = reference_tone.gaps.size() + reference_tone.jumps.size();
        for (const auto& g : reference_tone.gaps)
            std::printf("the plain reader's gap at %.2f s (of its own) for %.0f ms\n", static_cast<double>(g.at) / 48000,
                        static_cast<double>(g.length) / 48);
        EXPECT_LE(breaks, reference_breaks) << "the recording breaks where the input did not";
        for (const auto& g : tone.gaps)
            std::printf("gap at %.2f s for %.0f ms\n", static_cast<double>(g.at) / 48000,
                        static_cast<double>(g.length) / 48);
        for (const auto& j : tone.jumps)
            std::printf("jump at %.2f s by %.2f rad\n", static_cast<double>(j.at) / 48000, j.jump);
        if (breaks > reference_breaks) {
            // What the recorder said of the microphone: its moves, its stream's comings and goings.
            std::istringstream lines(log.since());
            for (std::string line; std::getline(lines, line);)
                if (line.find("microphone (stream") != std::string::npos || line.find("mac-mic:") != std::string::npos ||
                    line.find("audio.capture") != std::string::npos)
                    std::printf("log: %s\n", line.c_str());
        }
    }
}

}  // namespace
