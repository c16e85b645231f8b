#include "support/blocking_probe.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>

namespace {

// Plain thread-locals: reachable from malloc at any time, even on a thread
// the C library is still setting up.
thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_locks = 0;

using LockFn = int (*)(pthread_mutex_t*);
LockFn realLock() {
    static LockFn real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return real;
}
// Found before anything counts: finding it allocates.
const LockFn g_found_early = realLock();

}  // namespace

extern "C" {

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t n) {
    if (t_counting) ++t_allocations;
    return __libc_malloc(n);
}

void* calloc(size_t count, size_t n) {
    if (t_counting) ++t_allocations;
    return __libc_calloc(count, n);
}

void* realloc(void* p, size_t n) {
    if (t_counting) ++t_allocations;
    return __libc_realloc(p, n);
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    if (t_counting) ++t_locks;
    return realLock()(m);
}

}  // extern "C"

namespace corvanta_test {

void beginBlockingCount() {
    t_allocations = 0;
    t_locks = 0;
    t_counting = true;
}

BlockingCounts endBlockingCount() {
    t_counting = false;
    return {t_allocations, t_locks};
}

}  // namespace corvanta_test
