#include "util/thread_manager.h"

#include <exception>

#include "util/logger.h"
#include "util/thread_guard.h"

namespace util {

ThreadManager& ThreadManager::getInstance() {
    static ThreadManager instance;
    return instance;
}

ThreadManager::~ThreadManager() {
    // Owners stop their threads before exit; one still running at static
    // destruction is let go rather than waited for or left to terminate().
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, thread] : threads_) {
        if (!thread || !thread->joinable()) continue;
        auto flag = running_.find(name);
        bool running = flag != running_.end() && flag->second && flag->second->load();
        if (running || thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
}

void ThreadManager::threadBody(const std::string& name, const std::function<void()>& fn, Flag running,
                               const FaultSink& sink) {
    FaultScope scope(sink);
    runGuarded(
        [&] {
            nameCurrentThread(name);
            if (!fn) throw std::bad_function_call();
            fn();
        },
        "thread",
        [&](const std::string& what) {
            Logger::getInstance().log(LogLevel::ERROR, "Thread " + name + " error: " + what, __FILE__, __LINE__);
        });
    running->store(false);
}

bool ThreadManager::startThread(const std::string& name, std::function<void()> fn, int /*priority*/) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto existing = threads_.find(name);
    if (existing != threads_.end()) {
        auto flag = running_.find(name);
        if (flag != running_.end() && flag->second && flag->second->load()) {
            lock.unlock();
            LOG_WARN("Thread " + name + " is already running, cannot start new instance");
            return false;
        }
        // Its function has returned (clearing the flag is its last step), so
        // this join is short and the old thread needs none of our locks.
        if (existing->second && existing->second->joinable()) {
            LOG_DEBUG("Joining old thread " + name + " before starting new one");
            existing->second->join();
        }
        threads_.erase(existing);
    }
    auto flag = std::make_shared<std::atomic<bool>>(true);
    running_[name] = flag;
    try {
        threads_[name] = std::make_unique<std::thread>(threadBody, name, std::move(fn), flag, currentFaultSink());
    } catch (...) {
        flag->store(false);
        throw;
    }
    return true;
}

bool ThreadManager::stopThread(const std::string& name) {
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = threads_.find(name);
        if (it == threads_.end()) return false;
        auto flag = running_.find(name);
        if (flag != running_.end() && flag->second) flag->second->store(false);
        thread = std::move(it->second);
        threads_.erase(it);
    }
    // Joined without the mutex, so the stopping function may still ask the
    // manager about its own or other names.
    if (thread && thread->joinable()) {
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
    return true;
}

bool ThreadManager::stopAllThreads() {
    std::vector<std::unique_ptr<std::thread>> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [name, thread] : threads_) {
            auto flag = running_.find(name);
            if (flag != running_.end() && flag->second) flag->second->store(false);
            threads.push_back(std::move(thread));
        }
        threads_.clear();
    }
    for (auto& thread : threads) {
        if (!thread || !thread->joinable()) continue;
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
    return true;
}

uint64_t ThreadManager::getActiveThreadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t count = 0;
    for (const auto& [name, flag] : running_) {
        if (flag && flag->load()) ++count;
    }
    return count;
}

bool ThreadManager::isThreadRunning(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(name);
    return it != running_.end() && it->second && it->second->load();
}

std::vector<std::string> ThreadManager::getActiveThreadNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, flag] : running_) {
        if (flag && flag->load()) names.push_back(name);
    }
    return names;
}

}  // namespace util
