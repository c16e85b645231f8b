#include "platform/x11_capture.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/x11_connection.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace {

using corvanta_test::TestWindow;
using platform::CaptureSource;
using platform::PixelBufferRef;
using platform::X11FrameGrabber;
using namespace std::chrono_literals;

struct Bgr {
    int b, g, r;
};

Bgr pixelAt(const PixelBufferRef& f, int x, int y) {
    const uint8_t* p = f->baseAddress() + static_cast<size_t>(y) * f->bytesPerRow() + static_cast<size_t>(x) * 4;
    return {p[0], p[1], p[2]};
}

CaptureSource windowSource(unsigned long id) {
    CaptureSource s;
    s.kind = CaptureSource::Kind::Window;
    s.window_id = id;
    return s;
}

// Grabs until a frame comes (the server may need a moment after mapping, an
// animation a moment to draw the next picture).
X11FrameGrabber::Result grabFrame(X11FrameGrabber& g, PixelBufferRef& out, std::string& err,
                                  int64_t* taken = nullptr) {
    X11FrameGrabber::Result r = X11FrameGrabber::Result::Skipped;
    auto waiting = [&] { return r == X11FrameGrabber::Result::Skipped || r == X11FrameGrabber::Result::Unchanged; };
    for (int i = 0; i < 200 && waiting(); ++i) {
        r = g.grab(out, err, taken);
        if (waiting()) std::this_thread::sleep_for(5ms);
    }
    return r;
}

// Draws a rectangle into a window through a connection of its own, and
// waits until the server has done it.
void paint(unsigned long window, unsigned long color) {
    std::string err;
    auto conn = platform::X11Connection::open(err);
    ASSERT_NE(conn, nullptr) << err;
    GC gc = XCreateGC(conn->display(), window, 0, nullptr);
    XSetForeground(conn->display(), gc, color);
    XFillRectangle(conn->display(), window, gc, 0, 0, 16, 16);
    XFreeGC(conn->display(), gc);
    XSync(conn->display(), False);
}

void warpPointer(int x, int y) {
    std::string err;
    auto conn = platform::X11Connection::open(err);
    ASSERT_NE(conn, nullptr) << err;
    XWarpPointer(conn->display(), None, conn->root(), 0, 0, 0, 0, x, y);
    XSync(conn->display(), False);
}

TEST(X11FrameGrabber, CoveredWindowYieldsItsOwnPixels) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow below({"--color", "FF0000", "--x", "40", "--y", "40", "--width", "300", "--height", "200"});
    ASSERT_TRUE(below.ready());
    TestWindow above({"--color", "00FF00", "--x", "40", "--y", "40", "--width", "300", "--height", "200"});
    ASSERT_TRUE(above.ready());

    std::string err;
    X11FrameGrabber window;
    ASSERT_TRUE(window.open(windowSource(below.windowId()), 300, 200, false, 3, err)) << err;
    PixelBufferRef frame;
    ASSERT_EQ(grabFrame(window, frame, err), X11FrameGrabber::Result::Frame) << err;
    ASSERT_EQ(frame->width(), 300);
    ASSERT_EQ(frame->height(), 200);
    Bgr own = pixelAt(frame, 150, 100);
    EXPECT_EQ(own.r, 255);
    EXPECT_EQ(own.g, 0);

    // The screen itself shows the window on top.
    CaptureSource area;
    area.x = 40;
    area.y = 40;
    area.width = 300;
    area.height = 200;
    X11FrameGrabber screen;
    ASSERT_TRUE(screen.open(area, 300, 200, false, 2, err)) << err;
    PixelBufferRef shown;
    ASSERT_EQ(grabFrame(screen, shown, err), X11FrameGrabber::Result::Frame) << err;
    Bgr top = pixelAt(shown, 150, 100);
    EXPECT_EQ(top.g, 255);
    EXPECT_EQ(top.r, 0);
}

TEST(X11FrameGrabber, FramesFollowTheAnimation) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow win({"--fps", "100", "--color", "336600", "--width", "320", "--height", "240"});
    ASSERT_TRUE(win.ready());
    std::string err;
    X11FrameGrabber g;
    ASSERT_TRUE(g.open(windowSource(win.windowId()), 320, 240, false, 4, err)) << err;
    std::set<int> counters;
    auto steadyNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    int64_t last_taken = 0;
    for (int i = 0; i < 20; ++i) {
        PixelBufferRef frame;
        // Each frame says when the server read it: during the call that
        // returned it, so a recording can place it by that however late the
        // call ran.
        int64_t taken = 0;
        const int64_t before = steadyNs();
        ASSERT_EQ(grabFrame(g, frame, err, &taken), X11FrameGrabber::Result::Frame) << err;
        EXPECT_GE(taken, before);
        EXPECT_LE(taken, steadyNs());
        EXPECT_GT(taken, last_taken);
        last_taken = taken;
        counters.insert(pixelAt(frame, 2, 2).b);
        std::this_thread::sleep_for(15ms);
    }
    EXPECT_GE(counters.size(), 5u);
}

