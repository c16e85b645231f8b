#include "platform/x11_connection.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "util/logger.h"
#include "util/thread_guard.h"

namespace platform {

struct X11Connection::State {
    std::string name;  // as the server's display string, for the log
    std::string key;   // the name it was opened by: whose answers are judged
    std::atomic<bool> lost{false};       // broke: the server went away
    std::atomic<bool> abandoned{false};  // given up by us
    std::mutex mutex;                    // socket
    int socket = -1;  // a duplicate of the connection's socket; -1 once it closed
};

struct X11Bound::Armed {
    X11Connection::Handle handle;
    std::string what;
    std::chrono::milliseconds bound{0};
    std::chrono::steady_clock::time_point deadline;
    bool expired = false;  // under the module's lock
};

namespace x11_connection_detail {

using Clock = std::chrono::steady_clock;

// What the module knows across connections. Never destroyed: threads left
// waiting on a server that does not answer may outlive the process's exit.
struct Registry {
    std::mutex mutex;
    std::condition_variable wake;  // the watchdog's: a bound was armed
    std::vector<X11Bound::Armed*> armed;
    struct Health {
        bool unanswered = false;
        bool probing = false;  // an "X11Probe" waits for the display to answer
    };
    std::map<std::string, Health> displays;  // by the name they are opened by
    bool watching = false;                  // "X11Watchdog" runs
    std::shared_ptr<struct Opener> opener;   // "X11Open"
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// Waits given up on this thread for want of an answer (X11AnswerCheck).
thread_local uint64_t t_unanswered = 0;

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
    if (state->abandoned) return;  // said when it was given up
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

// The exit handler of a display nobody uses any more: it is only closed.
void quietExit(Display* display, void*) { XUnlockDisplay(display); }

// Closes a display whose open was given up, without waiting on its server.
void discard(Display* display, Display* broken) {
    if (broken != nullptr) ::close(ConnectionNumber(broken));
    if (display == nullptr) return;
    XSetIOErrorExitHandler(display, &quietExit, nullptr);
    ::shutdown(ConnectionNumber(display), SHUT_RD);
    XCloseDisplay(display);
}

// The display answered an open (or refused it: a server that went away is
// not one that hangs).
void answered(const std::string& key) {
    Registry& r = registry();
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        Registry::Health& health = r.displays[key];
        was = health.unanswered;
        health.unanswered = false;
    }
    if (was) LOG_INFO("x11: the X display " + key + " answers again");
}

// What the server of a local display did with a connection's set-up.
enum class SetUp {
    Answered,  // it answered (whatever it said)
    Refused,   // nothing takes connections there: no server
    Silent,    // it took the connection, or would, and said nothing in time
    Unknown,   // not a display on this machine: not asked
};

// The display's number when it is one on this machine (":0", ":0.1",
// "unix:0"); -1 otherwise.
int localDisplayNumber(const std::string& key) {
    const size_t colon = key.rfind(':');
    if (colon == std::string::npos) return -1;
    const std::string host = key.substr(0, colon);
    if (!host.empty() && host != "unix") return -1;
    int number = 0;
    size_t i = colon + 1;
    if (i >= key.size() || key[i] < '0' || key[i] > '9') return -1;
    for (; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
        number = number * 10 + (key[i] - '0');
        if (number > 65535) return -1;
    }
    return i == key.size() || key[i] == '.' ? number : -1;
}

// Asks a local display's server for a connection's set-up (no
// authorisation: a refusal is an answer too) and waits no longer than
// `timeoutMs` (-1: for as long as it takes) for the first byte of it. Xlib
// is not used: an XOpenDisplay that waits on a stopped server holds Xlib's
// global lock, which every other open, every extension's call and every
// close on every connection needs, for as long as it waits.
SetUp askForSetUp(const std::string& key, int timeoutMs) {
    const int number = localDisplayNumber(key);
    if (number < 0) return SetUp::Unknown;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    int fd = -1;
    bool busy = false;  // a listener whose queue is full: a server that takes nobody
    // The abstract name first, then the file, as XCB tries them.
    for (const bool abstract : {true, false}) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) return SetUp::Unknown;
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::copy(path.begin(), path.end(), at.sun_path + (abstract ? 1 : 0));
        // An abstract name is as long as its bytes, with no NUL at the end.
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + path.size());
        if (::connect(s, reinterpret_cast<sockaddr*>(&at), length) == 0) {
            fd = s;
            break;
        }
        busy = busy || errno == EAGAIN;
        ::close(s);
    }
    if (fd < 0) return busy ? SetUp::Silent : SetUp::Refused;
    // Byte order, protocol 11.0, no authorisation.
    const unsigned char request[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    SetUp outcome = SetUp::Silent;
    if (::send(fd, request, sizeof(request), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(request))) {
        pollfd p{fd, POLLIN, 0};
        int n = 0;
        do {
            n = ::poll(&p, 1, timeoutMs);
        } while (n < 0 && errno == EINTR);
        if (n > 0) outcome = SetUp::Answered;  // its answer, or its end: it is there and not stuck
    } else {
        outcome = SetUp::Refused;
    }
    ::close(fd);
    return outcome;
}

