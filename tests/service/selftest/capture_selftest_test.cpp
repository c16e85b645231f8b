// The capture self-test against the test display: from the command line as a
// user runs it, and in-process where the encoder is made to fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/x11_windows.h"
#include "platform/x264_session.h"
#include "service/selftest/selftests.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using corvanta_test::run_program;
namespace detail = corvanta::service::selftests_detail;
namespace faults = platform::h264_session_testing;

TEST(CaptureSelfTest, SecondsDefaultToThree) {
    struct Case {
        int in, out;
    } cases[] = {{-1, 3}, {0, 3}, {1, 1}, {3, 3}, {10, 10}};
    for (const auto& c : cases) EXPECT_EQ(detail::capture_seconds(c.in), c.out) << c.in;
}

TEST(CaptureSelfTest, CommandLineRecordsTheDisplay) {
    CORVANTA_REQUIRE_DISPLAY();
    std::vector<platform::X11Screen> screens;
    std::string err;
    ASSERT_TRUE(platform::x11_list_screens(screens, err)) << err;
    ASSERT_FALSE(screens.empty());

    corvanta_test::TempDir dir;
    const std::string path = (dir / "out.mp4").string();
    const corvanta_test::Run r =
        run_program(corvanta_test::builtProgram("corvanta-core").string(), {"--selftest-capture", path, "3"}, dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const auto probe = corvanta_test::probe_file(path, "stream=codec_type,codec_name,width,height,nb_read_packets,"
                                                      "avg_frame_rate",
                                                dir);
    ASSERT_EQ(probe.streams.size(), 1u) << "one video stream, no audio";
    const auto& video = probe.streams[0];
    EXPECT_EQ(video.at("codec_type"), "video");
    EXPECT_EQ(video.at("codec_name"), "h264");
    EXPECT_EQ(video.at("width"), std::to_string(screens[0].width & ~1));
    EXPECT_EQ(video.at("height"), std::to_string(screens[0].height & ~1));
    EXPECT_EQ(video.at("avg_frame_rate"), "30/1");
    // 3 s at 30 frames/s: exactly 90 frames, however late the first one
    // came, and 3 s long.
    EXPECT_EQ(std::stoi(video.at("nb_read_packets")), 90);
    const auto format = corvanta_test::probe_file(path, "format=duration", dir).format;
    ASSERT_FALSE(format.empty());
    EXPECT_NEAR(std::stod(format.at("duration")), 3.0, 0.04);

    const corvanta_test::Run decode =
        run_program("ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, dir);
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.err, "");
}

TEST(CaptureSelfTest, WithoutADisplayFailsAtTheCapturer) {
    corvanta_test::TempDir dir;
    const std::string path = (dir / "out.mp4").string();
    const corvanta_test::Run r = run_program(corvanta_test::builtProgram("corvanta-core").string(),
                                            {"--selftest-capture", path, "1"}, dir, {"DISPLAY"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err,
              "capture-selftest: X display: nothing to capture (set DISPLAY to the X display of your desktop session, "
              "and let this user connect to it: its XAUTHORITY cookie, or xhost +SI:localuser:$USER) [cannot open X "
              "display \"\"]\n");
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The first frame's encoder fails: every later frame is ignored and the test
// reports the encoder's own text with code 4, writing nothing.
TEST(CaptureSelfTest, EncoderFailureInTheFrameCallback) {
    CORVANTA_REQUIRE_DISPLAY();
    struct Case {
        faults::Fault fault;
        const char* line;
    } cases[] = {
        {faults::Fault::Create, "capture-selftest: encoder init failed: "},
        {faults::Fault::EncodeFrame, "capture-selftest: encode failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        corvanta_test::TempDir dir;
        const std::string path = (dir / "out.mp4").string();
        faults::injectFault(c.fault);
        testing::internal::CaptureStderr();
        const int code = corvanta::service::run_capture_selftest(path, 1);
        const std::string err = testing::internal::GetCapturedStderr();
        faults::clearFaults();
        EXPECT_EQ(code, 4);
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

}  // namespace
