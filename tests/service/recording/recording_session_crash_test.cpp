// What a kill leaves of a recording at 60 frames/s with system audio and the
// microphone: the writer runs in a child process and is killed with SIGKILL.

#include <gtest/gtest.h>
#include <signal.h>

#include <X11/keysym.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording_test_support.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/test_env.h"
#include "support/x11_inject.h"

namespace {

using namespace std::chrono_literals;

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Several moments after the first fragment, none on the 2 s grid of
// fragments: the file opens and decodes cleanly, and both tracks hold the
// time recorded but at most the fragment that was still being filled.
TEST(RecordingSessionCrash, KilledWriterKeepsAllButTheLastFragment) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    constexpr double kFragmentS = 2.0;  // a key frame every 120 frames
    // The encoder's few frames in flight and the writer's interleaving of the
    // two tracks.
    constexpr double kSlackS = 0.5;
    corvanta_test::TestWindow window({"--width", "640", "--height", "360", "--fps", "60"});
    ASSERT_TRUE(window.ready());
    for (const auto after : {2600ms, 4300ms, 6900ms}) {
        SCOPED_TRACE(after.count());
        corvanta_test::TempDir dir;
        const std::string mp4 = (dir / "game.mp4").string();
        corvanta_test::ChildProcess writer(
            {RECORDING_CRASH_WRITER, std::to_string(window.windowId()), mp4, (dir / "logs").string()});
        std::string line;
        ASSERT_TRUE(writer.readLine(line, 20s));
        ASSERT_EQ(line.rfind("epoch ", 0), 0u) << line;
        const int64_t epoch = std::stoll(line.substr(6));
        std::this_thread::sleep_for(after);
        const int64_t killed_at = steadyUs();
        ::kill(writer.pid(), SIGKILL);
        EXPECT_EQ(writer.wait(15s), 128 + SIGKILL);

        const corvanta_test::Run decoded = corvanta_test::decode_file(mp4, dir);
        EXPECT_EQ(decoded.exit_code, 0);
        EXPECT_EQ(decoded.err, "");
        const auto info = recording_test::readMp4(mp4);
        ASSERT_TRUE(info.opened);
        const auto* video = info.of(AVMEDIA_TYPE_VIDEO);
        const auto* audio = info.of(AVMEDIA_TYPE_AUDIO);
        ASSERT_NE(video, nullptr);
        ASSERT_NE(audio, nullptr);
        const double recorded = static_cast<double>(killed_at - epoch) / 1e6;
        EXPECT_GE(video->seconds(), recorded - kFragmentS - kSlackS);
        EXPECT_GE(audio->seconds(), recorded - kFragmentS - kSlackS);
        EXPECT_NEAR(audio->seconds(), video->seconds(), 0.1);
    }
}

// Keys typed all through a recording that is killed 12 s in: the input log
// on disk starts with its header and holds the keys of at least the first
// 9 s, one after another. The pace (about three keys a second, 80 rows in
// all) is a steady typist's; it never fills a hundred rows or the stream's
// own buffer, so only a timed flush puts the rows on disk before the kill.
TEST(RecordingSessionCrash, KilledWriterKeepsTheInputLogUpToTheLastSeconds) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    constexpr auto kKillAfter = 12s;
    constexpr double kCoveredS = 9.0;
    corvanta_test::X11Injector keys;
    ASSERT_TRUE(keys.ok());
    corvanta_test::TestWindow window({"--width", "640", "--height", "360", "--fps", "60"});
    ASSERT_TRUE(window.ready());
    corvanta_test::TempDir dir;
    const std::string mp4 = (dir / "game.mp4").string();
    const auto csv = dir / "game_input.csv";
    corvanta_test::ChildProcess writer(
        {RECORDING_CRASH_WRITER, std::to_string(window.windowId()), mp4, (dir / "logs").string()});
    std::string line;
    ASSERT_TRUE(writer.readLine(line, 20s));
    ASSERT_EQ(line.rfind("epoch ", 0), 0u) << line;
    const auto started = std::chrono::system_clock::now();
    const double startedS = std::chrono::duration<double>(started.time_since_epoch()).count();

    const unsigned long typed[] = {XK_w, XK_a, XK_s, XK_d};
    for (int i = 0; std::chrono::system_clock::now() - started < kKillAfter; ++i) {
        keys.tap(typed[i % 4]);
        keys.sync();
        std::this_thread::sleep_for(300ms);
    }
    ::kill(writer.pid(), SIGKILL);
    EXPECT_EQ(writer.wait(15s), 128 + SIGKILL);

    // Whole lines only: the kill may cut the last one.
    std::string text = corvanta_test::readFile(csv);
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream in(text);
    ASSERT_TRUE(std::getline(in, line)) << "no header on disk";
    EXPECT_EQ(line, "frame_number,timestamp,event_type,event_args");
    std::vector<double> stamps;
    while (std::getline(in, line)) {
        const size_t a = line.find(',');
        const size_t b = line.find(',', a + 1);
        ASSERT_NE(b, std::string::npos) << line;
        EXPECT_EQ(line.substr(b + 1, 9), "KEYBOARD,") << line;
        stamps.push_back(std::stod(line.substr(a + 1, b - a - 1)) - startedS);
    }
    ASSERT_FALSE(stamps.empty()) << "no row on disk";
    EXPECT_LT(stamps.front(), 1.0);
    EXPECT_GE(stamps.back(), kCoveredS);
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_LT(stamps[i] - stamps[i - 1], 1.0) << "a gap at " << stamps[i];
}

}  // namespace