// On "X11Probe": waits for the display's server to answer a set-up.
void probe(const std::string& key) {
    while (askForSetUp(key, -1) == SetUp::Silent) {
        // A full queue of connections: try again in a while.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.displays[key].probing = false;
    }
    answered(key);
}

struct Expired {
    X11Connection::Handle handle;
    std::string why;
};

// Under the registry's lock: every bound armed on the display expires, and
// until it answers an open again, no wait on it is made. True when that is
// news (the caller says so in the log).
bool markUnansweredLocked(Registry& r, const std::string& key, std::vector<Expired>& expired) {
    Registry::Health& health = r.displays[key];
    const bool news = !health.unanswered;
    health.unanswered = true;
    for (X11Bound::Armed* armed : r.armed) {
        if (armed->expired || armed->handle->key != key) continue;
        armed->expired = true;
        expired.push_back({armed->handle, "the display does not answer (" + armed->what + ")"});
    }
    if (!health.probing) {
        try {
            util::startThread("X11Probe", [key] { probe(key); }).detach();
            health.probing = true;
        } catch (const std::exception&) {
            // Without a probe the next bound's expiry tries again.
        }
    }
    return news;
}

void sayUnanswered(const std::string& key, const std::string& what, std::chrono::milliseconds waited) {
    LOG_WARN("x11: the X display " + key + " does not answer (" + what + " waited " +
             std::to_string(waited.count()) +
             " ms): what waits on it is given up, and it is used again once it answers an open");
}

void giveUp(const std::vector<Expired>& expired) {
    for (const Expired& e : expired) X11Connection::abandon(e.handle, e.why);
}

// On "X11Watchdog": expires the bounds whose time is up.
void watch() {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::vector<Expired> expired;
        struct News {
            std::string key, what;
            std::chrono::milliseconds waited;
        };
        std::vector<News> news;
        Clock::time_point next = Clock::time_point::max();
        for (X11Bound::Armed* armed : r.armed) {
            if (armed->expired) continue;
            if (armed->deadline > now) {
                next = std::min(next, armed->deadline);
                continue;
            }
            armed->expired = true;
            expired.push_back({armed->handle, "no answer within " + std::to_string(armed->bound.count()) +
                                                  " ms (" + armed->what + ")"});
            const std::string key = armed->handle->key;
            if (markUnansweredLocked(r, key, expired)) news.push_back({key, armed->what, armed->bound});
        }
        if (!expired.empty()) {
            lock.unlock();
            for (const News& n : news) sayUnanswered(n.key, n.what, n.waited);
            giveUp(expired);
            lock.lock();
            continue;
        }
        if (next == Clock::time_point::max()) {
            r.wake.wait(lock);
        } else {
            r.wake.wait_until(lock, next);
        }
    }
}

// An open made on "X11Open", waited for by the caller no longer than the bound.
struct PendingOpen {
    std::string key;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;  // its caller gave up on it
    bool cut = false;        // and shut the socket it waited on
    Display* display = nullptr;
    Display* broken = nullptr;
};

void runOpen(PendingOpen& pending) {
    Display* broken = nullptr;
    Display* display = openDisplay(pending.key.empty() ? nullptr : pending.key.c_str(), broken);
    {
        std::lock_guard<std::mutex> lock(pending.mutex);
        if (!pending.abandoned) {
            pending.display = display;
            pending.broken = broken;
            pending.done = true;
            pending.finished.notify_all();
            return;
        }
    }
    // Its caller went on without it: the server has answered at last (not
    // when the open failed because it was cut).
    bool cut = false;
    {
        std::lock_guard<std::mutex> lock(pending.mutex);
        cut = pending.cut;
    }
    if (display != nullptr || !cut) answered(pending.key);
    discard(display, broken);
}

// Whether `fd` is a connection to the server of the local display `key`.
bool connectedToDisplay(int fd, const std::string& key) {
    const int number = localDisplayNumber(key);
    if (number < 0) return false;
    sockaddr_un peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) return false;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    const size_t named = length - offsetof(sockaddr_un, sun_path);
    const char* name = peer.sun_path;
    if (named > 0 && name[0] == '\0') return std::string(name + 1, named - 1) == path;  // abstract
    return std::string(name, strnlen(name, named)) == path;
}

