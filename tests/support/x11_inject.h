#pragma once
// Injects keyboard and mouse input into the test display through XTEST, as
// a user at the keyboard would produce it; and maps or unmaps a window.

#include <memory>

namespace corvanta_test {

class X11Injector {
public:
    X11Injector();
    ~X11Injector();
    X11Injector(const X11Injector&) = delete;
    X11Injector& operator=(const X11Injector&) = delete;

    bool ok() const;
    // Keys by keysym (X11/keysym.h), e.g. XK_a, XK_Alt_L.
    void key(unsigned long keysym, bool down);
    void tap(unsigned long keysym);
    void button(unsigned int button, bool down);
    void click(unsigned int button);
    void moveTo(int x, int y);
    // Waits until the server has processed everything sent so far.
    void sync();
    // Keycode of a keysym on the test display (0 when none).
    int keycodeOf(unsigned long keysym);
    // Takes a window off the screen, or puts it back, as a window manager
    // does when the user minimizes or restores it; waits for the server.
    void setMapped(unsigned long window, bool mapped);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta_test
