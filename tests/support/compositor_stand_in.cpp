// Holds the screen's compositing-manager selection (_NET_WM_CM_S<n>), as a
// compositing manager does, so that programs on the test display believe
// one runs; it draws nothing (the server still shows each window's own
// pixels). Prints "ready" once it holds the selection, and lets it go when
// its stdin ends or it is killed. For the tests and benchmarks of what
// runs on a composited desktop; what happens without one is tested on the
// bare test display.
#include <X11/Xlib.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "compositor_stand_in: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Atom selection = XInternAtom(display, ("_NET_WM_CM_S" + std::to_string(screen)).c_str(), False);
    const Window owner = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, selection, owner, CurrentTime);
    if (XGetSelectionOwner(display, selection) != owner) {
        std::fprintf(stderr, "compositor_stand_in: another compositing manager holds the selection\n");
        return 1;
    }
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    XCloseDisplay(display);
    return 0;
}
