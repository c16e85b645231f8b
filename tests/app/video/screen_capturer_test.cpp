#include "app/video/screen_capturer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/pixel_buffer.h"
#include "platform/x11_windows.h"
#include "support/audio_analysis.h"
#include "support/audio_modules.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/source_tap.h"
#include "support/test_env.h"

namespace {

using corvanta_test::ScopedEnv;

using app::video::CaptureKind;
using app::video::ScreenCapturer;
using app::video::VideoCapturerConfig;
using app::video::VideoFrameMeta;
using corvanta_test::TestWindow;
using namespace std::chrono_literals;

struct Frame {
    VideoFrameMeta meta;
    int block_blue;  // blue of the test window's top-left block (its frame counter)
    int mid_r, mid_g, mid_b;
};

// Collects what a capturer delivers; copies the pixels it looks at because
// the buffer is only valid during the call.
struct Sink {
    std::mutex m;
    std::vector<Frame> frames;

    app::video::FrameCallback frameCallback() {
        return [this](const app::encode::gpu::GpuFrameHandle& h, const VideoFrameMeta& meta) {
            auto* buf = static_cast<platform::PixelBuffer*>(h.native_texture);
            Frame f{meta, -1, -1, -1, -1};
            if (buf) {
                const uint8_t* base = buf->baseAddress();
                f.block_blue = base[2 * buf->bytesPerRow() + 2 * 4];
                const uint8_t* mid = base + static_cast<size_t>(buf->height() / 2) * buf->bytesPerRow() +
                                     static_cast<size_t>(buf->width() / 2) * 4;
                f.mid_b = mid[0];
                f.mid_g = mid[1];
                f.mid_r = mid[2];
            }
            std::lock_guard<std::mutex> lock(m);
            frames.push_back(f);
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return frames.size();
    }
    bool waitForFrames(size_t n) {
        return corvanta_test::waitFor([&] { return count() >= n; });
    }
};

VideoCapturerConfig windowConfig(unsigned long id, int fps = 30) {
    VideoCapturerConfig c;
    c.kind = CaptureKind::Window;
    c.target_id = id;
    c.fps = fps;
    c.show_cursor = false;
    return c;
}

TEST(ScreenCapturer, ErrorTexts) {
    std::string err;
    {
        ScreenCapturer cap;
        EXPECT_FALSE(cap.start(nullptr, err));
        EXPECT_EQ(err, "ScreenCapturer::start before initialize");
        cap.stop();
        cap.stop();  // twice, never started: nothing happens
    }
    {
        ScreenCapturer cap;
        VideoCapturerConfig c;
        c.fps = 90001;
        EXPECT_FALSE(cap.initialize(c, err));
        EXPECT_EQ(err, "ScreenCapturer: fps 90001 is above 90000 (the timestamp step would be 0)");
    }
    {
        ScopedEnv no_display("DISPLAY", ":54321");
        ScreenCapturer cap;
        EXPECT_FALSE(cap.initialize(VideoCapturerConfig{}, err));
        EXPECT_EQ(err, "X display: nothing to capture (set DISPLAY to the X display of your desktop session, and let "
                       "this user connect to it: its XAUTHORITY cookie, or xhost +SI:localuser:$USER) [cannot open X "
                       "display \":54321\"]");
    }
}

TEST(ScreenCapturer, UnknownWindowAndUnknownDisplay) {
    CORVANTA_REQUIRE_DISPLAY();
    std::string err;
    ScreenCapturer cap;
    EXPECT_FALSE(cap.initialize(windowConfig(123456789), err));
    EXPECT_EQ(err, "X display: window id 123456789 not found or not on screen");

    // An unknown display id falls back to the first display.
    std::vector<platform::X11Screen> screens;
    ASSERT_TRUE(platform::x11_list_screens(screens, err)) << err;
    VideoCapturerConfig c;
    c.kind = CaptureKind::Display;
    c.target_id = 987654321;
    c.fps = 30;
    ASSERT_TRUE(cap.initialize(c, err)) << err;
    Sink sink;
    ASSERT_TRUE(cap.start(sink.frameCallback(), err)) << err;
    ASSERT_TRUE(sink.waitForFrames(2));
    cap.stop();
    EXPECT_EQ(sink.frames[0].meta.width, screens[0].width & ~1);
    EXPECT_EQ(sink.frames[0].meta.height, screens[0].height & ~1);
}

TEST(ScreenCapturer, OddSizesAreRoundedDownToEven) {
    CORVANTA_REQUIRE_DISPLAY();
    struct Case {
        int win_w, win_h, cfg_w, cfg_h, out_w, out_h;
    } cases[] = {{321, 241, 0, 0, 320, 240}, {320, 240, 1279, 721, 1278, 720}, {320, 240, -5, 101, 320, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.win_w) + "x" + std::to_string(c.win_h) + " cfg " + std::to_string(c.cfg_w) +
                     "x" + std::to_string(c.cfg_h));
        TestWindow win({"--width", std::to_string(c.win_w), "--height", std::to_string(c.win_h)});
        ASSERT_TRUE(win.ready());
        ScreenCapturer cap;
        VideoCapturerConfig cfg = windowConfig(win.windowId(), 60);
        cfg.width = c.cfg_w;
        cfg.height = c.cfg_h;
        std::string err;
        ASSERT_TRUE(cap.initialize(cfg, err)) << err;
        Sink sink;
        ASSERT_TRUE(cap.start(sink.frameCallback(), err)) << err;
        ASSERT_TRUE(sink.waitForFrames(1));
        cap.stop();
        EXPECT_EQ(sink.frames[0].meta.width, c.out_w);
        EXPECT_EQ(sink.frames[0].meta.height, c.out_h);
    }
}

TEST(ScreenCapturer, CapturesTheChangingFramesOfAWindowOnTheGrid) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow win({"--fps", "60", "--width", "320", "--height", "240", "--color", "204000"});
    ASSERT_TRUE(win.ready());
    ScreenCapturer cap;
    std::string err;
    ASSERT_TRUE(cap.initialize(windowConfig(win.windowId(), 30), err)) << err;
    Sink sink;
    ASSERT_TRUE(cap.start(sink.frameCallback(), err)) << err;
    ASSERT_TRUE(sink.waitForFrames(12));
    cap.stop();
    size_t after_stop = sink.count();

