#pragma once
// A connection to the test display for looking at other programs' windows.
//
// What XQueryTree lists may be gone a moment later (its program ended, or is
// ending), before the next request asks about it. Xlib's default error
// handler would then end the whole test process at once, leaving the
// programs the test started running and holding its output open. Here such
// a request only fails (the call returns 0, as for any window that is not
// there); every other error still goes to Xlib's default handler.
//
// Include it after the other headers: Xlib's macros (None, Bool, Status)
// break some of them.

#include <X11/Xlib.h>

namespace corvanta_test {

namespace x11_watch_detail {

using Handler = int (*)(Display*, XErrorEvent*);

inline Handler& xlibDefault() {
    static Handler handler = nullptr;
    return handler;
}

inline int tolerateVanishedWindows(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
    return xlibDefault() ? xlibDefault()(display, error) : 0;
}

}  // namespace x11_watch_detail

inline Display* openDisplayToWatch() {
    using namespace x11_watch_detail;
    const Handler previous = XSetErrorHandler(tolerateVanishedWindows);
    if (previous != tolerateVanishedWindows) xlibDefault() = previous;
    return XOpenDisplay(nullptr);
}

}  // namespace corvanta_test
