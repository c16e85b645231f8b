#include "support/x11_inject.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace corvanta_test {

struct X11Injector::Impl {
    Display* display = nullptr;
};

X11Injector::X11Injector() : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(nullptr);
    int ev = 0, err = 0, major = 0, minor = 0;
    if (impl_->display && !XTestQueryExtension(impl_->display, &ev, &err, &major, &minor)) {
        XCloseDisplay(impl_->display);
        impl_->display = nullptr;
    }
}

X11Injector::~X11Injector() {
    if (impl_->display) XCloseDisplay(impl_->display);
}

bool X11Injector::ok() const { return impl_->display != nullptr; }

int X11Injector::keycodeOf(unsigned long keysym) {
    return ok() ? XKeysymToKeycode(impl_->display, keysym) : 0;
}

void X11Injector::key(unsigned long keysym, bool down) {
    if (!ok()) return;
    XTestFakeKeyEvent(impl_->display, XKeysymToKeycode(impl_->display, keysym), down ? True : False, CurrentTime);
    XFlush(impl_->display);
}

void X11Injector::setMapped(unsigned long window, bool mapped) {
    if (!ok()) return;
    if (mapped) {
        XMapWindow(impl_->display, static_cast<Window>(window));
    } else {
        XUnmapWindow(impl_->display, static_cast<Window>(window));
    }
    XSync(impl_->display, False);
}

void X11Injector::tap(unsigned long keysym) {
    key(keysym, true);
    key(keysym, false);
}

void X11Injector::button(unsigned int button, bool down) {
    if (!ok()) return;
    XTestFakeButtonEvent(impl_->display, button, down ? True : False, CurrentTime);
    XFlush(impl_->display);
}

void X11Injector::click(unsigned int b) {
    button(b, true);
    button(b, false);
}

void X11Injector::moveTo(int x, int y) {
    if (!ok()) return;
    XTestFakeMotionEvent(impl_->display, -1, x, y, CurrentTime);
    XFlush(impl_->display);
}

void X11Injector::sync() {
    if (ok()) XSync(impl_->display, False);
}

}  // namespace corvanta_test
