#include "util/thread_registry.h"

#include <unistd.h>


namespace util {

namespace thread_registry_detail {
// The id under which this thread last claimed its entry; a thread whose id
// differs (a new thread, or the main thread of a forked child) claims afresh.
thread_local uint32_t claimed_id = 0;
}  // namespace thread_registry_detail

uint32_t currentThreadId() { return static_cast<uint32_t>(::gettid()); }

// Never destroyed: detached threads (the X watchdog and opener) may start,
// and name themselves, while the process runs its static destructors.
ThreadRegistry& ThreadRegistry::getInstance() {
    static ThreadRegistry* instance = new ThreadRegistry;
    return *instance;
}

ThreadRegistry::ThreadRegistry() { clear(); }

// Nothing is printed at exit: standard output belongs to the program's own
// output (the window listing, the local recorder's protocol).
ThreadRegistry::~ThreadRegistry() = default;

void ThreadRegistry::claimIfCurrentThreadLocked(uint32_t id) {
    if (thread_registry_detail::claimed_id == id || id != currentThreadId()) return;
    thread_registry_detail::claimed_id = id;
    entries_.erase(id);
    // The thread that was "Main" under this id has ended.
    if (id == main_thread_id_) main_thread_id_ = 0;
}

void ThreadRegistry::setName(uint32_t id, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    claimIfCurrentThreadLocked(id);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.explicit_name && it->second.name != name) return;
    entries_[id] = Entry{name, true};
}

std::string ThreadRegistry::getName(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    claimIfCurrentThreadLocked(id);
    auto it = entries_.find(id);
    if (it != entries_.end()) return it->second.name;
    if (id == main_thread_id_) {
        entries_[id] = Entry{"Main", true};
        return "Main";
    }
    std::string name = "Worker-" + std::to_string(worker_counter_.fetch_add(1));
    entries_[id] = Entry{name, false};
    return name;
}

bool ThreadRegistry::hasExplicitName(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.explicit_name;
}

void ThreadRegistry::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    worker_counter_ = 0;
    main_thread_id_ = currentThreadId();
    thread_registry_detail::claimed_id = main_thread_id_;
    entries_[main_thread_id_] = Entry{"Main", true};
}

}  // namespace util