    std::set<int> counters;
    for (size_t i = 0; i < sink.frames.size(); ++i) {
        const Frame& f = sink.frames[i];
        EXPECT_EQ(f.meta.width, 320);
        EXPECT_EQ(f.meta.height, 240);
        EXPECT_EQ(f.meta.frame_index, i);
        EXPECT_EQ(f.meta.pts % 3000, 0);
        if (i > 0) {
            EXPECT_GT(f.meta.pts, sink.frames[i - 1].meta.pts);
        }
        counters.insert(f.block_blue);
    }
    EXPECT_GE(counters.size(), 3u) << "the window animates, so frames must differ";
    uint64_t received = 0, emitted = 0, active = 0;
    cap.frame_stats(received, emitted, active);
    EXPECT_EQ(received + emitted + active, 0u);  // released by stop
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink.count(), after_stop) << "no frame after stop";
}

TEST(ScreenCapturer, CoveredWindowIsCapturedAsItself) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow below({"--color", "FF0000", "--x", "30", "--y", "30", "--width", "240", "--height", "160"});
    ASSERT_TRUE(below.ready());
    TestWindow above({"--color", "0000FF", "--x", "0", "--y", "0", "--width", "400", "--height", "300"});
    ASSERT_TRUE(above.ready());
    ScreenCapturer cap;
    std::string err;
    ASSERT_TRUE(cap.initialize(windowConfig(below.windowId()), err)) << err;
    Sink sink;
    ASSERT_TRUE(cap.start(sink.frameCallback(), err)) << err;
    ASSERT_TRUE(sink.waitForFrames(2));
    cap.stop();
    EXPECT_EQ(sink.frames.back().mid_r, 255);
    EXPECT_EQ(sink.frames.back().mid_b, 0);
}

