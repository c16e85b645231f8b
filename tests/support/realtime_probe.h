#pragma once
// Whether this process may schedule a thread in real time, asked the one way
// the system answers it: by trying, on a thread that ends at once.

#include <string>
#include <thread>

#include "platform/thread_priority.h"

namespace corvanta_test {

inline bool realtimeAllowed() {
    bool allowed = false;
    std::thread([&] {
        std::string why;
        allowed = platform::request_realtime(platform::kCaptureRealtimePriority, why);
    }).join();
    return allowed;
}

}  // namespace corvanta_test
