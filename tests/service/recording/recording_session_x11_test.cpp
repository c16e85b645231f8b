// A real recording: the animated test window on the test display, a tone
// played into the null sink as system audio, the sine source as the
// microphone, and keys typed through XTEST, with a pause in the middle.

#include "service/recording/recording_session.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "recording_test_support.h"
#include "support/audio_analysis.h"
#include "support/child_process.h"
#include "support/synthetic_media.h"
#include "support/test_env.h"
#include "support/x11_inject.h"

namespace {

using corvanta::service::RecordingSession;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kToneHz = 1000.0;  // system audio; the microphone's sine is 440 Hz

// A 48 kHz stereo WAV file with a tone.
void writeToneWav(const fs::path& path, double seconds) {
    const uint32_t rate = 48000, channels = 2, frames = static_cast<uint32_t>(seconds * rate);
    const uint32_t data_bytes = frames * channels * 2;
    std::string out;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
    out += "RIFF";
    u32(36 + data_bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<uint16_t>(channels));
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<uint16_t>(channels * 2));
    u16(16);
    out += "data";
    u32(data_bytes);
    for (int16_t s : corvanta_test::tonePcm16(frames, static_cast<int>(channels), kToneHz, static_cast<int>(rate)))
        u16(static_cast<uint16_t>(s));
    corvanta_test::writeFile(path, out);
}

TEST(RecordingSessionOnX, WindowAudioMicrophoneAndKeysWithAPause) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    recording_test::LogWatch log;
    corvanta_test::TempDir dir;
    corvanta_test::X11Injector inject;
    ASSERT_TRUE(inject.ok());
    corvanta_test::TestWindow window({"--fps", "60", "--width", "320", "--height", "240"});
    ASSERT_TRUE(window.ready());

    writeToneWav(dir / "tone.wav", 8.0);
    corvanta_test::ChildProcess player({"/usr/bin/paplay", "--latency-msec=20", (dir / "tone.wav").string()});
    ASSERT_TRUE(player.started());

    const std::string mp4 = (dir / "session.mp4").string();
    RecordingSession session;
    RecordingSession::MicSettings mic;
    mic.enabled = true;
    session.set_mic_settings(mic);
    std::string err;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.start(mp4, app::video::CaptureKind::Window, window.windowId(), err)) << err;
    EXPECT_TRUE(log.has("mac-record: mic mixing enabled"));
    ASSERT_TRUE(corvanta_test::waitFor([&] { return session.video_samples_written() > 0; })) << "no frame reached the MP4";

    inject.tap(XK_a);
    inject.sync();
    std::this_thread::sleep_for(1s);

    session.pause();
    const auto paused_at = std::chrono::steady_clock::now();
    inject.tap(XK_b);  // typed into another program
    inject.sync();
    std::this_thread::sleep_for(700ms);
    session.resume();
    const auto pause_span = std::chrono::steady_clock::now() - paused_at;

    inject.tap(XK_c);
    inject.sync();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(session.stop(err)) << err;
    const auto wall = std::chrono::steady_clock::now() - t0;

    // The MP4: H.264 at the window's size and AAC, the same length, without the pause.
    const auto info = recording_test::readMp4(mp4);
    ASSERT_TRUE(info.opened);
    const auto* video = info.of(AVMEDIA_TYPE_VIDEO);
    const auto* audio = info.of(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(video->codec, AV_CODEC_ID_H264);
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 240);
    EXPECT_EQ(audio->codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(audio->sample_rate, 48000);
    EXPECT_EQ(audio->channels, 2);
    const double video_s = video->seconds();
    const double audio_s = audio->seconds();
    const double recorded_s = std::chrono::duration<double>(wall - pause_span).count();
    EXPECT_GT(video_s, 1.5);
    EXPECT_LT(video_s, recorded_s + 0.1) << "the pause is in the file";
    EXPECT_NEAR(audio_s, video_s, 0.1) << "audio and video drifted apart";

    // System audio and the microphone are both in the track.
    int channels = 0;
    const auto pcm = recording_test::decodeAudio(mp4, channels);
    ASSERT_EQ(channels, 2);
    const auto left = corvanta_test::channelOf(pcm, 2, 0);
    ASSERT_GT(left.size(), 48000u);
    // Both tones, through most of the track (judged per 0.1 s block).
    const std::vector<double> after_start(left.begin() + 12000, left.end());
    EXPECT_GT(corvanta_test::medianToneShare(after_start, kToneHz, 48000, 4800), 0.05);
    EXPECT_GT(corvanta_test::medianToneShare(after_start, 440.0, 48000, 4800), 0.05);

    // The keys typed while recording, none typed during the pause.
    std::vector<std::string> keys;
    int pauses = 0, resumes = 0;
    for (const auto& row : recording_test::readCsv((dir / "session_input.csv").string())) {
        if (row.type == "KEYBOARD") keys.push_back(row.args);
        pauses += row.type == "VIDEO_PAUSE";
        resumes += row.type == "VIDEO_RESUME";
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"[0,true]", "[0,false]", "[8,true]", "[8,false]"}));
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(resumes, 1);

    // The sidecar's breakdown adds up to what the MP4 holds.
    const auto meta = nlohmann::json::parse(corvanta_test::readFile(dir / "session_meta.json"));
    EXPECT_EQ(meta["platform"], "linux");
    const auto& metrics = meta["media_metrics"];
    const auto& fps = meta["fps_breakdown"];
    EXPECT_EQ(metrics["frame_count_muxed"].get<uint64_t>(), video->pts.size());
    EXPECT_EQ(metrics["width"], 320);
    EXPECT_EQ(metrics["fps_target"], 60);
    const double seconds = metrics["duration_seconds"].get<double>();
    EXPECT_NEAR(seconds, video_s, 0.1);
    const double frames = static_cast<double>(video->pts.size());
    EXPECT_NEAR(fps["muxed_avg"].get<double>() * seconds, frames, 0.5);
    EXPECT_NEAR((fps["real_avg"].get<double>() + fps["cfr_avg"].get<double>()) * seconds, frames, 0.5);
    EXPECT_NEAR(fps["cfr_ratio"].get<double>(), fps["cfr_avg"].get<double>() / fps["muxed_avg"].get<double>(), 1e-9);
    EXPECT_TRUE(log.has("mac-record: wrote " + (dir / "session_meta.json").string()));
}

}  // namespace

