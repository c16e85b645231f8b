#include "util/thread_registry.h"

#include <unistd.h>

#include <cstdio>

namespace util {

namespace thread_registry_detail {
// The id under which this thread last claimed its entry; a thread whose id
// differs (a new thread, or the main thread of a forked child) claims afresh.
thread_local uint32_t claimed_id = 0;
}  // namespace thread_registry_detail

uint32_t currentThreadId() { return static_cast<uint32_t>(::gettid()); }

ThreadRegistry& ThreadRegistry::getInstance() {
    static ThreadRegistry instance;
    return instance;
}

ThreadRegistry::ThreadRegistry() {
    main_thread_id_ = currentThreadId();
    names_[main_thread_id_] = "Main";
    explicit_[main_thread_id_] = true;
    thread_registry_detail::claimed_id = main_thread_id_;
}

ThreadRegistry::~ThreadRegistry() {
    std::fputs("ThreadRegistry destructor\n", stdout);
    std::fflush(stdout);
}

void ThreadRegistry::claimIfCurrentThreadLocked(uint32_t id) {
    if (thread_registry_detail::claimed_id == id || id != currentThreadId()) return;
    thread_registry_detail::claimed_id = id;
    names_.erase(id);
    explicit_.erase(id);
    // The thread that was "Main" under this id has ended.
    if (id == main_thread_id_) main_thread_id_ = 0;
}

void ThreadRegistry::setName(uint32_t id, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    claimIfCurrentThreadLocked(id);
    auto flag = explicit_.find(id);
    if (flag != explicit_.end() && flag->second) {
        auto it = names_.find(id);
        if (it != names_.end() && it->second != name) return;
    }
    names_[id] = name;
    explicit_[id] = true;
}

std::string ThreadRegistry::getName(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    claimIfCurrentThreadLocked(id);
    auto it = names_.find(id);
    if (it != names_.end()) return it->second;
    if (id == main_thread_id_) {
        names_[id] = "Main";
        explicit_[id] = true;
        return "Main";
    }
    uint32_t n = worker_counter_.fetch_add(1);
    std::string name = "Worker-" + std::to_string(n);
    names_[id] = name;
    explicit_[id] = false;
    return name;
}

bool ThreadRegistry::hasExplicitName(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = explicit_.find(id);
    return it != explicit_.end() && it->second;
}

void ThreadRegistry::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.clear();
    explicit_.clear();
    worker_counter_ = 0;
    main_thread_id_ = currentThreadId();
    thread_registry_detail::claimed_id = main_thread_id_;
    names_[main_thread_id_] = "Main";
    explicit_[main_thread_id_] = true;
}

}  // namespace util
