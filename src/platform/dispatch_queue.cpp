#include "platform/dispatch_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/thread_guard.h"

namespace platform {

using Clock = std::chrono::steady_clock;

struct DispatchTimer::Entry {
    std::chrono::nanoseconds period{0};
    Clock::time_point next{};
    std::function<void()> handler;  // set once, before the entry is scheduled
    bool scheduled = false;
};

struct DispatchQueue::State {
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;     // tasks or timers changed, or quit
    std::condition_variable progress; // a task or tick finished
    std::deque<std::function<void()>> tasks;
    std::vector<std::shared_ptr<DispatchTimer::Entry>> timers;
    DispatchTimer::Entry* running_timer = nullptr;
    uint64_t submitted = 0;
    uint64_t completed = 0;
    bool quit = false;
    std::thread::id thread_id;
    util::FaultSink fault_sink;  // its creator's, for every task and tick

    void run();
};

void DispatchQueue::State::run() {
    util::FaultScope scope(fault_sink);
    util::runGuarded([this] { util::nameCurrentThread(name); });
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            // A task that throws ends alone; the queue goes on with the next.
            util::runGuarded(task, "task");
            task = nullptr;  // captured state goes here, not under the lock
            lock.lock();
            ++completed;
            progress.notify_all();
            continue;
        }
        if (quit) break;

        std::shared_ptr<DispatchTimer::Entry> due;
        for (const auto& t : timers)
            if (!due || t->next < due->next) due = t;
        if (due) {
            Clock::time_point now = Clock::now();
            if (due->next > now) {
                wake.wait_until(lock, due->next);
                continue;
            }
            // Missed ticks collapse into this one; the grid is kept.
            while (due->next <= now) due->next += due->period;
            running_timer = due.get();
            lock.unlock();
            util::runGuarded(due->handler, "timer tick");
            lock.lock();
            running_timer = nullptr;
            progress.notify_all();
            continue;
        }
        wake.wait(lock);
    }
}

DispatchQueue::DispatchQueue(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->fault_sink = util::currentFaultSink();
    std::shared_ptr<State> state = state_;
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::thread thread([state] { util::runGuarded([&] { state->run(); }, "queue"); });
    state_->thread_id = thread.get_id();
    // The thread holds the state itself; the destructor waits for its work
    // through the state rather than joining, so that the last reference may
    // also go on the queue's own thread.
    thread.detach();
}

DispatchQueue::~DispatchQueue() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->quit = true;
    state_->timers.clear();
    state_->wake.notify_all();
    if (std::this_thread::get_id() == state_->thread_id) return;
    // Wait until everything submitted has run; the thread then leaves its loop.
    state_->progress.wait(lock, [&] { return state_->completed == state_->submitted; });
}

const std::string& DispatchQueue::name() const { return state_->name; }

bool DispatchQueue::isCurrent() const { return std::this_thread::get_id() == state_->thread_id; }

void DispatchQueue::async(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    ++state_->submitted;
    state_->wake.notify_all();
}

void DispatchQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    async([&] {
        // Told done also when the task throws (the queue's guard takes it).
        struct Done {
            std::mutex& mutex;
            std::condition_variable& cv;
            bool& done;
            ~Done() {
                std::lock_guard<std::mutex> lock(mutex);
                done = true;
                cv.notify_all();
            }
        } told{done_mutex, done_cv, done};
        task();
    });
    std::unique_lock<std::mutex> lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
}

bool DispatchQueue::drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    uint64_t target = state_->submitted;
    if (isCurrent()) return state_->completed >= target;
    return state_->progress.wait_for(lock, timeout, [&] { return state_->completed >= target; });
}

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::chrono::nanoseconds period,
                             std::function<void()> handler)
    : queue_(std::move(queue)), entry_(std::make_shared<Entry>()) {
    entry_->period = period.count() > 0 ? period : std::chrono::nanoseconds(1);
    entry_->handler = std::move(handler);
}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::start() {
    auto& state = *queue_->state_;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (entry_->scheduled || state.quit) return;
    entry_->next = Clock::now() + entry_->period;
    entry_->scheduled = true;
    state.timers.push_back(entry_);
    state.wake.notify_all();
}

void DispatchTimer::reschedule(std::chrono::nanoseconds fromNow) {
    auto& state = *queue_->state_;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!entry_->scheduled) return;
    entry_->next = Clock::now() + fromNow;
    state.wake.notify_all();
}

void DispatchTimer::cancel() {
    auto& state = *queue_->state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    entry_->scheduled = false;
    state.timers.erase(std::remove(state.timers.begin(), state.timers.end(), entry_), state.timers.end());
    if (queue_->isCurrent()) return;
    state.progress.wait(lock, [&] { return state.running_timer != entry_.get(); });
}

}  // namespace platform
