#pragma once
// Shared X11 plumbing: opening connections, trapping protocol errors, and
// surviving the X server going away.
//
// Each user of X (window queries, capture, the event source) opens its own
// connection and uses it from one thread at a time. Xlib's default error
// handler exits the process; we install one that never does: errors raised
// while an X11ErrorTrap is active on the calling thread are recorded there,
// others are logged and ignored. A window closing under us is an ordinary
// failure, never a crash.
//
// The X server going away (a crash, the session ending) breaks every
// connection to it, and Xlib's default I/O error handling then exits the
// process. Each connection gets an I/O error exit handler of its own (libX11
// 1.7 and later) that marks it lost, says so in the log and returns; Xlib
// then makes every later call on that connection return at once. Its owner
// sees lost(), stops using it (never XNextEvent: libX11 1.8.4 dereferences an
// empty queue there after an I/O error) and opens a new one when it wants X
// again, which works as soon as a server runs on the display again. A server
// lost while a connection is being opened (before its handler is set) ends
// that open only: it fails like an open of a display that is not there.

#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace platform {

class X11Connection {
public:
    // Connects to $DISPLAY (or `displayName` when given). Returns nullptr and
    // fills err when no display can be opened.
    static std::unique_ptr<X11Connection> open(std::string& err, const char* displayName = nullptr);
    ~X11Connection();

    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }
    unsigned long root() const;
    int screen() const;
    // The display's name as opened, such as ":0".
    const std::string& name() const;
    // The connection broke (the X server went away): nothing done on it
    // reaches a server any more.
    bool lost() const;
    // "the X display :0 went away", for a caller's error line.
    std::string lostText() const;

    struct State;

private:
    X11Connection(Display* display, std::unique_ptr<State> state);
    Display* display_;
    std::unique_ptr<State> state_;  // the exit handler's, at a fixed address
};

// Records X protocol errors raised on `display` by the calling thread while
// it lives. failed() first makes sure every request made before it has been
// answered (syncing with the server only when one is still outstanding).
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    bool failed();
    int errorCode() const { return error_code_; }
    // e.g. "BadWindow (invalid Window parameter)"
    std::string errorText() const;

private:
    friend struct X11ErrorTrapAccess;
    Display* display_;
    X11ErrorTrap* previous_;
    int error_code_ = 0;
    unsigned char request_code_ = 0;
};

}  // namespace platform
