#include "platform/x11_event_source.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "support/x11_inject.h"

namespace {

using platform::RawInputEvent;
using platform::RawInputKind;

// Collects what the source delivers; waits for a count without assuming
// how fast the server is.
class Collector {
public:
    platform::X11EventSource::Callback callback() {
        return [this](const RawInputEvent& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
            cv_.notify_all();
        };
    }
    std::vector<RawInputEvent> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
        return events_;
    }
    std::vector<RawInputEvent> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RawInputEvent> events_;
};

class X11EventSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        ASSERT_TRUE(inject.ok());
        inject.moveTo(100, 100);
        inject.sync();
        std::string err;
        ASSERT_TRUE(source.start(collector.callback(), err)) << err;
    }
    void TearDown() override { source.stop(); }

    corvanta_test::X11Injector inject;
    Collector collector;
    platform::X11EventSource source;
};

TEST_F(X11EventSourceTest, DeliversInjectedInputInOrderWithVirtualKeyCodes) {
    inject.key(XK_a, true);
    inject.key(XK_a, false);
    inject.key(XK_equal, true);
    inject.key(XK_equal, false);
    inject.key(XK_Alt_L, true);
    inject.key(XK_Alt_L, false);
    inject.moveTo(105, 97);
    inject.click(1);
    inject.click(3);
    inject.click(8);
    inject.click(4);
    inject.click(5);
    inject.click(6);
    inject.sync();

    struct Expected {
        RawInputKind kind;
        int32_t virtual_key = -1;
        int32_t button = 0;
        int32_t dx = 0, dy = 0;
        int32_t wheel_y = 0, wheel_x = 0;
    } expected[] = {
        {RawInputKind::KeyDown, 0},   {RawInputKind::KeyUp, 0},
        {RawInputKind::KeyDown, 24},  {RawInputKind::KeyUp, 24},
        {RawInputKind::KeyDown, 58},  {RawInputKind::KeyUp, 58},
        {RawInputKind::Motion, -1, 0, 5, -3},
        {RawInputKind::ButtonDown, -1, 1}, {RawInputKind::ButtonUp, -1, 1},
        {RawInputKind::ButtonDown, -1, 3}, {RawInputKind::ButtonUp, -1, 3},
        {RawInputKind::ButtonDown, -1, 8}, {RawInputKind::ButtonUp, -1, 8},
        {RawInputKind::Wheel, -1, 0, 0, 0, 1, 0},
        {RawInputKind::Wheel, -1, 0, 0, 0, -1, 0},
        {RawInputKind::Wheel, -1, 0, 0, 0, 0, -1},
    };
    const size_t n = std::size(expected);
    auto events = collector.waitFor(n);
    ASSERT_EQ(events.size(), n);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].kind, expected[i].kind);
        EXPECT_EQ(events[i].virtual_key_code, expected[i].virtual_key);
        EXPECT_EQ(events[i].button, expected[i].button);
        EXPECT_EQ(events[i].dx, expected[i].dx);
        EXPECT_EQ(events[i].dy, expected[i].dy);
        EXPECT_EQ(events[i].wheel_y, expected[i].wheel_y);
        EXPECT_EQ(events[i].wheel_x, expected[i].wheel_x);
        EXPECT_FALSE(events[i].autorepeat);
    }
    EXPECT_EQ(events[6].x, 105);
    EXPECT_EQ(events[6].y, 97);
    for (size_t i = 1; i < n; ++i) EXPECT_GE(events[i].server_time_ms, events[i - 1].server_time_ms);
}

TEST_F(X11EventSourceTest, HeldKeyRepeatsAreMarked) {
    // Make the server repeat quickly, hold the key past a few repeats.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XAutoRepeatOn(d);
    XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 50, 20);
    XSync(d, False);
    inject.key(XK_b, true);
    inject.sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    inject.key(XK_b, false);
    inject.sync();
    XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 660, 40);
    XCloseDisplay(d);

    auto events = collector.waitFor(2);
    // Wait for the last release: it ends the sequence.
    for (int i = 0; i < 100 && (events.empty() || events.back().kind != RawInputKind::KeyUp); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        events = collector.snapshot();
    }
    int downs = 0, repeats = 0, ups = 0;
    for (const auto& e : events) {
        ASSERT_EQ(e.virtual_key_code, 11);
        if (e.kind == RawInputKind::KeyDown) (e.autorepeat ? repeats : downs)++;
        if (e.kind == RawInputKind::KeyUp) ups++;
    }
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 1);
    EXPECT_GT(repeats, 0);
    EXPECT_EQ(events.front().kind, RawInputKind::KeyDown);
    EXPECT_FALSE(events.front().autorepeat);
    EXPECT_EQ(events.back().kind, RawInputKind::KeyUp);
}

TEST_F(X11EventSourceTest, StopIsSynchronousAndRestartable) {
    source.stop();
    EXPECT_FALSE(source.running());
    source.stop();  // idempotent
    inject.click(1);
    inject.sync();
    // Nothing arrives after stop() returned: the thread is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(collector.snapshot().empty());

    std::string err;
    ASSERT_TRUE(source.start(collector.callback(), err)) << err;
    EXPECT_FALSE(source.start(collector.callback(), err));
    EXPECT_EQ(err, "input event source already running");
    inject.click(2);
    inject.sync();
    auto events = collector.waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].button, 2);
}

// What the user did before the stop is delivered by the time stop()
// returns (a pause's row in the input log comes after it), also when the
// tap is still busy with it: clicks the server handled just before, taken
// by a callback slowed as on a busy machine.
TEST_F(X11EventSourceTest, EventsBeforeTheStopAreDeliveredByItsReturn) {
    source.stop();
    std::string err;
    auto take = collector.callback();
    ASSERT_TRUE(source.start(
        [&](const RawInputEvent& e) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            take(e);
        },
        err))
        << err;
    for (unsigned int button : {1u, 3u, 2u}) inject.click(button);
    inject.sync();
    source.stop();
    const std::vector<RawInputEvent> events = collector.snapshot();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events.back().kind, RawInputKind::ButtonUp);
    EXPECT_EQ(events.back().button, 2);
}

TEST(X11EventSourceNoDisplay, StartFailsWithAReason) {
    corvanta_test::ScopedEnv noDisplay("DISPLAY", ":9876");
    platform::X11EventSource source;
    std::string err;
    EXPECT_FALSE(source.start([](const RawInputEvent&) {}, err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(source.running());
    source.stop();
}

}  // namespace
