// The worker-thread base: start/stop lifecycle, waits, exceptions.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "util/worker_thread.h"
#include "util_test_helpers.h"

namespace {

using namespace std::chrono_literals;
using util_test::processLogText;
using corvanta_test::waitFor;

// A worker whose loop is scripted by the test.
class ScriptedWorker : public util::WorkerThread {
public:
    explicit ScriptedWorker(std::string name, std::function<void(ScriptedWorker&)> body = nullptr)
        : WorkerThread(std::move(name)), body_(std::move(body)) {}
    ~ScriptedWorker() override { stop(); }

    std::atomic<int> runs{0};
    std::atomic<int> stopCalls{0};
    std::atomic<bool> sawStopRequestedAtStart{true};
    std::atomic<int> waitResult{-1};

    bool stopRequested() const { return stop_requested; }
    bool isRunningFlag() const { return running; }
    using WorkerThread::wait_for;

protected:
    void run() override {
        ++runs;
        sawStopRequestedAtStart = stop_requested.load();
        if (body_) {
            body_(*this);
            return;
        }
        while (!stop_requested) std::this_thread::sleep_for(1ms);
    }
    void on_stop_requested() override { ++stopCalls; }

private:
    std::function<void(ScriptedWorker&)> body_;
};

class WorkerThreadTest : public ::testing::Test {
protected:
    void SetUp() override { util_test::processLogger(); }
};

TEST_F(WorkerThreadTest, StartStopLifecycle) {
    ScriptedWorker worker("Lifecycle");
    worker.stop();  // never started: nothing happens
    EXPECT_EQ(worker.stopCalls, 0);

    worker.start();
    worker.start();  // already running
    ASSERT_TRUE(waitFor([&] { return worker.runs == 1; }));
    worker.stop();
    EXPECT_EQ(worker.stopCalls, 1);
    worker.stop();
    EXPECT_EQ(worker.stopCalls, 1);
    EXPECT_EQ(worker.runs, 1);

    worker.start();  // a fresh thread with the stop request cleared
    ASSERT_TRUE(waitFor([&] { return worker.runs == 2; }));
    EXPECT_FALSE(worker.sawStopRequestedAtStart);
    worker.stop();
    EXPECT_EQ(worker.stopCalls, 2);
}

TEST_F(WorkerThreadTest, LoopThatEndsByItselfStaysStartedUntilStop) {
    ScriptedWorker worker("Short", [](ScriptedWorker&) {});
    worker.start();
    ASSERT_TRUE(waitFor([&] { return worker.runs == 1; }));
    worker.start();
    EXPECT_EQ(worker.runs, 1);
    EXPECT_TRUE(worker.isRunningFlag());
    worker.stop();
    EXPECT_FALSE(worker.isRunningFlag());
    worker.start();
    ASSERT_TRUE(waitFor([&] { return worker.runs == 2; }));
}

TEST_F(WorkerThreadTest, ExceptionIsLoggedUnderTheThreadName) {
    ScriptedWorker worker("InputEventWriter", [](ScriptedWorker&) { throw std::runtime_error("disk full"); });
    worker.start();
    ASSERT_TRUE(waitFor([&] {
        return processLogText().find("Worker thread InputEventWriter terminated by exception: disk full") !=
               std::string::npos;
    }));
    EXPECT_TRUE(std::regex_search(processLogText(),
                                  std::regex(R"(\[ERROR\]\[T:\d+:InputEventWriter\]\[worker_thread\.cpp:\d+\] )")));
    worker.stop();
}

TEST_F(WorkerThreadTest, WaitForNotificationsAndStop) {
    ScriptedWorker worker("Waits");
    EXPECT_TRUE(worker.wait_for(0ms));

    worker.notify();
    EXPECT_TRUE(worker.wait_for(std::chrono::hours(1)));  // returns at once, or the test times out

    // A notification is consumed by one wait: the next one times out.
    EXPECT_TRUE(worker.wait_for(20ms));

    // A stop wakes a thread blocked in wait_for with false.
    ScriptedWorker waiter("Waiter", [](ScriptedWorker& self) { self.waitResult = self.wait_for(std::chrono::hours(1)); });
    waiter.start();
    ASSERT_TRUE(waitFor([&] { return waiter.runs == 1; }));
    waiter.stop();
    EXPECT_EQ(waiter.waitResult, 0);
    EXPECT_FALSE(waiter.wait_for(0ms));
}

// A derived worker that sleeps on a wait of its own, as the real ones do.
class OwnWaitWorker : public util::WorkerThread {
public:
    struct Counters {
        std::atomic<int> stopCalls{0};
        std::atomic<int> loopsEnded{0};
        std::atomic<bool> inLoop{false};
    };
    explicit OwnWaitWorker(Counters& counters) : WorkerThread("OwnWait"), counters_(counters) {}
    ~OwnWaitWorker() override { stop(); }

protected:
    void run() override {
        std::unique_lock<std::mutex> lock(mutex_);
        counters_.inLoop = true;
        cv_.wait(lock, [this] { return stop_requested.load(); });
        ++counters_.loopsEnded;
    }
    void on_stop_requested() override {
        ++counters_.stopCalls;
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }

private:
    Counters& counters_;
    std::mutex mutex_;
    std::condition_variable cv_;
};

TEST_F(WorkerThreadTest, DestroyingARunningWorkerStopsAndJoinsOnce) {
    OwnWaitWorker::Counters counters;
    {
        OwnWaitWorker worker(counters);
        worker.start();
        ASSERT_TRUE(waitFor([&] { return counters.inLoop.load(); }));
    }
    EXPECT_EQ(counters.stopCalls, 1);
    EXPECT_EQ(counters.loopsEnded, 1);
}

}  // namespace
