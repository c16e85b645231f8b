#include "platform/x11_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/x11_capture.h"
#include "platform/x11_event_source.h"
#include "platform/x11_key_state.h"
#include "support/test_env.h"
#include "support/x11_server.h"
#include "util/logger.h"

// Xlib after gtest: its macros (Bool, None, Status) clash with gtest names.
#include <X11/Xlib.h>

namespace {

using platform::X11Connection;
using platform::X11ErrorTrap;
using namespace std::chrono_literals;

// Runs `work` on a thread of its own; a call that hangs (a lock left held
// by a connection that broke) ends the test binary instead of the suite.
void withinOrAbort(const char* what, std::function<void()> work, std::chrono::seconds limit = 20s) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return (deadlock)\n", what);
        std::abort();  // the future's destructor would wait forever
    }
    done.get();
}

std::string logText() {
    static corvanta_test::TempDir dir;
    util::LocalLogOptions options;
    options.log_directory = dir.str();
    return corvanta_test::readFile(util::Logger::getInstance(options).getLogFilePath());
}

TEST(X11Connection, UnreachableDisplayIsAnError) {
    std::string err;
    auto conn = X11Connection::open(err, ":987");
    EXPECT_EQ(conn, nullptr);
    EXPECT_NE(err.find(":987"), std::string::npos) << err;
}

TEST(X11Connection, BadWindowIsTrappedNotFatal) {
    CORVANTA_REQUIRE_DISPLAY();
    std::string err;
    auto conn = X11Connection::open(err);
    ASSERT_NE(conn, nullptr) << err;
    {
        X11ErrorTrap trap(conn->display());
        XWindowAttributes attrs;
        XGetWindowAttributes(conn->display(), 0x7ffffff1, &attrs);
        EXPECT_TRUE(trap.failed());
        EXPECT_EQ(trap.errorCode(), BadWindow);
        EXPECT_NE(trap.errorText().find("BadWindow"), std::string::npos) << trap.errorText();
    }
    // Outside a trap the error is logged and ignored; the process goes on.
    XDestroyWindow(conn->display(), 0x7ffffff2);
    XSync(conn->display(), False);
    X11ErrorTrap clean(conn->display());
    XWindowAttributes attrs;
    EXPECT_NE(XGetWindowAttributes(conn->display(), conn->root(), &attrs), 0);
    EXPECT_FALSE(clean.failed());
}

TEST(X11Connection, NestedTrapsKeepTheirOwnErrors) {
    CORVANTA_REQUIRE_DISPLAY();
    std::string err;
    auto conn = X11Connection::open(err);
    ASSERT_NE(conn, nullptr) << err;
    X11ErrorTrap outer(conn->display());
    {
        X11ErrorTrap inner(conn->display());
        XDestroyWindow(conn->display(), 0x7ffffff3);
        EXPECT_TRUE(inner.failed());
    }
    EXPECT_FALSE(outer.failed());
}

// An X server of the test's own, $DISPLAY naming it, with every kind of
// connection the service holds open on it: a plain one, a key state, a frame
// grabber of the screen's corner and the keyboard and mouse tap.
class OnItsOwnServer : public ::testing::Test {
protected:
    void SetUp() override {
        logText();
        ASSERT_TRUE(server.running());
        std::string err;
        conn = X11Connection::open(err, display.c_str());
        ASSERT_NE(conn, nullptr) << err;
        keys = platform::X11KeyState::open(err);
        ASSERT_NE(keys, nullptr) << err;
        platform::CaptureSource area;
        area.x = area.y = 0;
        area.width = area.height = 64;
        ASSERT_TRUE(grabber.open(area, 64, 64, true, 2, err)) << err;
        ASSERT_TRUE(events.start([](const platform::RawInputEvent&) {}, err)) << err;
    }

    corvanta_test::XServer server;
    const std::string display = server.display();
    corvanta_test::ScopedEnv useIt{"DISPLAY", display.c_str()};
    std::unique_ptr<X11Connection> conn;
    std::unique_ptr<platform::X11KeyState> keys;
    platform::X11FrameGrabber grabber;
    platform::X11EventSource events;
};

