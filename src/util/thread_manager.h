#pragma once
// A process-wide table of named threads: start a function under a unique
// name, ask which names run, stop (join) them by name. Each runs under the
// thread guard (util/thread_guard.h) with its starter's fault sink.
//
// Threads: any thread; the mutex guards both tables. A thread's running flag
// is an atomic of its own, so the thread clears it without the mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/thread_guard.h"

namespace util {

class ThreadManager {
public:
    static ThreadManager& getInstance();

    ThreadManager() = default;
    ~ThreadManager();
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    // The priority is accepted and has no effect.
    bool startThread(const std::string& name, std::function<void()> fn, int priority);
    // Clears the name's flag and joins its thread (detaches it when called
    // from that very thread). False when the name has no thread.
    bool stopThread(const std::string& name);
    bool stopAllThreads();

    uint64_t getActiveThreadCount() const;
    bool isThreadRunning(const std::string& name) const;
    std::vector<std::string> getActiveThreadNames() const;

private:
    using Flag = std::shared_ptr<std::atomic<bool>>;
    static void threadBody(const std::string& name, const std::function<void()>& fn, Flag running,
                           const FaultSink& sink);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<std::thread>> threads_;
    // A new flag per start: a thread from an earlier start can never clear
    // the flag of a later one.
    std::unordered_map<std::string, Flag> running_;
};

}  // namespace util