// The socket that the thread `tid` waits on in poll() for an open of the
// display `key` (XCB waits so for a server's set-up), read from the system
// call it is blocked in: its pollfd lies on that thread's stack, in this
// process, for as long as it waits. -1 when it waits on no such socket.
int socketAnOpenWaitsOn(pid_t tid, const std::string& key) {
    auto blockedIn = [&](unsigned long& call, unsigned long& fds, unsigned long& count) {
        const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
        std::FILE* in = std::fopen(file.c_str(), "re");
        if (in == nullptr) return false;
        const bool read = std::fscanf(in, "%lu %lx %lx", &call, &fds, &count) == 3;
        std::fclose(in);
        return read;
    };
    unsigned long call = 0, fds = 0, count = 0;
    if (!blockedIn(call, fds, count) || count != 1 || fds == 0) return -1;
    bool polls = call == SYS_ppoll;
#ifdef SYS_poll
    polls = polls || call == SYS_poll;
#endif
    if (!polls) return -1;
    pollfd waited{};
    std::memcpy(&waited, reinterpret_cast<const void*>(fds), sizeof(waited));
    if (waited.fd < 0 || !connectedToDisplay(waited.fd, key)) return -1;
    // Still in that same wait: the socket read is the one it waits on.
    unsigned long callAgain = 0, fdsAgain = 0, countAgain = 0;
    if (!blockedIn(callAgain, fdsAgain, countAgain) || callAgain != call || fdsAgain != fds) return -1;
    return waited.fd;
}

// The thread that makes the opens, one after another (Xlib makes them one at
// a time anyway): a thread of its own per open would cost a thread's start
// each, and an entry in the thread names each. One held up by a server that
// stopped just after it answered is left to it and replaced.
struct Opener {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<PendingOpen>> queue;
    std::shared_ptr<PendingOpen> current;  // being opened
    bool retired = false;                  // replaced: it ends after its current open
    std::atomic<pid_t> tid{0};             // its thread's

    void run() {
        tid = static_cast<pid_t>(::gettid());
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return retired || !queue.empty(); });
            if (retired) return;
            current = std::move(queue.front());
            queue.pop_front();
            std::shared_ptr<PendingOpen> pending = current;
            lock.unlock();
            runOpen(*pending);
            lock.lock();
            current.reset();
        }
    }
};

// Under the registry's lock: the opener, started when there is none yet.
// Null when no thread can be started.
std::shared_ptr<Opener> openerLocked(std::shared_ptr<Opener>& slot) {
    if (slot) return slot;
    auto opener = std::make_shared<Opener>();
    try {
        util::startThread("X11Open", [opener] { opener->run(); }).detach();
    } catch (const std::exception&) {
        return nullptr;
    }
    slot = opener;
    return opener;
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
    const std::string key = x11_connection_detail::displayName(displayName);
    err = "cannot open X display \"" + key + "\"";
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.displays[key].unanswered) {
            err += ": the X server does not answer (stopped or hung)";
            ++t_unanswered;
            return nullptr;
        }
    }
    auto unanswered = [&](const Clock::duration& waited) -> std::unique_ptr<X11Connection> {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited);
        std::vector<Expired> expired;
        bool news = false;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            news = markUnansweredLocked(r, key, expired);
        }
        if (news) sayUnanswered(key, "an open", ms);
        giveUp(expired);
        err += ": the X server did not answer within " + std::to_string(ms.count()) + " ms";
        ++t_unanswered;
        return nullptr;
    };
    // Xlib is given only a server that has just answered (see askForSetUp);
    // one that stops in between holds its open for the rest of the bound.
    const Clock::time_point began = Clock::now();
    if (askForSetUp(key, static_cast<int>(kX11AnswerBound.count())) == SetUp::Silent)
        return unanswered(Clock::now() - began);
    auto pending = std::make_shared<PendingOpen>();
    pending->key = key;
    std::shared_ptr<Opener> opener;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        opener = openerLocked(r.opener);
    }
    if (!opener) {
        err += ": no thread could be started for the open";
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(opener->mutex);
        opener->queue.push_back(pending);
    }
    opener->wake.notify_one();
    std::unique_lock<std::mutex> waiting(pending->mutex);
    if (!pending->finished.wait_until(waiting, began + kX11AnswerBound, [&] { return pending->done; })) {
        pending->abandoned = true;
        waiting.unlock();
        // An opener that waits on it opens nothing else meanwhile: a new one
        // takes what is queued.
        std::deque<std::shared_ptr<PendingOpen>> queued;
        bool stuck = false;
        {
            std::lock_guard<std::mutex> lock(opener->mutex);
            stuck = opener->current == pending;
            if (stuck) {
                opener->retired = true;
                queued.swap(opener->queue);
            } else {
                opener->queue.erase(std::remove(opener->queue.begin(), opener->queue.end(), pending),
                                    opener->queue.end());
            }
        }
        opener->wake.notify_one();
        if (stuck) {
            // It waits holding Xlib's global lock (the server stopped between
            // its answer to us and Xlib's open): every close and extension
            // call on every connection would wait with it. Its socket is shut,
            // so that the open fails and lets the lock go.
            const int fd = socketAnOpenWaitsOn(opener->tid.load(), key);
            if (fd >= 0) {
                {
                    std::lock_guard<std::mutex> lock(pending->mutex);
                    pending->cut = true;
                }
                ::shutdown(fd, SHUT_RD);
                LOG_WARN("x11: cut an open of the X display " + key +
                         " that waited on its server holding Xlib's lock, which every other X call needs");
            }
            std::shared_ptr<Opener> next;
            {
                std::lock_guard<std::mutex> lock(r.mutex);
                if (r.opener == opener) r.opener.reset();
                next = openerLocked(r.opener);
            }
            if (next) {
                {
                    std::lock_guard<std::mutex> lock(next->mutex);
                    for (auto& q : queued) next->queue.push_back(std::move(q));
                }
                next->wake.notify_one();
            }
        }
        return unanswered(Clock::now() - began);
    }
    Display* display = pending->display;
    Display* broken = pending->broken;
    waiting.unlock();
    if (!display) {
        if (broken != nullptr) {
            ::close(ConnectionNumber(broken));
            err += ": the X server went away during the open";
            LOG_WARN("x11: " + err);
        }
        return nullptr;
    }
    err.clear();
    auto state = std::make_shared<State>();
    state->name = DisplayString(display);
    state->key = key;
    state->socket = ::fcntl(ConnectionNumber(display), F_DUPFD_CLOEXEC, 0);
    XSetIOErrorExitHandler(display, &exitHandler, state.get());
    return std::unique_ptr<X11Connection>(new X11Connection(display, std::move(state)));
}