TEST(ScreenCapturer, WindowClosingMidCaptureKeepsPacingUntilStop) {
    CORVANTA_REQUIRE_DISPLAY();
    auto win = std::make_unique<TestWindow>(std::vector<std::string>{"--fps", "30", "--width", "160", "--height", "120"});
    ASSERT_TRUE(win->ready());
    ScreenCapturer cap;
    std::string err;
    ASSERT_TRUE(cap.initialize(windowConfig(win->windowId(), 60), err)) << err;
    std::mutex m;
    std::vector<std::string> stops;  // what the owner is told
    cap.set_stop_callback([&](const std::string& why) {
        std::lock_guard<std::mutex> lock(m);
        stops.push_back(why);
    });
    Sink sink;
    ASSERT_TRUE(cap.start(sink.frameCallback(), err)) << err;
    ASSERT_TRUE(sink.waitForFrames(3));
    const unsigned long id = win->windowId();
    win->close();
    uint64_t received_at_close = 0, emitted = 0, active = 0;
    // The stream notices and stops grabbing, and the owner hears it once.
    ASSERT_TRUE(corvanta_test::waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return !stops.empty();
    }));
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(stops, std::vector<std::string>{"window " + std::to_string(id) + " closed"});
    }
    cap.frame_stats(received_at_close, emitted, active);
    size_t seen = sink.count();
    // The last frame keeps coming on the grid; no new screen frames arrive.
    ASSERT_TRUE(sink.waitForFrames(seen + 5));
    uint64_t received = 0;
    cap.frame_stats(received, emitted, active);
    EXPECT_EQ(received, received_at_close);
    cap.stop();
}

TEST(ScreenCapturer, SecondStartIsRefusedAndStopEndsTheRun) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow win({"--width", "128", "--height", "96"});
    ASSERT_TRUE(win.ready());
    ScreenCapturer cap;
    std::string err;
    ASSERT_TRUE(cap.initialize(windowConfig(win.windowId(), 60), err)) << err;
    Sink sink;
    ASSERT_TRUE(cap.start(sink.frameCallback(), err)) << err;
    EXPECT_FALSE(cap.start(sink.frameCallback(), err));
    EXPECT_EQ(err, "ScreenCapturer::start while already started");
    ASSERT_TRUE(sink.waitForFrames(2));
    EXPECT_GT(cap.epoch_steady_us(), 0);
    cap.stop();
    EXPECT_EQ(cap.epoch_steady_us(), 0);
    EXPECT_FALSE(cap.start(sink.frameCallback(), err));
    EXPECT_EQ(err, "ScreenCapturer::start before initialize");
    ASSERT_TRUE(cap.initialize(windowConfig(win.windowId(), 60), err)) << err;
    ASSERT_TRUE(cap.start(sink.frameCallback(), err)) << err;
    cap.stop();
}

// The window's picture and the system audio, running; the system audio's
// sound taken as the recording's mix takes it. With `tone`, returns once that
// tone has been heard for half a second.
std::unique_ptr<corvanta_test::SourceTap> startWithSystemAudio(ScreenCapturer& cap, Sink& sink, const TestWindow& win,
                                                               double tone = 0) {
    VideoCapturerConfig cfg = windowConfig(win.windowId(), 30);
    cfg.capture_audio = true;
    std::string err;
    EXPECT_TRUE(cap.initialize(cfg, err)) << err;
    EXPECT_TRUE(cap.start(sink.frameCallback(), err)) << err;
    EXPECT_TRUE(sink.waitForFrames(1));
    if (!cap.system_audio()) {
        ADD_FAILURE() << "no system audio";
        return nullptr;
    }
    auto tap = std::make_unique<corvanta_test::SourceTap>(cap.system_audio(), 2);
    if (tone == 0) return tap;
    EXPECT_TRUE(tap->waitToHear(tone)) << "the " << tone << " Hz tone";
    std::this_thread::sleep_for(500ms);
    return tap;
}