// The sidecar counts as screen frames only the ones with new pictures: a
// frozen window is a dead capture of repeats, a moving one is not.
TEST(RecordingSessionOnX, FrozenWindowShowsAsRepeatedFramesAndADeadCapture) {
    CORVANTA_REQUIRE_DISPLAY();
    struct Case {
        const char* label;
        std::vector<std::string> window;
        bool dead;
    } cases[] = {
        {"frozen", {"--width", "320", "--height", "240"}, true},
        {"moving", {"--width", "320", "--height", "240", "--fps", "120"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        corvanta_test::TempDir dir;
        corvanta_test::TestWindow window(c.window);
        ASSERT_TRUE(window.ready());
        const std::string mp4 = (dir / "game.mp4").string();
        RecordingSession session;
        std::string err;
        ASSERT_TRUE(session.start(mp4, app::video::CaptureKind::Window, window.windowId(), err)) << err;
        ASSERT_TRUE(corvanta_test::waitFor([&] { return session.video_samples_written() > 0; }));
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(session.stop(err)) << err;

        const auto meta = nlohmann::json::parse(corvanta_test::readFile(dir / "game_meta.json"));
        const auto& fps = meta["fps_breakdown"];
        const double seconds = meta["media_metrics"]["duration_seconds"].get<double>();
        const double frames = meta["media_metrics"]["frame_count_muxed"].get<double>();
        EXPECT_GT(frames, 60);
        EXPECT_EQ(fps["dead_capture_detected"], c.dead) << fps.dump();
        if (c.dead) {
            EXPECT_LE(fps["real_avg"].get<double>() * seconds, 2.5) << fps.dump();  // the first picture
        }
    }
}
