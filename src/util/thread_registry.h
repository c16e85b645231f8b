#pragma once
// Display names of threads for the log, keyed by the 32-bit thread id.
//
// Threads: any thread; one mutex guards the table and the main thread id.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace util {

// The calling thread's id as the log shows it: the low 32 bits of gettid().
uint32_t currentThreadId();

class ThreadRegistry {
public:
    static ThreadRegistry& getInstance();

    ~ThreadRegistry();
    ThreadRegistry(const ThreadRegistry&) = delete;
    ThreadRegistry& operator=(const ThreadRegistry&) = delete;

    // The first explicit name of a thread stays; a "Worker-" name is replaced.
    void setName(uint32_t id, const std::string& name);
    // The recorded name, "Main" for the main thread, else a new "Worker-<n>".
    std::string getName(uint32_t id);
    bool hasExplicitName(uint32_t id) const;
    // Forgets every name; the calling thread becomes "Main".
    void clear();

private:
    ThreadRegistry();
    // Linux reuses thread ids: the first time a thread shows up under its id,
    // whatever a dead thread left under that id is forgotten. Needs mutex_.
    void claimIfCurrentThreadLocked(uint32_t id);

    struct Entry {
        std::string name;
        bool explicit_name = false;  // "Main" or set by setName; false for a "Worker-" name
    };

    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, Entry> entries_;
    uint32_t main_thread_id_ = 0;  // 0: no live main thread
    std::atomic<uint32_t> worker_counter_{0};
};

}  // namespace util
