// The mode table of corvanta-core, run as the real executable.

#include <gtest/gtest.h>

#include "run_program.h"
#include "support/test_env.h"

namespace {

using service_test::run_program;

constexpr const char* kService = "the service mode is not available in this build";
constexpr const char* kRecorder = "the local recorder mode (--brassmoor-recorder) is not available in this build";

TEST(CorvantaCoreModes, PicksTheModeFromTheWholeFirstArgument) {
    corvanta_test::TempDir dir;
    const std::string program = corvanta_test::builtProgram("corvanta-core").string();
    struct Case {
        std::vector<std::string> args;
        const char* mode;
    } cases[] = {
        {{}, kService},
        {{"--brassmoor-recorder"}, kRecorder},
        {{"--brassmoor-recorder", "extra"}, kService},
        {{"--selftest-encode"}, kService},  // no output path
        {{"--selftest-capture"}, kService},
        {{"--SELFTEST-ENCODE", (dir / "x.mp4").string()}, kService},
        {{"--selftest-encode=x.mp4"}, kService},
        {{"--selftest"}, kService},
        {{"--list-windows-now"}, kService},
        {{"serve"}, kService},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        const service_test::Run r = run_program(program, c.args, dir);
        EXPECT_EQ(r.exit_code, 1) << label;
        EXPECT_EQ(r.err, std::string("corvanta-core: ") + c.mode + "\n") << label;
        EXPECT_EQ(r.out, "") << label;
    }
}

// The capture self-test runs with a path, with or without seconds; without a
// display it stops at the capturer's set-up (code 2) and says why.
TEST(CorvantaCoreModes, CaptureSelfTestRunsWithAPath) {
    corvanta_test::TempDir dir;
    const std::string program = corvanta_test::builtProgram("corvanta-core").string();
    const std::string path = (dir / "c.mp4").string();
    const std::vector<std::string> cases[] = {
        {"--selftest-capture", path},
        {"--selftest-capture", path, "abc"},
        {"--selftest-capture", path, "2", "ignored"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        const service_test::Run r = run_program(program, args, dir, {"DISPLAY"});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.err.rfind("capture-selftest: ScreenCaptureKit: no shareable content", 0), 0u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(CorvantaCoreModes, EncodeSelfTestRunsWithAPath) {
    corvanta_test::TempDir dir;
    const std::string path = (dir / "out.mp4").string();
    const service_test::Run r =
        run_program(corvanta_test::builtProgram("corvanta-core").string(), {"--selftest-encode", path, "ignored"}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The thread registry (made with the logger) says goodbye on stdout at exit.
    EXPECT_EQ(r.out, "ThreadRegistry destructor\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
