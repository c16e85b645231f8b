#include "platform/thread_priority.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool request_realtime(int priority, std::string& why) {
    sched_param param{};
    param.sched_priority = priority;
    // Reset on fork: a helper process started from this thread must not
    // inherit a priority it could starve the machine with.
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return true;
    const int e = errno;
    why = std::string("real-time scheduling refused (") + std::strerror(e) +
          "): grant RLIMIT_RTPRIO of " + std::to_string(priority) + " or more (limits.conf rtprio) to use it";
    return false;
}

}  // namespace platform
