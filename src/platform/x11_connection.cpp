#include "platform/x11_connection.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <mutex>

#include "util/logger.h"

namespace platform {

struct X11Connection::State {
    std::string name;
    std::atomic<bool> lost{false};
};

namespace x11_connection_detail {

thread_local X11ErrorTrap* t_trap = nullptr;
// Set on a thread while XOpenDisplay runs there: where a connection that
// breaks before it has its own exit handler goes back to.
thread_local std::jmp_buf* t_opening = nullptr;
thread_local Display* t_broken_open = nullptr;

int errorHandler(Display* display, XErrorEvent* event);
int ioErrorHandler(Display* display);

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
        XSetIOErrorHandler(&ioErrorHandler);
    });
}

// Xlib calls this, after the I/O error handler, on the thread whose call
// found the connection broken; when it returns, that call and every later
// one on the display return at once.
void exitHandler(Display* display, void* data) {
    auto* state = static_cast<X11Connection::State*>(data);
    // Xlib takes the display's user lock for an exit that no longer comes;
    // left held, a close from any other thread would wait for it forever.
    XUnlockDisplay(display);
    if (state == nullptr || state->lost.exchange(true)) return;
    LOG_ERROR("x11: lost the connection to the X display " + state->name +
              " (the X server went away: it crashed or its session ended); what used it stops, and X is opened "
              "again once a server runs on that display");
}

// Opens the display; nullptr when it cannot be opened or its server went
// away during the open (`broken` then names the half-made display). No
// object with a destructor lives in this frame: the jump may leave it.
Display* openDisplay(const char* name, Display*& broken) {
    std::jmp_buf back;
    broken = nullptr;
    if (setjmp(back) != 0) {
        t_opening = nullptr;
        broken = t_broken_open;
        t_broken_open = nullptr;
        return nullptr;
    }
    t_opening = &back;
    Display* display = XOpenDisplay(name);
    t_opening = nullptr;
    return display;
}

std::string displayName(const char* name) {
    const char* shown = name ? name : XDisplayName(nullptr);
    return shown ? shown : "";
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

// Every connection of ours has its exit handler from right after its open,
// so returning here hands the error to it. Only a display still being opened
// has Xlib's own, which would exit the process: that open is abandoned
// instead (its memory stays allocated; its socket is closed).
int ioErrorHandler(Display* display) {
    if (t_opening != nullptr) {
        t_broken_open = display;
        std::longjmp(*t_opening, 1);
    }
    return 0;
}

}  // namespace x11_connection_detail

std::unique_ptr<X11Connection> X11Connection::open(std::string& err, const char* displayName) {
    using namespace x11_connection_detail;
    installHandlersOnce();
    Display* broken = nullptr;
    Display* display = openDisplay(displayName, broken);
    if (!display) {
        err = "cannot open X display \"" + x11_connection_detail::displayName(displayName) + "\"";
        if (broken != nullptr) {
            ::close(ConnectionNumber(broken));
            err += ": the X server went away during the open";
            LOG_WARN("x11: " + err);
        }
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->name = DisplayString(display);
    XSetIOErrorExitHandler(display, &exitHandler, state.get());
    return std::unique_ptr<X11Connection>(new X11Connection(display, std::move(state)));
}

X11Connection::X11Connection(Display* display, std::unique_ptr<State> state)
    : display_(display), state_(std::move(state)) {}

X11Connection::~X11Connection() {
    // Also after the server went away: Xlib then sends nothing and only
    // frees what it holds.
    if (display_) XCloseDisplay(display_);
}

const std::string& X11Connection::name() const { return state_->name; }

bool X11Connection::lost() const { return state_->lost.load(); }

std::string X11Connection::lostText() const { return "the X display " + state_->name + " went away"; }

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