// The X server is killed (a crash, the session ending) while every kind of
// connection we hold is open: the process goes on (Xlib's default would end
// it with "X connection to :N broken"), each connection says it is lost and
// can be closed from any thread, the capture ends saying why, the input tap
// ends, and the log says what happened. A server started again on the same
// display is reached as before.
TEST_F(OnItsOwnServer, AServerThatGoesAwayLeavesEveryConnectionLostAndTheProcessRunning) {
    std::string err;
    EXPECT_EQ(conn->name(), display);
    platform::PixelBufferRef frame;
    ASSERT_EQ(grabber.grab(frame, err), platform::X11FrameGrabber::Result::Frame) << err;
    EXPECT_FALSE(conn->lost());

    server.kill();

    XSync(conn->display(), False);
    EXPECT_TRUE(conn->lost());
    EXPECT_FALSE(keys->keyDown(0));
    EXPECT_TRUE(keys->lost());
    platform::X11FrameGrabber::Result result = platform::X11FrameGrabber::Result::Skipped;
    for (int i = 0; i < 10 && result != platform::X11FrameGrabber::Result::Gone; ++i) result = grabber.grab(frame, err);
    EXPECT_EQ(result, platform::X11FrameGrabber::Result::Gone);
    EXPECT_EQ(err, "the X display " + display + " went away");
    // The tap's thread ended on its own; stopping it, and closing what was
    // used on other threads, returns.
    withinOrAbort("closing the connections", [&] {
        events.stop();
        grabber.close();
        keys.reset();
        conn.reset();
    });
    const std::string log = logText();
    EXPECT_NE(log.find("x11: lost the connection to the X display " + display + " (the X server went away"),
              std::string::npos)
        << log;

    ASSERT_TRUE(server.restart());
    auto again = X11Connection::open(err, display.c_str());
    ASSERT_NE(again, nullptr) << err;
    XWindowAttributes attrs;
    EXPECT_NE(XGetWindowAttributes(again->display(), again->root(), &attrs), 0);
    EXPECT_FALSE(again->lost());
}

// An X server that stops answering (SIGSTOP, as a hung server or a frozen
// compositor holding it) keeps every connection open and says nothing. The
// first wait on it, whichever it is, is given up at its bound; from then on
// the display is known not to answer: opens fail and bounded waits give
// their connection up at once, a grab waiting without a bound is freed by
// abandoning its connection, and the keyboard tap stops at once. Once the
// server answers again, so does everything.
enum class FirstWait { Open, RoundTrip };

class AServerThatStops : public OnItsOwnServer, public ::testing::WithParamInterface<FirstWait> {};

