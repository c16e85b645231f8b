#pragma once
// Shared X11 plumbing: opening connections and trapping protocol errors.
//
// Each user of X (window queries, capture, the event source) opens its own
// connection and uses it from one thread at a time. Xlib's default error
// handler exits the process; we install one that never does: errors raised
// while an X11ErrorTrap is active on the calling thread are recorded there,
// others are logged and ignored. A window closing under us is an ordinary
// failure, never a crash.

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

private:
    explicit X11Connection(Display* display) : display_(display) {}
    Display* display_;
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
