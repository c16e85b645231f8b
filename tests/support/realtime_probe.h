#pragma once
// Whether this process may schedule a thread in real time, asked the one way
// the system answers it: by trying, on a thread that ends at once.

#include <sched.h>

#include <string>
#include <thread>

#include "platform/thread_priority.h"

namespace corvanta_test {

// The calling thread's scheduling policy, without the reset-on-fork flag.
inline int schedulingPolicy() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

inline bool realtimeAllowed() {
    bool allowed = false;
    std::thread([&] {
        std::string why;
        allowed = platform::request_realtime(platform::kCaptureRealtimePriority, why);
    }).join();
    return allowed;
}

}  // namespace corvanta_test
