#include "platform/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/x11_connection.h"

namespace platform {

namespace x11_windows_detail {

struct XFreeDeleter {
    void operator()(void* p) const {
        if (p) XFree(p);
    }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

struct Atoms {
    Atom net_client_list_stacking, net_active_window, net_wm_pid, net_wm_name, utf8_string,
        wm_state, net_wm_window_type, type_desktop, type_dock, net_wm_state, state_above,
        state_hidden;
    explicit Atoms(Display* d) {
        const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW", "_NET_WM_PID",
                               "_NET_WM_NAME", "UTF8_STRING", "WM_STATE", "_NET_WM_WINDOW_TYPE",
                               "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",
                               "_NET_WM_STATE", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN"};
        Atom out[12] = {};
        XInternAtoms(d, const_cast<char**>(names), 12, False, out);
        net_client_list_stacking = out[0];
        net_active_window = out[1];
        net_wm_pid = out[2];
        net_wm_name = out[3];
        utf8_string = out[4];
        wm_state = out[5];
        net_wm_window_type = out[6];
        type_desktop = out[7];
        type_dock = out[8];
        net_wm_state = out[9];
        state_above = out[10];
        state_hidden = out[11];
    }
};

// Reads a property of 32-bit items (returned as longs by Xlib). Empty when absent.
std::vector<unsigned long> cardinals(Display* d, Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count,
                           &after, &raw) == Success &&
        raw != nullptr) {
        XPtr<unsigned char> hold(raw);
        if (format == 32 && actual == type) {
            auto* items = reinterpret_cast<unsigned long*>(raw);
            values.assign(items, items + count);
        }
    }
    return values;
}

bool hasProperty(Display* d, Window w, Atom property) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    bool present = XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &actual,
                                      &format, &count, &after, &raw) == Success &&
                   actual != None;
    if (raw) XFree(raw);
    return present;
}

std::string latin1ToUtf8(const unsigned char* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string windowTitle(Display* d, const Atoms& atoms, Window w) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d, w, atoms.net_wm_name, 0, 65536, False, atoms.utf8_string, &actual,
                           &format, &count, &after, &raw) == Success &&
        raw != nullptr) {
        XPtr<unsigned char> hold(raw);
        if (actual == atoms.utf8_string && format == 8) return std::string(reinterpret_cast<char*>(raw), count);
    }
    XTextProperty prop{};
    if (XGetWMName(d, w, &prop) && prop.value) {
        XPtr<unsigned char> hold(prop.value);
        if (prop.format == 8) {
            if (prop.encoding == atoms.utf8_string)
                return std::string(reinterpret_cast<char*>(prop.value), prop.nitems);
            if (prop.encoding == XA_STRING) return latin1ToUtf8(prop.value, prop.nitems);
            // Compound text and others: convert through the locale when possible.
            char** list = nullptr;
            int n = 0;
            if (Xutf8TextPropertyToTextList(d, &prop, &list, &n) >= Success && list) {
                std::string title = n > 0 && list[0] ? list[0] : "";
                XFreeStringList(list);
                return title;
            }
        }
    }
    return {};
}

std::string windowClass(Display* d, Window w) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return {};
    std::string name = hint.res_class && *hint.res_class ? hint.res_class
                       : hint.res_name                   ? hint.res_name
                                                         : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return name;
}

int32_t resourcePid(Display* d, Window w) {
    int event_base = 0, error_base = 0;
    if (!XResQueryExtension(d, &event_base, &error_base)) return 0;
    XResClientIdSpec spec{};
    spec.client = w;
    spec.mask = XRES_CLIENT_ID_PID_MASK;
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d, 1, &spec, &count, &values) != Success) return 0;
    int32_t pid = 0;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
            pid_t p = XResGetClientPid(&values[i]);
            if (p > 0) pid = static_cast<int32_t>(p);
        }
    }
    XResClientIdsDestroy(count, values);
    return pid;
}

int32_t windowPid(Display* d, const Atoms& atoms, Window w) {
    auto pids = cardinals(d, w, atoms.net_wm_pid, XA_CARDINAL);
    if (!pids.empty() && pids[0] > 0 && pids[0] <= 0x7fffffffUL) return static_cast<int32_t>(pids[0]);
    return resourcePid(d, w);
}

// Finds the window that carries WM_STATE at or below `w` (the client inside
// a window manager's frame). Depth-first, bounded.
Window clientBelow(Display* d, const Atoms& atoms, Window w, int depth) {
    if (hasProperty(d, w, atoms.wm_state)) return w;
    if (depth <= 0) return None;
    Window root_ret = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root_ret, &parent, &children, &n)) return None;
    XPtr<Window> hold(children);
    for (unsigned int i = n; i-- > 0;) {
        Window found = clientBelow(d, atoms, children[i], depth - 1);
        if (found != None) return found;
    }
    return None;
}