TEST(X11FrameGrabber, ScalesToTheRequestedSize) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow win({"--color", "0000FF", "--width", "300", "--height", "200"});
    ASSERT_TRUE(win.ready());
    struct Case {
        int w, h;
    } cases[] = {{150, 100}, {600, 400}, {302, 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::string err;
        X11FrameGrabber g;
        ASSERT_TRUE(g.open(windowSource(win.windowId()), c.w, c.h, false, 2, err)) << err;
        PixelBufferRef frame;
        ASSERT_EQ(grabFrame(g, frame, err), X11FrameGrabber::Result::Frame) << err;
        EXPECT_EQ(frame->width(), c.w);
        EXPECT_EQ(frame->height(), c.h);
        Bgr mid = pixelAt(frame, c.w / 2, c.h / 2);
        EXPECT_EQ(mid.b, 255);
        EXPECT_EQ(mid.r, 0);
    }
}

TEST(X11FrameGrabber, ResizedWindowIsScaledIntoTheFrameSize) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow win({"--color", "00FF00", "--width", "200", "--height", "150"});
    ASSERT_TRUE(win.ready());
    std::string err;
    X11FrameGrabber g;
    ASSERT_TRUE(g.open(windowSource(win.windowId()), 200, 150, false, 3, err)) << err;
    auto conn = platform::X11Connection::open(err);
    ASSERT_NE(conn, nullptr) << err;
    Display* d = conn->display();
    GC gc = XCreateGC(d, win.windowId(), 0, nullptr);
    PixelBufferRef first;
    ASSERT_EQ(grabFrame(g, first, err), X11FrameGrabber::Result::Frame) << err;
    first.reset();
    struct Case {
        unsigned w, h;
        unsigned long color;  // a new one each time, so stale contents cannot pass
        int r, b;
    } cases[] = {{100, 80, 0xFF0000, 255, 0}, {400, 300, 0x0000FF, 0, 255}, {200, 150, 0xFF00FF, 255, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        XResizeWindow(d, win.windowId(), c.w, c.h);
        XSync(d, False);
        std::this_thread::sleep_for(50ms);  // the window repaints what the resize exposed
        // Colour over the right half of the new size: only a grab of the
        // resized window (scaled to 200x150) shows it on the right.
        XSetForeground(d, gc, c.color);
        XFillRectangle(d, win.windowId(), gc, static_cast<int>(c.w / 2), 0, c.w - c.w / 2, c.h);
        XSync(d, False);
        bool seen = false;
        for (int i = 0; i < 100 && !seen; ++i) {
            PixelBufferRef frame;
            ASSERT_EQ(grabFrame(g, frame, err), X11FrameGrabber::Result::Frame) << err;
            ASSERT_EQ(frame->width(), 200);
            ASSERT_EQ(frame->height(), 150);
            Bgr right = pixelAt(frame, 160, 75), left = pixelAt(frame, 40, 75);
            seen = right.r == c.r && right.b == c.b && right.g == 0 && left.g == 255;
            if (!seen) std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(seen);
    }
    XFreeGC(d, gc);
}

TEST(X11FrameGrabber, FramesInFlightAreBounded) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow win({"--width", "64", "--height", "64"});
    ASSERT_TRUE(win.ready());
    // Buffers are made as consumers hold on to frames, up to the bound.
    for (int buffers : {2, 5}) {
        SCOPED_TRACE(buffers);
        std::string err;
        X11FrameGrabber g;
        ASSERT_TRUE(g.open(windowSource(win.windowId()), 64, 64, false, buffers, err)) << err;
        std::vector<PixelBufferRef> held(static_cast<size_t>(buffers));
        ASSERT_EQ(grabFrame(g, held[0], err), X11FrameGrabber::Result::Frame);
        for (int i = 1; i < buffers; ++i) {
            paint(win.windowId(), 0x102030 + static_cast<unsigned long>(i));
            ASSERT_EQ(g.grab(held[static_cast<size_t>(i)], err), X11FrameGrabber::Result::Frame);
        }
        paint(win.windowId(), 0x203040);
        PixelBufferRef next;
        EXPECT_EQ(g.grab(next, err), X11FrameGrabber::Result::Skipped);  // every buffer is held
        held[0].reset();
        EXPECT_EQ(g.grab(next, err), X11FrameGrabber::Result::Frame);  // the change was not lost
    }
}

