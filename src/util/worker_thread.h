#pragma once
// Base of a component that owns one named background thread running a loop.
// The derived class supplies run() and, when its loop sleeps on a wait of its
// own, on_stop_requested() to wake it. An exception that escapes run() ends
// the thread under the thread guard (util/thread_guard.h), told to the fault
// sink that was current at start().
//
// Threads: start/stop from an owning thread (never the worker itself for
// stop), run() on the worker. `mutex` guards `notified` and the setting of
// `stop_requested`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "util/thread_guard.h"

namespace util {

class WorkerThread {
public:
    explicit WorkerThread(std::string name);
    virtual ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Does nothing while running (also after run() returned by itself).
    virtual void start();
    // Requests the stop, wakes the loop and joins; does nothing unless running.
    void stop();
    void notify();
    // True unless a stop was requested; returns on a notification, a stop or
    // the timeout. A notification wakes exactly one completed wait.
    bool wait_for(std::chrono::milliseconds duration);
    void thread_entry();

protected:
    virtual void run() = 0;
    virtual void on_stop_requested() {}

    std::string name;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> running{false};
    std::atomic<bool> stop_requested{false};
    bool notified = false;

private:
    FaultSink fault_sink;  // the starter's, for the thread
    void requestStopAndJoin();
};

}  // namespace util
