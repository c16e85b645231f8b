#pragma once
// Serial queues and repeating timers, the stand-in for the platform's
// dispatch queues and timer sources. A queue runs its tasks and timer ticks
// one at a time, in order, on its own named thread; timers keep a fixed grid
// (a late tick runs once and the next one stays on the grid). A task or tick
// that throws ends alone, under the thread guard (util/thread_guard.h), told
// to the fault sink that was current where the queue was made.
//
// Threads: any thread may submit to a queue or start and cancel a timer; the
// queue's mutex guards its task list and timer table.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class DispatchQueue {
public:
    explicit DispatchQueue(std::string name);
    // Runs the tasks already submitted, then ends the thread. When the last
    // reference goes on the queue's own thread, the thread ends by itself.
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& name() const;
    void async(std::function<void()> task);
    // Runs `task` on the queue and waits for it; on the queue itself it runs at once.
    void sync(const std::function<void()>& task);
    // Waits at most `timeout` for the tasks submitted so far; false on timeout.
    bool drain(std::chrono::milliseconds timeout);
    bool isCurrent() const;

    struct State;

private:
    friend class DispatchTimer;
    std::shared_ptr<State> state_;
};

class DispatchTimer {
public:
    // The handler runs on `queue` every `period` once started.
    DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::chrono::nanoseconds period,
                  std::function<void()> handler);
    ~DispatchTimer();  // cancel()
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // First tick one period from now.
    void start();
    // Moves the next tick to `fromNow` from now; the ticks after it follow
    // every period from there. Also from the handler itself.
    void reschedule(std::chrono::nanoseconds fromNow);
    // After it returns the handler neither runs nor will run: a tick in
    // progress on another thread is waited for. From the handler itself it
    // returns at once (the current tick finishes, no further one starts).
    void cancel();

    struct Entry;

private:
    std::shared_ptr<DispatchQueue> queue_;
    std::shared_ptr<Entry> entry_;
};

}  // namespace platform
