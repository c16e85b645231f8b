#include "service/window_listing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/child_process.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

// Runs the listing with stdout pointed at a file, and returns what it printed.
std::string capture(std::vector<std::string> args) {
    corvanta_test::TempDir dir;
    const auto out = dir / "stdout.txt";
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    FILE* f = std::fopen(out.c_str(), "w");
    dup2(fileno(f), STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    int rc = corvanta::service::print_window_listing(static_cast<int>(argv.size()), argv.data());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::fclose(f);
    EXPECT_EQ(rc, 0);
    return corvanta_test::readFile(out);
}

TEST(WindowListing, PrintsProcessesThenWindows) {
    CORVANTA_REQUIRE_DISPLAY();
    corvanta_test::TestWindow win({"--title", "Listed Game", "--class", "ListedApp", "--width", "300", "--height", "170"});
    ASSERT_TRUE(win.ready());

    const std::string text = capture({"corvanta-core", "--list-windows", "x11_test_window"});
    EXPECT_EQ(text.rfind("== processes matching 'x11_test_window' ==\n", 0), 0u) << text;
    EXPECT_NE(text.find("  pid=" + std::to_string(win.pid()) + " x11_test_window\n"), std::string::npos) << text;
    const auto windows = text.find("== on-screen windows ==\n");
    ASSERT_NE(windows, std::string::npos);
    const std::string line = "  win=" + std::to_string(win.windowId()) + " pid=" + std::to_string(win.pid()) +
                             " 300x170 layer=0 app='ListedApp' title='Listed Game'\n";
    EXPECT_NE(text.find(line, windows), std::string::npos) << text;

    // Without a name: the windows section alone.
    const std::string only = capture({"corvanta-core", "--list-windows"});
    EXPECT_EQ(only.rfind("== on-screen windows ==\n", 0), 0u) << only;
    EXPECT_NE(only.find(line), std::string::npos);

    // A name that matches nothing: the heading alone.
    const std::string none = capture({"corvanta-core", "--list-windows", "no-such-process-zz"});
    EXPECT_EQ(none.rfind("== processes matching 'no-such-process-zz' ==\n== on-screen windows ==\n", 0), 0u) << none;
}

TEST(WindowListing, CorvantaCoreListsWindows) {
    CORVANTA_REQUIRE_DISPLAY();
    corvanta_test::TestWindow win({"--title", "Core Listed", "--class", "CoreApp", "--width", "256", "--height", "144"});
    ASSERT_TRUE(win.ready());
    corvanta_test::TempDir dir;
    const std::string program = corvanta_test::builtProgram("corvanta-core").string();
    const std::string line = "  win=" + std::to_string(win.windowId()) + " pid=" + std::to_string(win.pid()) +
                             " 256x144 layer=0 app='CoreApp' title='Core Listed'\n";

    auto r = corvanta_test::run_program(program, {"--list-windows", "x11_test_window", "ignored"}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("== processes matching 'x11_test_window' ==\n", 0), 0u) << r.out;
    const auto pid_line = r.out.find("  pid=" + std::to_string(win.pid()) + " x11_test_window\n");
    const auto heading = r.out.find("== on-screen windows ==\n");
    EXPECT_NE(pid_line, std::string::npos) << r.out;
    ASSERT_NE(heading, std::string::npos) << r.out;
    EXPECT_LT(pid_line, heading);
    EXPECT_NE(r.out.find(line, heading), std::string::npos) << r.out;

    r = corvanta_test::run_program(program, {"--list-windows"}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("== on-screen windows ==\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
}

// Without a display there is nothing to list: the listing says so on
// standard error and exits 1, with nothing on standard output that could
// pass for a screen without windows.
TEST(WindowListing, WithoutADisplaySaysSo) {
    corvanta_test::TempDir dir;
    const std::string program = corvanta_test::builtProgram("corvanta-core").string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--list-windows"}, std::vector<std::string>{"--list-windows", "bash"}}) {
        SCOPED_TRACE(args.size());
        const auto r = corvanta_test::run_program(program, args, dir, {"DISPLAY"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("corvanta-core: --list-windows: cannot read the X display (set DISPLAY", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    }
}

}  // namespace
