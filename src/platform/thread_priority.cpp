#include "platform/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

bool lower_priority(int steps, std::string& why) {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) {
        why = std::string("reading the thread's priority failed: ") + std::strerror(errno);
        return false;
    }
    if (::setpriority(PRIO_PROCESS, tid, std::min(now + steps, 19)) != 0) {
        why = std::string("lowering the thread's priority failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace platform
