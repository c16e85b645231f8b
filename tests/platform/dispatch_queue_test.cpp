#include "platform/dispatch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "util/logger.h"
#include "util/thread_guard.h"

namespace {

using platform::DispatchQueue;
using platform::DispatchTimer;
using corvanta_test::waitFor;
using namespace std::chrono_literals;

TEST(DispatchQueue, RunsTasksInOrderOnOneThread) {
    DispatchQueue queue("com.corvanta.test.serial");
    std::vector<int> order;
    std::thread::id ran_on;
    bool on_queue = true;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            if (i == 0) ran_on = std::this_thread::get_id();
            on_queue = on_queue && queue.isCurrent() && std::this_thread::get_id() == ran_on;
            order.push_back(i);
        });
    }
    queue.sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_TRUE(on_queue);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_FALSE(queue.isCurrent());
}

TEST(DispatchQueue, SyncFromTheQueueItselfRunsInline) {
    DispatchQueue queue("com.corvanta.test.inline");
    int value = 0;
    queue.sync([&] { queue.sync([&] { value = 42; }); });
    EXPECT_EQ(value, 42);
}

TEST(DispatchQueue, DestructionRunsWhatWasQueued) {
    std::atomic<int> ran{0};
    {
        DispatchQueue queue("com.corvanta.test.drain");
        for (int i = 0; i < 20; ++i)
            queue.async([&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
    }
    EXPECT_EQ(ran.load(), 20);
}

TEST(DispatchQueue, LastReferenceMayGoOnTheQueueItself) {
    auto queue = std::make_shared<DispatchQueue>("com.corvanta.test.self");
    std::atomic<bool> done{false};
    DispatchQueue* raw = queue.get();
    raw->async([q = std::move(queue), &done]() mutable {
        q.reset();  // destructor on the queue's own thread must not wait for itself
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
}

TEST(DispatchQueue, DrainGivesUpOnABusyQueue) {
    DispatchQueue queue("com.corvanta.test.busy");
    std::atomic<bool> release{false};
    queue.async([&] { waitFor([&] { return release.load(); }); });
    EXPECT_FALSE(queue.drain(20ms));
    release = true;
    EXPECT_TRUE(queue.drain(10s));
}

TEST(DispatchTimer, TicksOnItsQueueUntilCancelled) {
    auto queue = std::make_shared<DispatchQueue>("com.corvanta.test.timer");
    std::atomic<int> ticks{0};
    std::atomic<bool> on_queue{true};
    DispatchTimer timer(queue, 2ms, [&] {
        if (!queue->isCurrent()) on_queue = false;
        ++ticks;
    });
    EXPECT_EQ(ticks.load(), 0);  // not before start
    timer.start();
    EXPECT_TRUE(waitFor([&] { return ticks.load() >= 5; }));
    timer.cancel();
    int after = ticks;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), after);
    EXPECT_TRUE(on_queue.load());
}

TEST(DispatchTimer, CancelWaitsForATickInProgress) {
    auto queue = std::make_shared<DispatchQueue>("com.corvanta.test.cancel");
    std::atomic<bool> inside{false};
    std::atomic<int> finished{0};
    DispatchTimer timer(queue, 1ms, [&] {
        inside = true;
        std::this_thread::sleep_for(50ms);
        inside = false;
        ++finished;
    });
    timer.start();
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    timer.cancel();
    EXPECT_FALSE(inside.load());
    int after = finished;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(finished.load(), after);
}

TEST(DispatchTimer, CancelFromItsOwnHandlerStopsFurtherTicks) {
    auto queue = std::make_shared<DispatchQueue>("com.corvanta.test.selfcancel");
    std::atomic<int> ticks{0};
    std::unique_ptr<DispatchTimer> timer;
    timer = std::make_unique<DispatchTimer>(queue, 1ms, [&] {
        ++ticks;
        timer->cancel();
    });
    timer->start();
    ASSERT_TRUE(waitFor([&] { return ticks.load() >= 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), 1);
}

TEST(DispatchTimer, RescheduleMovesTheNextTick) {
    auto queue = std::make_shared<DispatchQueue>("com.corvanta.test.reschedule");
    std::atomic<int> ticks{0};
    std::unique_ptr<DispatchTimer> timer;
    // An hour-long period: only the reschedules make it tick, the second
    // from inside the handler.
    timer = std::make_unique<DispatchTimer>(queue, std::chrono::hours(1), [&] {
        if (++ticks == 1) timer->reschedule(1ms);
    });
    timer->reschedule(1ms);  // not started yet: ignored
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), 0);
    timer->start();
    timer->reschedule(1ms);
    EXPECT_TRUE(waitFor([&] { return ticks.load() >= 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), 2);
    timer->cancel();
}

TEST(DispatchTimer, TasksAndTicksShareTheQueue) {
    auto queue = std::make_shared<DispatchQueue>("com.corvanta.test.shared");
    std::mutex m;
    bool overlap = false, busy = false;
    auto enter = [&] {
        std::lock_guard<std::mutex> lock(m);
        if (busy) overlap = true;
        busy = true;
    };
    auto leave = [&] {
        std::lock_guard<std::mutex> lock(m);
        busy = false;
    };
    std::atomic<int> ticks{0};
    DispatchTimer timer(queue, 1ms, [&] {
        enter();
        std::this_thread::sleep_for(200us);
        leave();
        ++ticks;
    });
    timer.start();
    for (int i = 0; i < 200; ++i)
        queue->async([&] {
            enter();
            std::this_thread::sleep_for(50us);
            leave();
        });
    EXPECT_TRUE(waitFor([&] { return ticks.load() >= 5; }));
    timer.cancel();
    queue->sync([] {});
    EXPECT_FALSE(overlap);
}

// A task or a tick that throws ends alone: the queue runs the next task, a
// sync on the throwing task still returns, the timer keeps ticking, and the
// owner that was current where the queue was made hears of each failure
// under the queue's name (the process would otherwise end in terminate).
TEST(DispatchQueue, AThrowingTaskOrTickEndsAloneAndIsReported) {
    // The log first met here: the queue's thread is not the first it sees
    // (that one it calls "Main").
    static corvanta_test::TempDir logs;
    util::Logger::getInstance(util::LocalLogOptions{util::LocalLogProduct::CoreService, logs.str()});
    std::mutex mutex;
    std::vector<std::string> heard;
    std::shared_ptr<DispatchQueue> queue;
    {
        util::FaultScope scope(std::make_shared<const std::function<void(const std::string&, const std::string&)>>(
            [&](const std::string& thread, const std::string& what) {
                std::lock_guard<std::mutex> lock(mutex);
                heard.push_back(thread + ": " + what);
            }));
        queue = std::make_shared<DispatchQueue>("com.corvanta.test.faulty");
    }
    std::atomic<int> ran{0};
    queue->async([] { throw std::runtime_error("task failed"); });
    queue->async([&] { ++ran; });
    queue->sync([] { throw std::runtime_error("sync failed"); });
    queue->sync([&] { ++ran; });
    EXPECT_EQ(ran.load(), 2);

    std::atomic<int> ticks{0};
    DispatchTimer timer(queue, 5ms, [&] {
        if (++ticks <= 2) throw std::runtime_error("tick failed");
    });
    timer.start();
    EXPECT_TRUE(waitFor([&] { return ticks.load() >= 5; }, 10s));
    timer.cancel();

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"com.corvanta.test.faulty: task failed",
                                               "com.corvanta.test.faulty: sync failed",
                                               "com.corvanta.test.faulty: tick failed",
                                               "com.corvanta.test.faulty: tick failed"}));
}

}  // namespace
