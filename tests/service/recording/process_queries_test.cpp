#include "service/recording/process_queries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/x11_connection.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/x11_inject.h"

namespace {

using namespace corvanta::service;
namespace fs = std::filesystem;

TEST(ProcessQueries, NameNormalisation) {
    using process_queries_detail::normalize_name;
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Game.EXE", "game"}, {"Steam.app", "steam"}, {"x.app.exe", "x"}, {"x.exe.app", "x.exe"},
        {".exe", ".exe"},     {".app", ".app"},       {"a.exe", "a"},     {"ÄBC.exe", "Äbc"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_name(c.in), c.out) << c.in;
}

TEST(ProcessQueries, BundleKeys) {
    using process_queries_detail::bundle_key;
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"/Applications/Some Game.app/Contents/MacOS/launcher", "some game"},
        {"/A/Outer.APP/Contents/Inner.app/Contents/MacOS/x", "outer"},
        {"/games/Foo.app", "foo"},
        {"/usr/bin/sleep", ""},
        {"", ""},
        {"Rel.app/bin", "rel"},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle_key(c.path), c.key) << c.path;
}

// Copies of a real program under chosen names, so that the processes carry
// the executable names and bundle folders the matching rules look at.
class ProcessNames : public ::testing::Test {
protected:
    pid_t run(const fs::path& exe) {
        fs::create_directories(exe.parent_path());
        fs::copy_file("/usr/bin/sleep", exe);
        fs::permissions(exe, fs::perms::owner_all);
        children.push_back(std::make_unique<corvanta_test::ChildProcess>(std::vector<std::string>{exe.string(), "30"}));
        pid_t pid = children.back()->pid();
        // Wait for the exec to take effect.
        for (int i = 0; i < 300; ++i) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) break;
            usleep(10000);
        }
        return pid;
    }
    static std::vector<int32_t> pidsFor(const std::vector<std::string>& wanted) {
        std::vector<int32_t> pids;
        for (const auto& p : find_processes_by_name(wanted)) pids.push_back(p.pid);
        return pids;
    }

    corvanta_test::TempDir dir;
    std::vector<std::unique_ptr<corvanta_test::ChildProcess>> children;
};

TEST_F(ProcessNames, MatchByExecutableOrBundle) {
    // Names of this run's own, so that a copy of this test running beside it
    // (another build's suite) matches none of them.
    const std::string tag = "-x" + std::to_string(::getpid());
    const std::string plainName = "FooGame" + tag;
    const std::string bundleName = "Some Game" + tag;
    const pid_t bundled = run(dir / (bundleName + ".app") / "Contents" / "MacOS" / ("launcher" + tag));
    const pid_t plain = run(dir / plainName);

    auto processes = list_running_processes();
    auto it = std::find_if(processes.begin(), processes.end(), [&](const auto& p) { return p.pid == plain; });
    ASSERT_NE(it, processes.end());
    EXPECT_EQ(it->name, plainName);
    EXPECT_EQ(it->path, (dir / plainName).string());

    struct Case {
        std::vector<std::string> wanted;
        std::vector<int32_t> pids;
    } cases[] = {
        {{"foogame" + tag + ".exe"}, {plain}},
        {{"FOOGAME" + tag}, {plain}},
        {{bundleName + ".app"}, {bundled}},
        {{"some game" + tag}, {bundled}},
        {{"launcher" + tag + ".EXE"}, {bundled}},
        {{plainName, bundleName, plainName}, {std::min(plain, bundled), std::max(plain, bundled)}},
        {{".app"}, {}},
        {{""}, {}},
        {{"FooGame"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted.front());
        EXPECT_EQ(pidsFor(c.wanted), c.pids);
    }
}

// Windows made by the test itself, so that one process owns several.
class OwnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        std::string err;
        connection = platform::X11Connection::open(err);
        ASSERT_TRUE(connection) << err;
        display = connection->display();
    }
    void TearDown() override {
        if (!display) return;
        for (Window w : windows) XDestroyWindow(display, w);
        XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
    }
    Window make(int x, int y, int w, int h, const char* type = nullptr, bool override_redirect = false) {
        XSetWindowAttributes attrs{};
        attrs.override_redirect = override_redirect ? True : False;
        Window win = XCreateWindow(display, DefaultRootWindow(display), x, y, w, h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect, &attrs);
        long pid = getpid();
        XChangeProperty(display, win, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        if (type) {
            Atom t = XInternAtom(display, type, False);
            XChangeProperty(display, win, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&t), 1);
        }
        XStoreName(display, win, "own");
        XMapRaised(display, win);
        XSync(display, False);
        windows.push_back(win);
        return win;
    }
    std::unique_ptr<platform::X11Connection> connection;
    Display* display = nullptr;
    std::vector<Window> windows;
};

