#include "platform/x11_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/x11_connection.h"
#include "support/child_process.h"
#include "support/test_env.h"

#include <X11/Xlib.h>

namespace {

using corvanta_test::TestWindow;
using platform::X11Window;

std::optional<X11Window> findWindow(uint64_t id) {
    std::vector<X11Window> windows;
    std::string err;
    EXPECT_TRUE(platform::x11_list_windows(windows, err)) << err;
    for (const auto& w : windows)
        if (w.id == id) return w;
    return std::nullopt;
}

TEST(X11Windows, ListsOurWindowWithItsFacts) {
    CORVANTA_REQUIRE_DISPLAY();
    struct Case {
        const char* label;
        std::vector<std::string> extra;  // --no-pid makes the X-Resource fallback answer
    } cases[] = {{"net_wm_pid", {}}, {"x_resource", {"--no-pid"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args{"--title", "Grüße ✓ test", "--class", "FakeGame", "--width", "400",
                                      "--height", "300", "--x", "50", "--y", "60"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        TestWindow win(args);
        ASSERT_TRUE(win.ready());
        auto info = findWindow(win.windowId());
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->pid, win.pid());
        EXPECT_EQ(info->title, "Grüße ✓ test");
        EXPECT_EQ(info->app_name, "FakeGame");
        EXPECT_EQ(info->x, 50);
        EXPECT_EQ(info->y, 60);
        EXPECT_EQ(info->width, 400);
        EXPECT_EQ(info->height, 300);
        EXPECT_EQ(info->layer, 0);
    }
}

TEST(X11Windows, FrontToBackOrderFollowsRaise) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow a({"--title", "A"});
    TestWindow b({"--title", "B"});
    ASSERT_TRUE(a.ready() && b.ready());
    auto order = [&] {
        std::vector<X11Window> windows;
        std::string err;
        platform::x11_list_windows(windows, err);
        auto pos = [&](uint64_t id) {
            return std::find_if(windows.begin(), windows.end(), [&](const X11Window& w) { return w.id == id; }) -
                   windows.begin();
        };
        return pos(a.windowId()) < pos(b.windowId()) ? 'a' : 'b';
    };
    EXPECT_EQ(order(), 'b');  // mapped last, so in front
    EXPECT_EQ(platform::x11_active_window(), b.windowId());

    std::string err;
    auto conn = platform::X11Connection::open(err);
    ASSERT_NE(conn, nullptr) << err;
    XRaiseWindow(conn->display(), a.windowId());
    XSync(conn->display(), False);
    EXPECT_EQ(order(), 'a');
    EXPECT_EQ(platform::x11_active_window(), a.windowId());

    // Input focus, when set, wins over stacking.
    XSetInputFocus(conn->display(), b.windowId(), RevertToPointerRoot, CurrentTime);
    XSync(conn->display(), False);
    EXPECT_EQ(platform::x11_active_window(), b.windowId());
    XSetInputFocus(conn->display(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(conn->display(), False);
}

TEST(X11Windows, BoundsFollowMovesOutliveUnmappingAndVanishWithTheWindow) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow win({"--width", "200", "--height", "100", "--x", "10", "--y", "20"});
    ASSERT_TRUE(win.ready());
    std::string err;
    auto conn = platform::X11Connection::open(err);
    ASSERT_NE(conn, nullptr) << err;
    XMoveResizeWindow(conn->display(), win.windowId(), 300, 310, 222, 111);
    XSync(conn->display(), False);

    int32_t x = -1, y = -1, w = -1, h = -1;
    ASSERT_TRUE(platform::x11_window_bounds(win.windowId(), x, y, w, h));
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 310);
    EXPECT_EQ(w, 222);
    EXPECT_EQ(h, 111);

    // Unmapped (as a minimised window is): off the list, still answered.
    XUnmapWindow(conn->display(), win.windowId());
    XSync(conn->display(), False);
    EXPECT_FALSE(findWindow(win.windowId()).has_value());
    x = y = w = h = -1;
    ASSERT_TRUE(platform::x11_window_bounds(win.windowId(), x, y, w, h));
    EXPECT_EQ(std::make_tuple(x, y, w, h), std::make_tuple(300, 310, 222, 111));
    XMapWindow(conn->display(), win.windowId());
    XSync(conn->display(), False);
    EXPECT_TRUE(findWindow(win.windowId()).has_value());

    uint64_t id = win.windowId();
    win.close();
    x = y = w = h = -7;
    EXPECT_FALSE(platform::x11_window_bounds(id, x, y, w, h));
    EXPECT_EQ(x, -7);  // untouched on failure
    EXPECT_FALSE(findWindow(id).has_value());
    EXPECT_EQ(platform::x11_window_pid(id), 0);
}

TEST(X11Windows, DescribeOneWindowAsTheListDoes) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow win({"--title", "described", "--class", "Described", "--width", "210", "--height", "120",
                    "--x", "30", "--y", "40"});
    ASSERT_TRUE(win.ready());
    auto listed = findWindow(win.windowId());
    ASSERT_TRUE(listed.has_value());
    X11Window one;
    ASSERT_TRUE(platform::x11_describe_window(win.windowId(), one));
    EXPECT_EQ(one.id, listed->id);
    EXPECT_EQ(one.pid, listed->pid);
    EXPECT_EQ(one.title, listed->title);
    EXPECT_EQ(one.app_name, listed->app_name);
    EXPECT_EQ(std::make_tuple(one.x, one.y, one.width, one.height, one.layer),
              std::make_tuple(listed->x, listed->y, listed->width, listed->height, listed->layer));

    std::string err;
    auto conn = platform::X11Connection::open(err);
    ASSERT_NE(conn, nullptr) << err;
    X11Window untouched;
    untouched.title = "unchanged";
    // The root and a window that was never mapped are not in the list.
    EXPECT_FALSE(platform::x11_describe_window(conn->root(), untouched));
    Window hidden = XCreateSimpleWindow(conn->display(), conn->root(), 0, 0, 50, 50, 0, 0, 0);
    XSync(conn->display(), False);
    EXPECT_FALSE(platform::x11_describe_window(hidden, untouched));
    XDestroyWindow(conn->display(), hidden);
    XSync(conn->display(), False);
    EXPECT_FALSE(platform::x11_describe_window(0, untouched));
    const uint64_t gone = win.windowId();
    win.close();
    EXPECT_FALSE(platform::x11_describe_window(gone, untouched));
    EXPECT_EQ(untouched.title, "unchanged");
}

TEST(X11Windows, ScreensCoverTheDisplay) {
    CORVANTA_REQUIRE_DISPLAY();
    std::vector<platform::X11Screen> screens;
    std::string err;
    ASSERT_TRUE(platform::x11_list_screens(screens, err)) << err;
    ASSERT_FALSE(screens.empty());
    EXPECT_TRUE(screens.front().primary || screens.size() == 1);
    EXPECT_GT(screens.front().width, 0);
    EXPECT_GT(screens.front().height, 0);
}

TEST(X11Windows, NoDisplayIsAnError) {
    corvanta_test::ScopedEnv display("DISPLAY", ":9876");  // no such display
    std::vector<X11Window> windows;
    std::string err;
    EXPECT_FALSE(platform::x11_list_windows(windows, err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(platform::x11_active_window(), 0u);
}

}  // namespace
