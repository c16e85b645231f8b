#include "platform/thread_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/realtime_probe.h"

namespace {

using corvanta_test::schedulingPolicy;

// Runs `body` in a child process and returns its exit status (0: passed).
template <typename Body>
int inChild(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(ThreadPriority, GrantedToTheCallingThreadOnlyAndNotToItsChildren) {
    std::thread([] {
        std::string why;
        if (!platform::request_realtime(platform::kCaptureRealtimePriority, why)) {
            // Refused here: nothing about the thread changed, and the log line says how to allow it.
            EXPECT_EQ(schedulingPolicy(), SCHED_OTHER);
            EXPECT_NE(why.find("RLIMIT_RTPRIO"), std::string::npos) << why;
            return;
        }
        EXPECT_EQ(schedulingPolicy(), SCHED_FIFO);
        sched_param param{};
        sched_getparam(0, &param);
        EXPECT_EQ(param.sched_priority, platform::kCaptureRealtimePriority);
        // A program started from this thread runs as any other.
        EXPECT_EQ(inChild([] { return schedulingPolicy() == SCHED_OTHER ? 0 : 1; }), 0);
    }).join();
    EXPECT_EQ(schedulingPolicy(), SCHED_OTHER) << "only the asking thread changes";
}

TEST(ThreadPriority, RefusedWithoutTheRightLeavesTheThreadAsItWas) {
    // As a user with no real-time allowance: no CAP_SYS_NICE, RLIMIT_RTPRIO 0.
    const int status = inChild([] {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return 2;
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
        std::string why;
        if (platform::request_realtime(platform::kCaptureRealtimePriority, why)) return 4;
        if (why.find("RLIMIT_RTPRIO") == std::string::npos) return 5;
        return schedulingPolicy() == SCHED_OTHER ? 0 : 6;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
