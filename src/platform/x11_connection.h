#pragma once
// Shared X11 plumbing: opening connections, trapping protocol errors,
// surviving the X server going away, and bounding every wait on a server
// that is there but does not answer.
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
//
// A server that is stopped or hung (SIGSTOP, a frozen compositor holding
// it) leaves every connection open and every round trip waiting, and says
// nothing; only a bound on the wait tells it from a slow one. An open first
// asks the server for a set-up on a socket of its own, within
// kX11AnswerBound: an XOpenDisplay that waits on a stopped server holds
// Xlib's global lock, which every other open, close and extension call on
// every connection needs. Only then does Xlib open it, on the thread that
// makes the opens ("X11Open"), waited for within the rest of the bound; one
// that waits all the same (the server stopped in between) has the socket it
// waits on shut at the bound, so that the lock goes free, and another thread
// makes the opens from then on. Round trips are bounded by an X11Bound held
// around them.
// A wait past its bound is given up: the connection is abandoned (its
// socket is shut for reading, so the call waiting on it returns at once,
// Xlib sends nothing on it again, and lost() says so) with a line in the
// log, and the display is marked as not answering. Until it answers an open
// again (a thread "X11Probe" waits for that), every open of it fails at
// once and every bound armed on it gives its connection up at once, so only
// the first wait is a long one. A call made without a bound (a frame grab)
// waits for as long as the server does, until its owner abandons the
// connection.
//
// Threads: a connection is used by one thread at a time; abandon() and
// X11Bound may be used on any thread. One lock (the module's) guards the
// armed bounds and which displays do not answer; a connection's own lock
// guards its duplicate of the socket, which abandon() shuts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace platform {

// How long the X server gets to answer an open, or the round trips that an
// X11Bound guards, before the wait is given up.
inline constexpr std::chrono::milliseconds kX11AnswerBound{2000};

class X11Connection {
public:
    // Connects to $DISPLAY (or `displayName` when given). Returns nullptr and
    // fills err when no display can be opened, or its server does not answer
    // within kX11AnswerBound (or is known not to answer).
    static std::unique_ptr<X11Connection> open(std::string& err, const char* displayName = nullptr);
    // A close that the server does not answer in time is given up.
    ~X11Connection();

    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }
    unsigned long root() const;
    int screen() const;
    // The display's name as opened, such as ":0".
    const std::string& name() const;
    // The connection broke (the X server went away) or was abandoned:
    // nothing done on it reaches a server any more.
    bool lost() const;
    // "the X display :0 went away" (or "... did not answer"), for a caller's
    // error line.
    std::string lostText() const;

    // The connection as other threads may hold it: they can bound waits on
    // it or abandon it, also after it closed (then neither does anything).
    struct State;
    using Handle = std::shared_ptr<State>;
    Handle handle() const { return state_; }

    // Gives the connection up, from any thread: a call waiting on it returns
    // at once, and every later one does too. `why` goes to the log.
    static void abandon(const Handle& handle, const std::string& why);

private:
    X11Connection(Display* display, std::shared_ptr<State> state);
    Display* display_;
    std::shared_ptr<State> state_;  // the exit handler's, at a fixed address
};

// While it lives, the connection must be answered within `bound` of its
// construction (or of its last renew()); past that it is abandoned and its
// display marked as not answering (see above). `what` names the wait in the
// log, e.g. "the window list". Armed on a display known not to answer, it
// gives the connection up at once.
class X11Bound {
public:
    X11Bound(const X11Connection& connection, const char* what, std::chrono::milliseconds bound = kX11AnswerBound);
    X11Bound(X11Connection::Handle handle, const char* what, std::chrono::milliseconds bound = kX11AnswerBound);
    ~X11Bound();
    X11Bound(const X11Bound&) = delete;
    X11Bound& operator=(const X11Bound&) = delete;

    // The server answered: the bound counts from now again (a long listing
    // renews it per window, so only a wait for one answer is bounded).
    void renew();

    struct Armed;

private:
    std::unique_ptr<Armed> armed_;
};

// Tells whether an X wait on the calling thread was given up for want of an
// answer (an open that timed out or met a display known not to answer, a
// bound that expired) since it was made: a listing that fails because the
// server does not answer is not an empty screen.
class X11AnswerCheck {
public:
    X11AnswerCheck();
    bool unanswered() const;

private:
    uint64_t start_;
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
