#include "platform/x11_permissions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/record.h>

#include <string>

#include "platform/x11_connection.h"

namespace platform {

bool x11_screen_capture_permitted() {
    std::string err;
    auto conn = X11Connection::open(err);
    if (!conn) return false;
    Display* d = conn->display();
    X11Bound bound(*conn, "reading a pixel of the screen");
    X11ErrorTrap trap(d);
    XImage* image = XGetImage(d, static_cast<Window>(conn->root()), 0, 0, 1, 1, AllPlanes, ZPixmap);
    bool ok = image != nullptr && !trap.failed() && !conn->lost();
    if (image) XDestroyImage(image);
    return ok;
}

bool x11_input_monitoring_permitted() {
    std::string err;
    auto conn = X11Connection::open(err);
    if (!conn) return false;
    Display* d = conn->display();
    X11Bound bound(*conn, "a RECORD context's set-up");
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(d, &major, &minor)) return false;
    XRecordRange* range = XRecordAllocRange();
    if (!range) return false;
    range->device_events.first = KeyPress;
    range->device_events.last = KeyPress;
    XRecordClientSpec clients = XRecordAllClients;
    X11ErrorTrap trap(d);
    XRecordContext context = XRecordCreateContext(d, 0, &clients, 1, &range, 1);
    bool ok = context != 0 && !trap.failed() && !conn->lost();
    if (context != 0) XRecordFreeContext(d, context);
    XFree(range);
    return ok;
}

}  // namespace platform