struct Candidate {
    Window frame;   // child of the root (stacking order lives here)
    Window client;  // the application's window
};

Candidate candidateOf(Display* d, const Atoms& atoms, Window frame) {
    Window client = clientBelow(d, atoms, frame, 2);
    // Without a window manager nothing carries WM_STATE: the frame is the client.
    return {frame, client != None ? client : frame};
}

// Top-level windows, front to back. Each one's answers renew `bound`: a
// long list is no sign of a server that does not answer.
std::vector<Candidate> topLevel(Display* d, const Atoms& atoms, Window root, X11Bound& bound) {
    std::vector<Candidate> out;
    Window root_ret = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root_ret, &parent, &children, &n)) return out;
    XPtr<Window> hold(children);
    // XQueryTree lists bottom to top.
    for (unsigned int i = n; i-- > 0;) {
        bound.renew();
        out.push_back(candidateOf(d, atoms, children[i]));
    }
    return out;
}

std::optional<X11Window> describe(Display* d, const Atoms& atoms, Window root, const Candidate& c) {
    X11ErrorTrap trap(d);
    XWindowAttributes frame_attrs{};
    if (!XGetWindowAttributes(d, c.frame, &frame_attrs) || trap.failed()) return std::nullopt;
    if (frame_attrs.map_state != IsViewable || frame_attrs.c_class != InputOutput) return std::nullopt;

    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, c.client, &attrs) || trap.failed()) return std::nullopt;

    auto types = cardinals(d, c.client, atoms.net_wm_window_type, XA_ATOM);
    if (std::find(types.begin(), types.end(), atoms.type_desktop) != types.end()) return std::nullopt;
    auto states = cardinals(d, c.client, atoms.net_wm_state, XA_ATOM);
    if (std::find(states.begin(), states.end(), atoms.state_hidden) != states.end()) return std::nullopt;

    X11Window info;
    info.id = c.client;
    int rx = 0, ry = 0;
    Window unused = None;
    if (XTranslateCoordinates(d, c.client, root, 0, 0, &rx, &ry, &unused)) {
        info.x = rx;
        info.y = ry;
    }
    info.width = attrs.width;
    info.height = attrs.height;
    if (frame_attrs.override_redirect) {
        info.layer = 101;
    } else if (std::find(types.begin(), types.end(), atoms.type_dock) != types.end()) {
        info.layer = 20;
    } else if (std::find(states.begin(), states.end(), atoms.state_above) != states.end()) {
        info.layer = 3;
    }
    info.title = windowTitle(d, atoms, c.client);
    info.app_name = windowClass(d, c.client);
    info.pid = windowPid(d, atoms, c.client);
    if (trap.failed()) return std::nullopt;  // the window went away while we asked
    return info;
}

// The child of the root that `w` lies in (`w` itself when it is one); None
// for the root or a window that is gone.
Window topLevelFrameOf(Display* d, Window root, Window w) {
    Window current = w;
    for (int guard = 0; guard < 64 && current != None && current != root; ++guard) {
        Window root_ret = None, parent = None, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, current, &root_ret, &parent, &children, &n)) return None;
        if (children) XFree(children);
        if (parent == root) return current;
        current = parent;
    }
    return None;
}

Window topLevelClientOf(Display* d, const Atoms& atoms, Window root, Window w) {
    const Window frame = topLevelFrameOf(d, root, w);
    return frame != None ? candidateOf(d, atoms, frame).client : None;
}

}  // namespace x11_windows_detail

bool x11_list_windows(std::vector<X11Window>& out, std::string& err) {
    using namespace x11_windows_detail;
    auto conn = X11Connection::open(err);
    if (!conn) return false;
    Display* d = conn->display();
    X11Bound bound(*conn, "the window list");
    Atoms atoms(d);
    Window root = conn->root();
    out.clear();
    for (const Candidate& c : topLevel(d, atoms, root, bound)) {
        bound.renew();
        if (auto info = describe(d, atoms, root, c)) out.push_back(std::move(*info));
    }
    // What was read before the server went away is not the screen's list.
    if (conn->lost()) {
        out.clear();
        err = conn->lostText();
        return false;
    }
    return true;
}

