#pragma once
// What a stretch of code does on its thread that a real-time thread must not:
// allocate (malloc, calloc, realloc, and operator new through them) or lock a
// mutex (pthread_mutex_lock, so std::mutex too). A test that links
// blocking_probe.cpp has its malloc and pthread_mutex_lock stand in for the C
// library's in the whole program; they count only on a thread that is
// counting, and pass everything on.

#include <cstdint>

namespace corvanta_test {

struct BlockingCounts {
    uint64_t allocations = 0;
    uint64_t mutex_locks = 0;
};

// Counts on the calling thread from begin to end (not nested).
void beginBlockingCount();
BlockingCounts endBlockingCount();

template <typename Fn>
BlockingCounts countBlocking(Fn&& fn) {
    beginBlockingCount();
    fn();
    return endBlockingCount();
}

}  // namespace corvanta_test