TEST(ScreenCapturer, SystemAudioFollowsWhatTheOutputPlays) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    TestWindow win({"--width", "128", "--height", "96"});
    ASSERT_TRUE(win.ready());
    ScreenCapturer cap;
    Sink sink;
    auto tap = startWithSystemAudio(cap, sink, win);
    ASSERT_TRUE(tap);

    // A 1000 Hz tone into the default output (the null sink); the microphone
    // source plays 440 Hz, so the frequency tells the two apart.
    corvanta_test::ChildProcess player({"/usr/bin/pacat", "--playback", "--raw", "--format=float32le",
                                        "--rate=48000", "--channels=2", "--latency-msec=50"});
    ASSERT_TRUE(player.started());
    std::string tone;
    for (int i = 0; i < 48000; ++i) {
        float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
        for (int c = 0; c < 2; ++c) tone.append(reinterpret_cast<const char*>(&v), sizeof(v));
    }
    ASSERT_TRUE(player.writeStdin(tone));
    player.closeStdin();
    EXPECT_EQ(player.wait(10s), 0);
    std::this_thread::sleep_for(200ms);
    cap.stop();
    tap->stop();

    auto left = corvanta_test::loudPart(corvanta_test::channelOf(tap->sound(), 2, 0), 8000);
    ASSERT_GT(left.size(), 24000u) << "at least half a second of the tone";
    EXPECT_GT(corvanta_test::medianToneShare(left, 1000, 48000, 4800), 0.8);
}

// The output the recording listens to goes away (a headset unplugged) while
// the microphone plays: the server must not move the system-audio stream to
// the microphone. The server makes the first output left the default
// (PulseAudio takes the lowest index among equals: corvanta_null, where
// nothing plays, not the microphone's feed), and the recording follows it.
TEST(ScreenCapturer, SystemAudioIsNeverTheMicrophoneWhenTheOutputGoesAway) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    TestWindow win({"--width", "128", "--height", "96"});
    ASSERT_TRUE(win.ready());
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    ASSERT_TRUE(modules.load("module-null-sink sink_name=corvanta_headset rate=48000 channels=2"));
    corvanta_test::DefaultSink headset("corvanta_headset", dir);
    ScreenCapturer cap;
    Sink sink;
    auto tap = startWithSystemAudio(cap, sink, win);
    ASSERT_TRUE(tap);
    std::this_thread::sleep_for(500ms);

    ASSERT_TRUE(modules.unloadNewest());
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(sink.waitForFrames(sink.count() + 5)) << "the picture goes on";
    cap.stop();
    tap->stop();

    // Nothing plays into the headset: anything loud is the microphone.
    const auto loud = corvanta_test::loudPart(corvanta_test::channelOf(tap->sound(), 2, 0), 1000);
    EXPECT_LT(loud.size(), 480u) << "the microphone's tone in the system audio: " << loud.size() << " samples";
}

// A block's share of `frequency`, per block of 100 ms of the left channel.
std::vector<double> toneShares(const std::vector<int16_t>& pcm, size_t from_frame, size_t to_frame,
                               double frequency) {
    const std::vector<double> left = corvanta_test::channelOf(pcm, 2, 0);
    std::vector<double> shares;
    for (size_t at = from_frame; at + 4800 <= std::min(to_frame, left.size()); at += 4800) {
        const std::vector<double> block(left.begin() + static_cast<std::ptrdiff_t>(at),
                                        left.begin() + static_cast<std::ptrdiff_t>(at + 4800));
        shares.push_back(corvanta_test::toneShare(block, frequency, 48000));
    }
    return shares;
}