TEST_F(OwnWindows, LargestOrdinaryWindowOfTheProcessIsItsMain) {
    WindowInfo out;
    out.title = "untouched";
    EXPECT_EQ(find_window_for_pid(getpid(), out), WindowLookup::NoWindow);
    EXPECT_EQ(out.title, "untouched");

    make(0, 0, 800, 600);
    Window big = make(10, 10, 1600, 900);
    make(0, 0, 1900, 1000, "_NET_WM_WINDOW_TYPE_DOCK");  // layer 20: never the main window
    make(0, 0, 1900, 1000, nullptr, true);                // popup: layer 101
    ASSERT_EQ(find_window_for_pid(getpid(), out), WindowLookup::Found);
    EXPECT_EQ(out.window_id, big);
    EXPECT_EQ(out.width, 1600);
    EXPECT_EQ(out.layer, 0);

    // Equal areas: the frontmost wins.
    Window front = make(20, 20, 1600, 900);
    ASSERT_EQ(find_window_for_pid(getpid(), out), WindowLookup::Found);
    EXPECT_EQ(out.window_id, front);
    XRaiseWindow(display, big);
    XSync(display, False);
    ASSERT_EQ(find_window_for_pid(getpid(), out), WindowLookup::Found);
    EXPECT_EQ(out.window_id, big);
}

TEST_F(OwnWindows, FrontmostSkipsSliversAndFollowsFocus) {
    corvanta_test::TestWindow game({"--title", "Game", "--width", "640", "--height", "360"});
    ASSERT_TRUE(game.ready());
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    EXPECT_EQ(frontmost_app_pid(), game.pid());

    // A 40x40 window of ours in front, no focus: still the game.
    make(0, 0, 40, 40);
    EXPECT_EQ(frontmost_app_pid(), game.pid());

    // A real window of ours in front, no focus: ours.
    Window mine = make(0, 0, 300, 200);
    EXPECT_EQ(frontmost_app_pid(), getpid());

    // Focus decides over stacking.
    XSetInputFocus(display, game.windowId(), RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    EXPECT_EQ(frontmost_app_pid(), game.pid());
    XSetInputFocus(display, mine, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    EXPECT_EQ(frontmost_app_pid(), getpid());
}

TEST(WindowQueries, ListsFindsAndFollowsATestWindow) {
    CORVANTA_REQUIRE_DISPLAY();
    corvanta_test::TestWindow win({"--title", "Café — test", "--class", "QueryGame", "--width", "320", "--height",
                                   "200", "--x", "40", "--y", "50"});
    ASSERT_TRUE(win.ready());
    auto windows = list_windows();
    auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.window_id == win.windowId(); });
    ASSERT_NE(it, windows.end());
    EXPECT_EQ(it->pid, win.pid());
    EXPECT_EQ(it->title, "Café — test");
    EXPECT_EQ(it->owner_app, "QueryGame");
    EXPECT_EQ(it->x, 40);
    EXPECT_EQ(it->y, 50);
    EXPECT_EQ(it->width, 320);
    EXPECT_EQ(it->height, 200);
    EXPECT_EQ(it->layer, 0);

    WindowInfo found;
    ASSERT_EQ(find_window_for_pid(win.pid(), found), WindowLookup::Found);
    EXPECT_EQ(found.window_id, win.windowId());

    {
        std::string err;
        auto x = platform::X11Connection::open(err);
        ASSERT_TRUE(x) << err;
        XMoveResizeWindow(x->display(), win.windowId(), 200, 210, 330, 220);
        XSync(x->display(), False);
    }
    int32_t x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(window_bounds_for_id(win.windowId(), x, y, w, h));
    EXPECT_EQ(std::vector<int32_t>({x, y, w, h}), std::vector<int32_t>({200, 210, 330, 220}));

    const uint64_t id = win.windowId();
    win.close();
    x = y = w = h = -5;
    EXPECT_FALSE(window_bounds_for_id(id, x, y, w, h));
    EXPECT_EQ(std::vector<int32_t>({x, y, w, h}), std::vector<int32_t>({-5, -5, -5, -5}));
}

TEST(KeyAndPermissionQueries, OptionAloneAndProbes) {
    CORVANTA_REQUIRE_DISPLAY();
    corvanta_test::X11Injector inject;
    ASSERT_TRUE(inject.ok());
    EXPECT_FALSE(option_key_held());
    struct Case {
        std::vector<unsigned long> keys;
        bool held;
    } cases[] = {
        {{XK_Alt_L}, true},
        {{XK_Alt_L, XK_Caps_Lock}, true},
        {{XK_Alt_L, XK_Super_L}, false},
        {{XK_Alt_L, XK_Shift_L}, false},
        {{XK_Alt_L, XK_Control_L}, false},
        {{XK_Shift_L}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys.size());
        for (auto k : c.keys) inject.key(k, true);
        inject.sync();
        EXPECT_EQ(option_key_held(), c.held);
        for (auto k : c.keys) inject.key(k, false);
        // Caps Lock toggles on press: press it again to turn it off.
        if (std::find(c.keys.begin(), c.keys.end(), XK_Caps_Lock) != c.keys.end()) inject.tap(XK_Caps_Lock);
        inject.sync();
    }
    EXPECT_FALSE(option_key_held());

    EXPECT_TRUE(screen_recording_granted());
    EXPECT_TRUE(request_screen_recording());
    EXPECT_TRUE(accessibility_granted());
}

}  // namespace