X11Connection::X11Connection(Display* display, std::shared_ptr<State> state)
    : display_(display), state_(std::move(state)) {}

X11Connection::~X11Connection() {
    // Also after the server went away: Xlib then sends nothing and only
    // frees what it holds. A server that does not answer has its bound.
    if (display_) {
        X11Bound closing(state_, "closing a connection");
        XCloseDisplay(display_);
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->socket >= 0) ::close(state_->socket);
    state_->socket = -1;
}

void X11Connection::abandon(const Handle& handle, const std::string& why) {
    if (!handle) return;
    const bool broken = handle->lost;  // before the wait it frees sees the end
    {
        std::lock_guard<std::mutex> lock(handle->mutex);
        if (handle->socket < 0 || handle->abandoned.exchange(true)) return;
        // Shut for reading: the wait sees the end of the connection, as
        // when the server goes away, and nothing is ever written again.
        ::shutdown(handle->socket, SHUT_RD);
    }
    if (!broken) LOG_WARN("x11: gave up a connection to the X display " + handle->name + ": " + why);
}

const std::string& X11Connection::name() const { return state_->name; }

bool X11Connection::lost() const { return state_->lost.load() || state_->abandoned.load(); }

std::string X11Connection::lostText() const {
    return "the X display " + state_->name + (state_->abandoned ? " did not answer" : " went away");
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

X11Bound::X11Bound(const X11Connection& connection, const char* what, std::chrono::milliseconds bound)
    : X11Bound(connection.handle(), what, bound) {}

X11Bound::X11Bound(X11Connection::Handle handle, const char* what, std::chrono::milliseconds bound)
    : armed_(std::make_unique<Armed>()) {
    using namespace x11_connection_detail;
    armed_->handle = std::move(handle);
    armed_->what = what;
    armed_->bound = bound;
    armed_->deadline = Clock::now() + bound;
    if (!armed_->handle) return;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.displays[armed_->handle->key].unanswered) {
            if (!r.watching) {
                try {
                    util::startThread("X11Watchdog", [] { watch(); }).detach();
                    r.watching = true;
                } catch (const std::exception&) {
                    return;  // unbounded, as before there were bounds
                }
            }
            r.armed.push_back(armed_.get());
            r.wake.notify_one();
            return;
        }
        armed_->expired = true;
    }
    X11Connection::abandon(armed_->handle, "the display does not answer (" + armed_->what + ")");
}

X11Bound::~X11Bound() {
    using namespace x11_connection_detail;
    Registry& r = registry();
    bool expired = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.armed.erase(std::remove(r.armed.begin(), r.armed.end(), armed_.get()), r.armed.end());
        expired = armed_->expired;
    }
    if (expired) ++t_unanswered;
}

void X11Bound::renew() {
    using namespace x11_connection_detail;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    armed_->deadline = Clock::now() + armed_->bound;
}

X11AnswerCheck::X11AnswerCheck() : start_(x11_connection_detail::t_unanswered) {}

bool X11AnswerCheck::unanswered() const { return x11_connection_detail::t_unanswered != start_; }

}  // namespace platform
