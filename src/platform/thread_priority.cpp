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

bool run_below_process(int steps, std::string& why) {
    // The process's nice value is its main thread's.
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (base == -1 && errno != 0) {
        why = std::string("reading the process's priority failed: ") + std::strerror(errno);
        return false;
    }
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, std::min(base + steps, 19)) != 0) {
        why = std::string("setting the thread's priority failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace platform
