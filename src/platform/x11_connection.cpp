#include "platform/x11_connection.h"

#include <X11/Xlib.h>

#include <mutex>

#include "util/logger.h"

namespace platform {

namespace x11_connection_detail {

thread_local X11ErrorTrap* t_trap = nullptr;

int errorHandler(Display* display, XErrorEvent* event);

// Errors reach the handler no later than the reply of a later request, so
// once every request made so far has been answered there is nothing left to
// wait for; a sync then would only add a round trip (per captured frame).
void syncIfUnanswered(Display* display) {
    if (LastKnownRequestProcessed(display) < XNextRequest(display) - 1) XSync(display, False);
}

void installHandlersOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(&errorHandler);
    });
}

}  // namespace x11_connection_detail

struct X11ErrorTrapAccess {
    static bool record(X11ErrorTrap* trap, Display* display, const XErrorEvent& event) {
        for (X11ErrorTrap* t = trap; t != nullptr; t = t->previous_) {
            if (t->display_ == display) {
                if (t->error_code_ == 0) {
                    t->error_code_ = event.error_code;
                    t->request_code_ = event.request_code;
                }
                return true;
            }
        }
        return false;
    }
};

namespace x11_connection_detail {

int errorHandler(Display* display, XErrorEvent* event) {
    if (X11ErrorTrapAccess::record(t_trap, display, *event)) return 0;
    char text[128] = {0};
    XGetErrorText(display, event->error_code, text, sizeof(text));
    util::Logger::getInstance().logStructuredThrottled(
        util::LogLevel::WARN, "x11.error", "x11.error.untrapped", 10000,
        {{"error", text},
         {"request", std::to_string(event->request_code)},
         {"resource", std::to_string(event->resourceid)}},
        __FILE__, __LINE__);
    return 0;
}

}  // namespace x11_connection_detail

std::unique_ptr<X11Connection> X11Connection::open(std::string& err, const char* displayName) {
    x11_connection_detail::installHandlersOnce();
    Display* display = XOpenDisplay(displayName);
    if (!display) {
        const char* name = displayName ? displayName : XDisplayName(nullptr);
        err = std::string("cannot open X display \"") + (name ? name : "") + "\"";
        return nullptr;
    }
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
    if (display_) XCloseDisplay(display_);
}

unsigned long X11Connection::root() const { return DefaultRootWindow(display_); }

int X11Connection::screen() const { return DefaultScreen(display_); }

X11ErrorTrap::X11ErrorTrap(Display* display)
    : display_(display), previous_(x11_connection_detail::t_trap) {
    x11_connection_detail::installHandlersOnce();
    x11_connection_detail::t_trap = this;
}

X11ErrorTrap::~X11ErrorTrap() {
    // Errors of requests made inside the trap must land in it, not later in
    // whatever trap (or the logger) comes next.
    if (display_) x11_connection_detail::syncIfUnanswered(display_);
    x11_connection_detail::t_trap = previous_;
}

bool X11ErrorTrap::failed() {
    if (display_) x11_connection_detail::syncIfUnanswered(display_);
    return error_code_ != 0;
}

std::string X11ErrorTrap::errorText() const {
    if (error_code_ == 0) return {};
    char text[128] = {0};
    XGetErrorText(display_, error_code_, text, sizeof(text));
    return std::string(text) + " (request " + std::to_string(request_code_) + ")";
}

}  // namespace platform