TEST_P(AServerThatStops, IsGivenUpAtTheBoundAndUsedAgainOnceItAnswers) {
    using Clock = std::chrono::steady_clock;
    std::string err;
    const X11Connection::Handle grabbing = grabber.connection();

    server.freeze();
    const Clock::time_point stopped = Clock::now();
    if (GetParam() == FirstWait::Open) {
        EXPECT_EQ(X11Connection::open(err), nullptr);
        EXPECT_NE(err.find("did not answer within"), std::string::npos) << err;
    } else {
        withinOrAbort("a bounded round trip", [&] {
            platform::X11Bound bound(*conn, "a test's round trip");
            XSync(conn->display(), False);
        });
        EXPECT_TRUE(conn->lost());
        EXPECT_EQ(conn->lostText(), "the X display " + display + " did not answer");
    }
    const auto waited = Clock::now() - stopped;
    EXPECT_GE(waited, platform::kX11AnswerBound * 9 / 10);  // not given up early
    EXPECT_LT(waited, platform::kX11AnswerBound + 1s);

    // Known not to answer: nothing waits on it any more.
    const Clock::time_point known = Clock::now();
    withinOrAbort("the waits on a display known not to answer", [&] {
        EXPECT_EQ(X11Connection::open(err), nullptr);
        EXPECT_NE(err.find("does not answer"), std::string::npos) << err;
        {
            platform::X11Bound bound(*conn, "a test's second round trip");
            XSync(conn->display(), False);
        }
        EXPECT_TRUE(conn->lost());
        EXPECT_FALSE(keys->keyDown(0));
        EXPECT_TRUE(keys->lost());
        events.stop();
        // A grab waits without a bound, until its connection is given up.
        auto grab = std::async(std::launch::async, [&] {
            platform::PixelBufferRef frame;
            std::string why;
            return grabber.grab(frame, why);
        });
        EXPECT_EQ(grab.wait_for(300ms), std::future_status::timeout);
        { platform::X11Bound bound(grabbing, "a test's grab"); }
        EXPECT_EQ(grab.get(), platform::X11FrameGrabber::Result::Gone);
        // What waited is closed while the server is still stopped: no
        // lock of Xlib's is left held by an open that waits on it.
        grabber.close();
        keys.reset();
        conn.reset();
    });
    EXPECT_LT(Clock::now() - known, 2s);
    std::string log = logText();
    EXPECT_NE(log.find("x11: the X display " + display + " does not answer"), std::string::npos) << log;
    EXPECT_NE(log.find("x11: gave up a connection to the X display " + display), std::string::npos) << log;

    server.thaw();
    std::unique_ptr<X11Connection> again;
    EXPECT_TRUE(corvanta_test::waitFor([&] { return (again = X11Connection::open(err)) != nullptr; }, 10s)) << err;
    ASSERT_NE(again, nullptr);
    XWindowAttributes attrs;
    EXPECT_NE(XGetWindowAttributes(again->display(), again->root(), &attrs), 0);
    EXPECT_FALSE(again->lost());
    EXPECT_TRUE(events.start([](const platform::RawInputEvent&) {}, err)) << err;
    events.stop();
    log = logText();
    EXPECT_NE(log.find("x11: the X display " + display + " answers again"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(X11Connection, AServerThatStops, ::testing::Values(FirstWait::Open, FirstWait::RoundTrip),
                         [](const ::testing::TestParamInfo<FirstWait>& info) {
                             return std::string(info.param == FirstWait::Open ? "AnOpenMeetsItFirst"
                                                                              : "ARoundTripMeetsItFirst");
                         });

// A listening socket on the abstract name of the first free display number
// in [from, to) (the X libraries try that name first); -1 when none is free.
int listenAsDisplay(int from, int to, std::string& display) {
    for (int number = from; number < to; ++number) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        std::copy(name.begin(), name.end(), at.sun_path + 1);  // sun_path[0] == 0: abstract
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), length) == 0 && ::listen(fd, 8) == 0) {
            display = ":" + std::to_string(number);
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

// Stands in for an X server that goes away in the middle of a client's
// XOpenDisplay: on a display of its own (an abstract socket, which the X
// libraries try first), it hands each client's set-up to the real server
// and the answer back, then hangs up. The client's open then meets a broken
// connection on its first round trip, before it could have a handler of its
// own; Xlib would end the process there.
class HangUpAfterSetUp {
public:
    explicit HangUpAfterSetUp(const std::string& real) : real_("/tmp/.X11-unix/X" + real.substr(1)) {
        listen_ = listenAsDisplay(700 + static_cast<int>(::getpid() % 200), 1000, display_);
        if (listen_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~HangUpAfterSetUp() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
    }
    const std::string& display() const { return display_; }
    int served() const { return served_.load(); }

private:
    static bool readFully(int fd, char* to, size_t size) {
        while (size > 0) {
            const ssize_t n = ::read(fd, to, size);
            if (n <= 0) return false;
            to += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un at{};
            at.sun_family = AF_UNIX;
            std::copy(real_.begin(), real_.end(), at.sun_path);
            char buffer[65536];
            if (::connect(server, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0) {
                // The client's set-up request, then the server's whole answer.
                const ssize_t asked = ::read(client, buffer, sizeof(buffer));
                char head[8];
                if (asked > 0 && ::write(server, buffer, static_cast<size_t>(asked)) == asked &&
                    readFully(server, head, sizeof(head))) {
                    const size_t rest = 4 * static_cast<size_t>(static_cast<unsigned char>(head[6]) |
                                                                (static_cast<unsigned char>(head[7]) << 8));
                    std::string answer(head, sizeof(head));
                    answer.resize(sizeof(head) + rest);
                    if (rest <= sizeof(buffer) && readFully(server, answer.data() + sizeof(head), rest) &&
                        ::write(client, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()))
                        ++served_;
                }
            }
            ::close(server);
            ::close(client);  // and gone, before the client's first request
        }
    }

    std::string real_;
    int listen_ = -1;
    std::string display_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
};

// Stands in for an X server that stops just after it answered a client: on a
// display of its own (an abstract socket), the first connection's set-up is
// answered (refused), and every later connection is taken and never answered.
class AnswersOnlyTheFirst {
public:
    AnswersOnlyTheFirst() {
        listen_ = listenAsDisplay(500 + static_cast<int>(::getpid() % 190), 700, display_);
        if (listen_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~AnswersOnlyTheFirst() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) ::close(fd);
        if (listen_ >= 0) ::close(listen_);
    }
    const std::string& display() const { return display_; }
    int taken() const { return taken_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (taken_++ > 0) {
                held_.push_back(client);  // taken, and never answered
                continue;
            }
            char request[64];
            [[maybe_unused]] const ssize_t asked = ::read(client, request, sizeof(request));
            // Failed, no reason, protocol 11.0, nothing more.
            const char refusal[8] = {0, 0, 11, 0, 0, 0, 0, 0};
            [[maybe_unused]] const ssize_t told = ::write(client, refusal, sizeof(refusal));
            ::close(client);
        }
    }

    int listen_ = -1;
    std::string display_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> taken_{0};
    std::vector<int> held_;
};

// An open whose server stops between the set-up it asked for itself and
// Xlib's own waits holding Xlib's global lock, which every other thread's
// extension calls and closes need, on every display. It is given up at the
// bound and the socket it waits on is shut, so the others go on.
TEST(X11Connection, AnOpenCaughtAsItsServerStopsIsCutAtTheBound) {
    using Clock = std::chrono::steady_clock;
    CORVANTA_REQUIRE_DISPLAY();
    logText();
    std::string err;
    auto keys = platform::X11KeyState::open(err);  // its buttons are asked through XInput
    ASSERT_NE(keys, nullptr) << err;
    AnswersOnlyTheFirst stalls;
    ASSERT_FALSE(stalls.display().empty());

    const Clock::time_point began = Clock::now();
    std::string openErr;
    auto opening = std::async(std::launch::async, [&] { return X11Connection::open(openErr, stalls.display().c_str()); });
    // Xlib's connection is taken: its open waits, holding the lock.
    ASSERT_TRUE(corvanta_test::waitFor([&] { return stalls.taken() >= 2; }, 5s));
    withinOrAbort("an XInput call on another display", [&] { keys->pressedMouseButtons(); });
    EXPECT_LT(Clock::now() - began, platform::kX11AnswerBound + 1s);
    EXPECT_FALSE(keys->lost());
    ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(opening.get(), nullptr);
    EXPECT_NE(openErr.find("did not answer within"), std::string::npos) << openErr;
    const std::string log = logText();
    EXPECT_NE(log.find("x11: cut an open of the X display " + stalls.display()), std::string::npos) << log;
    // Other displays open as before.
    withinOrAbort("an open after the cut one", [&] {
        std::string again;
        EXPECT_NE(X11Connection::open(again), nullptr) << again;
    });
}

TEST(X11Connection, AServerThatGoesAwayDuringTheOpenFailsThatOpenOnly) {
    CORVANTA_REQUIRE_DISPLAY();
    logText();
    const char* real = std::getenv("DISPLAY");
    ASSERT_TRUE(real != nullptr && real[0] == ':') << "needs a local display";
    HangUpAfterSetUp gone(real);
    ASSERT_FALSE(gone.display().empty());
    for (int i = 0; i < 3; ++i) {
        std::string err;
        auto conn = X11Connection::open(err, gone.display().c_str());
        EXPECT_EQ(conn, nullptr);
        EXPECT_EQ(err, "cannot open X display \"" + gone.display() + "\": the X server went away during the open");
    }
    // Each open asks the server for a set-up of its own first (that it
    // answers at all), then Xlib does.
    EXPECT_EQ(gone.served(), 6);
    // Nothing of Xlib's stayed held: other opens, on other threads too, work.
    withinOrAbort("an open after the broken ones", [&] {
        std::string err;
        auto conn = X11Connection::open(err);
        ASSERT_NE(conn, nullptr) << err;
        XWindowAttributes attrs;
        EXPECT_NE(XGetWindowAttributes(conn->display(), conn->root(), &attrs), 0);
    });
}

}  // namespace