// Plays a tone into `sink` for `seconds` as an application would (pacat,
// asking for 50 ms of latency), from a file in `dir`; with `stays` the
// server may not move it to another output.
std::unique_ptr<corvanta_test::ChildProcess> playTone(const std::string& sink, double frequency, int seconds,
                                                      const corvanta_test::TempDir& dir, bool stays = false) {
    std::string tone;
    for (int i = 0; i < 48000 * seconds; ++i) {
        float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * frequency * i / 48000.0));
        for (int c = 0; c < 2; ++c) tone.append(reinterpret_cast<const char*>(&v), sizeof(v));
    }
    const std::string file = (dir / ("tone-" + sink + ".raw")).string();
    corvanta_test::writeFile(file, tone);
    std::vector<std::string> args{"/usr/bin/pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                  "--channels=2", "--latency-msec=50", "--device=" + sink};
    if (stays) args.push_back("--no-move");
    args.push_back(file);
    return std::make_unique<corvanta_test::ChildProcess>(args);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The user switches from one output to another mid-capture (speakers to a
// headset). The game plays on the default output (700 Hz) and the headset
// has a sound of its own (1500 Hz). The server moves the streams of the old
// default to the new one, so from the switch on the headset plays both: the
// recording has the headset's sound from just after the switch, the game's
// with it; left on the speakers it would have nothing.
TEST(ScreenCapturer, SystemAudioFollowsTheOutputTheUserSwitchesTo) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    TestWindow win({"--width", "128", "--height", "96"});
    ASSERT_TRUE(win.ready());
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    ASSERT_TRUE(modules.load("module-null-sink sink_name=corvanta_speakers rate=48000 channels=2"));
    ASSERT_TRUE(modules.load("module-null-sink sink_name=corvanta_headset rate=48000 channels=2"));
    corvanta_test::DefaultSink speakers("corvanta_speakers", dir);
    const auto game = playTone("corvanta_speakers", 700, 8, dir);
    const auto headset_sound = playTone("corvanta_headset", 1500, 8, dir);
    ASSERT_TRUE(game->started() && headset_sound->started());
    ScreenCapturer cap;
    Sink sink;
    // A null sink just loaded renders its first block (two seconds of
    // silence) before any other; both were loaded together, so once the
    // game's tone comes the headset's flows as well.
    auto tap = startWithSystemAudio(cap, sink, win, 700);
    ASSERT_TRUE(tap);

    const size_t at_switch = tap->frames();
    {
        corvanta_test::DefaultSink headset("corvanta_headset", dir);
        std::this_thread::sleep_for(2s);
        cap.stop();
    }
    tap->stop();

    const std::vector<int16_t> sound = tap->sound();
    const size_t total = sound.size() / 2;
    EXPECT_GT(median(toneShares(sound, at_switch - 24000, at_switch, 700)), 0.8) << "the speakers before the switch";
    EXPECT_LT(median(toneShares(sound, at_switch - 24000, at_switch, 1500)), 0.05) << "the speakers before the switch";
    // The headset's tone from within half a second of the switch to the end,
    // and the game's with it: each about half the sound. (The game's stream
    // is the server's to move; on a busy machine it may skip a moment.)
    const std::vector<double> headset = toneShares(sound, at_switch, total, 1500);
    const std::vector<double> game_after = toneShares(sound, at_switch, total, 700);
    ASSERT_GT(headset.size(), 15u) << "a second and a half after the switch";
    size_t first = 0;
    while (first < headset.size() && headset[first] < 0.3) ++first;
    EXPECT_LE(first, 5u) << "the headset's sound came " << first * 100 << " ms after the switch, or never";
    size_t with_headset = 0, blocks = 0;
    std::string shares;
    for (size_t b = first; b < headset.size(); ++b, ++blocks) {
        with_headset += headset[b] > 0.3 ? 1 : 0;
        shares += " " + std::to_string(headset[b]).substr(0, 4) + "/" + std::to_string(game_after[b]).substr(0, 4);
    }
    EXPECT_GE(with_headset * 10, blocks * 9) << with_headset << " of " << blocks << " blocks after the switch hold"
                                             << " the headset's tone (headset/game per 100 ms:" << shares << ")";
    EXPECT_GT(median(game_after), 0.3) << "the game's sound after the switch (headset/game per 100 ms:" << shares
                                       << ")";
}

// The output is suspended for a while (a Bluetooth headset reconnecting)
// and resumed: its sound is back within a second of the resume, on either
// server (pipewire-pulse leaves a stream that was open through the
// suspension silent for good: it is opened afresh). The output never went
// away, so the source is never missing.
TEST(ScreenCapturer, SystemAudioComesBackAfterTheOutputWasSuspended) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    TestWindow win({"--width", "128", "--height", "96"});
    ASSERT_TRUE(win.ready());
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    ASSERT_TRUE(modules.load("module-null-sink sink_name=corvanta_headset rate=48000 channels=2"));
    corvanta_test::DefaultSink headset("corvanta_headset", dir);
    const auto tone = playTone("corvanta_headset", 1000, 12, dir);
    ASSERT_TRUE(tone->started());
    ScreenCapturer cap;
    Sink sink;
    auto tap = startWithSystemAudio(cap, sink, win, 1000);
    ASSERT_TRUE(tap);

    ASSERT_EQ(corvanta_test::run_program("pactl", {"suspend-sink", "corvanta_headset", "1"}, dir).exit_code, 0);
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(cap.system_audio()->missing());
    ASSERT_EQ(corvanta_test::run_program("pactl", {"suspend-sink", "corvanta_headset", "0"}, dir).exit_code, 0);
    const auto resumed = std::chrono::steady_clock::now();
    EXPECT_TRUE(tap->waitToHear(1000, 5s)) << "the tone after the suspension";
    EXPECT_LT(std::chrono::steady_clock::now() - resumed, 1500ms) << "the tone came back late";
    EXPECT_FALSE(cap.system_audio()->missing());
    cap.stop();
}

