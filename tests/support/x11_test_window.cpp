// A small X client for tests: one window with a known title, class, pid and
// size, optionally animated. Prints "ready <window id>" once the window is
// mapped, then runs until stdin closes or it is signalled.
//
//   x11_test_window [--title T] [--class C] [--width W] [--height H] [--x X] [--y Y]
//                   [--color RRGGBB] [--fps N] [--no-pid]
//
// With --fps, a bar sweeps across the window and the top-left 8x8 block
// carries the frame counter in its blue channel, so captures can tell frames
// apart and tell this window's pixels from another's.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string title = "corvanta test window";
    std::string klass = "CorvantaTestWindow";
    int width = 320, height = 240, x = 10, y = 10, fps = 0;
    unsigned long color = 0x3366CC;
    bool set_pid = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--title") title = next();
        else if (a == "--class") klass = next();
        else if (a == "--width") width = std::atoi(next());
        else if (a == "--height") height = std::atoi(next());
        else if (a == "--x") x = std::atoi(next());
        else if (a == "--y") y = std::atoi(next());
        else if (a == "--fps") fps = std::atoi(next());
        else if (a == "--color") color = std::strtoul(next(), nullptr, 16);
        else if (a == "--no-pid") set_pid = false;
        else {
            std::fprintf(stderr, "x11_test_window: unknown argument %s\n", a.c_str());
            return 2;
        }
    }

    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x11_test_window: cannot open display\n");
        return 1;
    }
    int screen = DefaultScreen(d);
    Window root = RootWindow(d, screen);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = color;
    attrs.event_mask = StructureNotifyMask | ExposureMask;
    Window w = XCreateWindow(d, root, x, y, width, height, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWEventMask, &attrs);

    XStoreName(d, w, title.c_str());
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    XChangeProperty(d, w, net_wm_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    std::string instance = "corvanta-test-window";
    XClassHint hint{instance.data(), klass.data()};
    XSetClassHint(d, w, &hint);
    if (set_pid) {
        long pid = getpid();
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
    }
    XSizeHints size{};
    size.flags = PPosition | PSize;
    size.x = x;
    size.y = y;
    size.width = width;
    size.height = height;
    XSetWMNormalHints(d, w, &size);

    XMapRaised(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    bool ready = false;
    unsigned frame = 0;
    int fd = ConnectionNumber(d);
    auto next_frame = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(fps > 0 ? 1000000 / fps : 0);

    auto draw = [&] {
        XSetForeground(d, gc, color);
        XFillRectangle(d, w, gc, 0, 0, width, height);
        if (fps > 0) {
            int bar = static_cast<int>((frame * 8) % static_cast<unsigned>(width > 0 ? width : 1));
            XSetForeground(d, gc, 0xFFFFFF ^ color);
            XFillRectangle(d, w, gc, bar, 0, 16, height);
            XSetForeground(d, gc, (color & 0xFFFF00) | (frame & 0xFF));
            XFillRectangle(d, w, gc, 0, 0, 8, 8);
        }
        XFlush(d);
    };

    for (;;) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && !ready) {
                draw();
                XSync(d, False);
                std::printf("ready %lu\n", static_cast<unsigned long>(w));
                std::fflush(stdout);
                ready = true;
            } else if (ev.type == Expose && ev.xexpose.count == 0) {
                draw();
            } else if (ev.type == ConfigureNotify) {
                width = ev.xconfigure.width;
                height = ev.xconfigure.height;
            }
        }
        int timeout_ms = -1;
        if (fps > 0 && ready) {
            auto now = std::chrono::steady_clock::now();
            if (now >= next_frame) {
                ++frame;
                draw();
                next_frame += period;
                if (next_frame < now) next_frame = now + period;
            }
            timeout_ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next_frame - now).count());
            if (timeout_ms < 0) timeout_ms = 0;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) < 0) continue;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[64];
            if (read(STDIN_FILENO, buf, sizeof(buf)) <= 0) break;
        }
    }
    XCloseDisplay(d);
    return 0;
}