TEST(X11FrameGrabber, ClosedWindowIsGoneAndHeldFramesStayReadable) {
    CORVANTA_REQUIRE_DISPLAY();
    auto win = std::make_unique<TestWindow>(std::vector<std::string>{"--color", "FF00FF", "--width", "80", "--height", "60"});
    ASSERT_TRUE(win->ready());
    const unsigned long id = win->windowId();
    std::string err;
    X11FrameGrabber g;
    ASSERT_TRUE(g.open(windowSource(id), 80, 60, false, 3, err)) << err;
    PixelBufferRef held;
    ASSERT_EQ(grabFrame(g, held, err), X11FrameGrabber::Result::Frame);
    win->close();

    X11FrameGrabber::Result r = X11FrameGrabber::Result::Frame;
    for (int i = 0; i < 400 && r != X11FrameGrabber::Result::Gone; ++i) {
        PixelBufferRef f;
        r = g.grab(f, err);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(r, X11FrameGrabber::Result::Gone);
    EXPECT_EQ(err, "window " + std::to_string(id) + " closed");
    g.close();
    EXPECT_EQ(pixelAt(held, 40, 30).r, 255);  // the segment outlives the grabber

    X11FrameGrabber again;
    EXPECT_FALSE(again.open(windowSource(id), 80, 60, false, 2, err));
    EXPECT_EQ(err, "window " + std::to_string(id) + " not found");
}

// A frozen picture yields no new frames; drawing, or the cursor moving over
// the picture, does. Checked on the window's own pixmap and on the screen
// around it (where the drawing happens in a child of the root).
TEST(X11FrameGrabber, OnlyChangesAreReadAgain) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow win({"--color", "000000", "--x", "100", "--y", "100", "--width", "200", "--height", "150"});
    ASSERT_TRUE(win.ready());
    warpPointer(700, 700);
    CaptureSource area;
    area.x = 50;
    area.y = 50;
    area.width = 300;
    area.height = 250;
    struct Case {
        const char* label;
        CaptureSource source;
        int width, height;
    } cases[] = {{"window", windowSource(win.windowId()), 200, 150}, {"screen", area, 300, 250}};
    using R = X11FrameGrabber::Result;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string err;
        X11FrameGrabber g;
        ASSERT_TRUE(g.open(c.source, c.width, c.height, true, 3, err)) << err;
        PixelBufferRef f;
        ASSERT_EQ(grabFrame(g, f, err), R::Frame) << err;
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(g.grab(f, err), R::Unchanged);
        }
        paint(win.windowId(), 0xFFFFFF);
        EXPECT_EQ(g.grab(f, err), R::Frame);
        EXPECT_EQ(g.grab(f, err), R::Unchanged);

        warpPointer(150, 150);  // onto the window
        EXPECT_EQ(g.grab(f, err), R::Frame);
        warpPointer(160, 150);
        EXPECT_EQ(g.grab(f, err), R::Frame);
        EXPECT_EQ(g.grab(f, err), R::Unchanged);
        warpPointer(700, 700);  // away: the frame loses the cursor once
        EXPECT_EQ(g.grab(f, err), R::Frame);
        warpPointer(710, 700);
        EXPECT_EQ(g.grab(f, err), R::Unchanged);
    }
}

TEST(X11FrameGrabber, CursorIsDrawnWhenAsked) {
    CORVANTA_REQUIRE_DISPLAY();
    TestWindow win({"--color", "000000", "--x", "100", "--y", "100", "--width", "200", "--height", "200"});
    ASSERT_TRUE(win.ready());
    {
        std::string err;
        auto conn = platform::X11Connection::open(err);
        ASSERT_NE(conn, nullptr) << err;
        XWarpPointer(conn->display(), None, conn->root(), 0, 0, 0, 0, 200, 200);
        XSync(conn->display(), False);
    }
    auto litPixels = [&](bool cursor) {
        std::string err;
        X11FrameGrabber g;
        EXPECT_TRUE(g.open(windowSource(win.windowId()), 200, 200, cursor, 2, err)) << err;
        PixelBufferRef f;
        EXPECT_EQ(grabFrame(g, f, err), X11FrameGrabber::Result::Frame) << err;
        int lit = 0;
        for (int y = 60; y < 140; ++y)
            for (int x = 60; x < 140; ++x) {
                Bgr p = pixelAt(f, x, y);
                if (p.r + p.g + p.b > 0) ++lit;
            }
        return lit;
    };
    EXPECT_EQ(litPixels(false), 0);
    EXPECT_GT(litPixels(true), 0);
}

TEST(X11FrameGrabber, NoDisplayIsAnError) {
    corvanta_test::ScopedEnv noDisplay("DISPLAY", ":54321");
    std::string err;
    X11FrameGrabber g;
    EXPECT_FALSE(g.open(CaptureSource{}, 64, 64, false, 2, err));
    EXPECT_NE(err.find("cannot open X display"), std::string::npos) << err;
}

TEST(CursorBlend, PremultipliedOverClippedToTheFrame) {
    // A 4x1 frame of grey (100); a 2x1 image placed at x = 3 so half falls outside.
    struct Case {
        const char* label;
        uint32_t argb;
        int x;
        uint8_t expect_b;  // pixel 3 (or untouched)
    } cases[] = {
        {"opaque replaces", 0xFF0A141E, 3, 0x1E},
        {"transparent leaves", 0x00000000, 3, 100},
        {"half alpha mixes", 0x80400000 | 0x40, 3, static_cast<uint8_t>(0x40 + (100 * 127 + 127) / 255)},
        {"entirely outside", 0xFFFFFFFF, 4, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        uint8_t frame[16];
        for (auto& v : frame) v = 100;
        uint32_t image[2] = {c.argb, c.argb};
        platform::blend_argb_premultiplied(frame, 4, 1, 16, image, 2, 1, c.x, 0);
        EXPECT_EQ(frame[12], c.expect_b);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(frame[i], 100);  // left of the image untouched
    }
}

}  // namespace
