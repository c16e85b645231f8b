#include "util/worker_thread.h"

#include <utility>

#include "util/logger.h"
#include "util/thread_guard.h"

namespace util {

WorkerThread::WorkerThread(std::string name) : name(std::move(name)) {}

WorkerThread::~WorkerThread() {
    // Only the base's on_stop_requested runs here: the derived part is gone.
    if (running.exchange(false)) requestStopAndJoin();
}

void WorkerThread::start() {
    bool expected = false;
    if (!running.compare_exchange_strong(expected, true)) return;
    stop_requested = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        notified = false;
    }
    // Any earlier thread was joined (or let go) by stop(): running was clear.
    fault_sink = currentFaultSink();
    thread = std::thread(&WorkerThread::thread_entry, this);
}

void WorkerThread::stop() {
    if (!running.exchange(false)) return;
    requestStopAndJoin();
}

void WorkerThread::requestStopAndJoin() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop_requested = true;
    }
    on_stop_requested();
    cv.notify_all();
    if (thread.joinable()) {
        // A worker that stops itself cannot join itself; let it finish alone.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void WorkerThread::notify() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        notified = true;
    }
    cv.notify_all();
}

bool WorkerThread::wait_for(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex);
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (!stop_requested && !notified && std::chrono::steady_clock::now() < deadline) {
        cv.wait_until(lock, deadline);
    }
    notified = false;
    return !stop_requested;
}

void WorkerThread::thread_entry() {
    FaultScope scope(fault_sink);
    runGuarded(
        [this] {
            nameCurrentThread(name);
            run();
        },
        "thread",
        [this](const std::string& what) {
            Logger::getInstance().log(LogLevel::ERROR, "Worker thread " + name + " terminated by exception: " + what,
                                      __FILE__, __LINE__);
        });
}

}  // namespace util