// The only output goes away (a USB headset unplugged on a machine with no
// other): the system audio is missing, never the microphone; an output that
// appears is followed, and its sound comes. Its own server: the shared one
// always has another output to fall back to.
TEST(ScreenCapturer, SystemAudioIsMissingWhileThereIsNoOutput) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow win({"--width", "128", "--height", "96"});
    ASSERT_TRUE(win.ready());
    corvanta_test::TempDir dir;
    corvanta_test::OwnAudioServer server(
        dir, {"load-module module-sine-source source_name=corvanta_own_mic rate=48000 frequency=440",
              "set-default-source corvanta_own_mic"});
    ASSERT_TRUE(server.ready());
    corvanta_test::AudioModules modules(dir);
    ASSERT_TRUE(modules.load("module-null-sink sink_name=corvanta_headset rate=48000 channels=2"));
    const auto headset_tone = playTone("corvanta_headset", 1000, 8, dir);
    ASSERT_TRUE(headset_tone->started());
    ScreenCapturer cap;
    Sink sink;
    auto tap = startWithSystemAudio(cap, sink, win, 1000);
    ASSERT_TRUE(tap);
    EXPECT_FALSE(cap.system_audio()->missing());

    const size_t at_gone = tap->frames();
    ASSERT_TRUE(modules.unloadNewest());
    EXPECT_TRUE(corvanta_test::waitFor([&] { return cap.system_audio()->missing(); })) << "the source says so";
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(cap.system_audio()->missing());
    const size_t before_hdmi = tap->frames();

    ASSERT_TRUE(modules.load("module-null-sink sink_name=corvanta_hdmi rate=48000 channels=2"));
    const auto hdmi_tone = playTone("corvanta_hdmi", 1500, 6, dir);
    ASSERT_TRUE(hdmi_tone->started());
    corvanta_test::DefaultSink hdmi("corvanta_hdmi", dir);
    EXPECT_TRUE(corvanta_test::waitFor([&] { return !cap.system_audio()->missing(); })) << "the saying stops";
    EXPECT_TRUE(tap->waitToHear(1500)) << "the new output's tone";
    std::this_thread::sleep_for(1s);
    cap.stop();
    tap->stop();

    const std::vector<int16_t> sound = tap->sound();
    const size_t total = sound.size() / 2;
    EXPECT_GT(median(toneShares(sound, at_gone - 24000, at_gone, 1000)), 0.8) << "the headset before it went";
    // While there was no output nothing came (what it had rendered when it
    // went aside), never the microphone.
    EXPECT_LT(before_hdmi - at_gone, 24000u) << "sound while there was no output";
    const std::vector<int16_t> between(sound.begin() + static_cast<std::ptrdiff_t>(2 * at_gone),
                                       sound.begin() + static_cast<std::ptrdiff_t>(2 * before_hdmi));
    EXPECT_LT(corvanta_test::toneShare(corvanta_test::channelOf(between, 2, 0), 440, 48000), 0.05)
        << "the microphone in the system audio";
    ASSERT_GT(total, before_hdmi + 48000) << "a second after the new output came";
    EXPECT_GT(median(toneShares(sound, total - 48000, total, 1500)), 0.8) << "the new output's sound";
}

}  // namespace