bool x11_describe_window(uint64_t id, X11Window& out) {
    using namespace x11_windows_detail;
    std::string err;
    auto conn = X11Connection::open(err);
    if (!conn || id == 0) return false;
    Display* d = conn->display();
    X11Bound bound(*conn, "a window's description");
    Atoms atoms(d);
    Window root = conn->root();
    X11ErrorTrap trap(d);
    const Window frame = topLevelFrameOf(d, root, static_cast<Window>(id));
    if (frame == None || trap.failed()) return false;
    // Only a window the list would name by this id: a frame or a window
    // inside a client is not one.
    const Candidate c = candidateOf(d, atoms, frame);
    if (c.client != static_cast<Window>(id) || trap.failed()) return false;
    auto info = describe(d, atoms, root, c);
    if (!info || conn->lost()) return false;
    out = std::move(*info);
    return true;
}

bool x11_window_bounds(uint64_t id, int32_t& x, int32_t& y, int32_t& width, int32_t& height) {
    std::string err;
    auto conn = X11Connection::open(err);
    if (!conn || id == 0) return false;
    Display* d = conn->display();
    X11Bound bound(*conn, "a window's bounds");
    X11ErrorTrap trap(d);
    // A minimised or unmapped window still has its place and size; only a
    // destroyed one has none.
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, static_cast<Window>(id), &attrs) || trap.failed()) return false;
    int rx = 0, ry = 0;
    Window unused = None;
    if (!XTranslateCoordinates(d, static_cast<Window>(id), conn->root(), 0, 0, &rx, &ry, &unused) ||
        trap.failed() || conn->lost())
        return false;
    x = rx;
    y = ry;
    width = attrs.width;
    height = attrs.height;
    return true;
}

bool x11_list_screens(std::vector<X11Screen>& out, std::string& err) {
    auto conn = X11Connection::open(err);
    if (!conn) return false;
    Display* d = conn->display();
    X11Bound bound(*conn, "the screen list");
    out.clear();
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(d, &event_base, &error_base)) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, conn->root(), True, &count);
        for (int i = 0; monitors && i < count; ++i) {
            const XRRMonitorInfo& m = monitors[i];
            X11Screen s;
            s.id = m.noutput > 0 ? static_cast<uint64_t>(m.outputs[0]) : static_cast<uint64_t>(i + 1);
            char* name = m.name != None ? XGetAtomName(d, m.name) : nullptr;
            if (name) {
                s.name = name;
                XFree(name);
            }
            s.x = m.x;
            s.y = m.y;
            s.width = m.width;
            s.height = m.height;
            s.primary = m.primary;
            out.push_back(std::move(s));
        }
        if (monitors) XRRFreeMonitors(monitors);
    }
    if (out.empty()) {
        X11Screen s;
        s.name = "root";
        s.width = DisplayWidth(d, conn->screen());
        s.height = DisplayHeight(d, conn->screen());
        s.primary = true;
        out.push_back(std::move(s));
    }
    std::stable_partition(out.begin(), out.end(), [](const X11Screen& s) { return s.primary; });
    if (conn->lost()) {
        out.clear();
        err = conn->lostText();
        return false;
    }
    return true;
}

uint64_t x11_active_window() {
    using namespace x11_windows_detail;
    std::string err;
    auto conn = X11Connection::open(err);
    if (!conn) return 0;
    Display* d = conn->display();
    X11Bound bound(*conn, "the active window");
    Atoms atoms(d);
    Window root = conn->root();
    X11ErrorTrap trap(d);

    auto active = cardinals(d, root, atoms.net_active_window, XA_WINDOW);
    if (!active.empty() && active[0] != None) {
        Window client = topLevelClientOf(d, atoms, root, active[0]);
        if (client != None && !trap.failed() && !conn->lost()) return client;
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus != None && focus != PointerRoot && focus != root) {
        Window client = topLevelClientOf(d, atoms, root, focus);
        if (client != None && !trap.failed() && !conn->lost()) return client;
    }
    if (conn->lost()) return 0;
    for (const Candidate& c : topLevel(d, atoms, root, bound)) {
        bound.renew();
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(d, c.frame, &attrs) && attrs.map_state == IsViewable &&
            attrs.c_class == InputOutput && !attrs.override_redirect && attrs.width > 1 &&
            attrs.height > 1)
            return c.client;
    }
    return 0;
}

int32_t x11_window_pid(uint64_t id) {
    using namespace x11_windows_detail;
    std::string err;
    auto conn = X11Connection::open(err);
    if (!conn || id == 0) return 0;
    Display* d = conn->display();
    X11Bound bound(*conn, "a window's process");
    Atoms atoms(d);
    X11ErrorTrap trap(d);
    int32_t pid = windowPid(d, atoms, static_cast<Window>(id));
    return trap.failed() || conn->lost() ? 0 : pid;
}

}  // namespace platform
