#pragma once
// Real-time scheduling for the threads that take an audio capture's samples
// in. For a source that reports no latency of its own, the moment its
// samples reach us is the only clock they have; a busy machine that leaves
// that thread waiting behind ordinary work moves them in time. And a lower
// priority for threads whose work must not delay their own process's
// others.
//
// Threads: acts on the calling thread only.

#include <string>

namespace platform {

// Priority asked for: below PulseAudio's own threads (5 by default), which
// must run first for our samples to arrive at all.
constexpr int kCaptureRealtimePriority = 4;

// Asks that the calling thread run SCHED_FIFO at `priority` (children do not
// inherit it). Where the system refuses (no CAP_SYS_NICE and RLIMIT_RTPRIO
// below `priority`, as for most users and containers), the thread keeps
// normal scheduling and `why` says so; false then.
bool request_realtime(int priority, std::string& why);

// Sets the calling thread's nice value `steps` levels below the process's
// own (Linux keeps a nice value per thread), so that its other threads run
// first when the machine is busy; 0 puts it back level with them. Any user
// may lower a priority and restore it to the process's; false with `why`
// only if the system refuses.
bool run_below_process(int steps, std::string& why);

}  // namespace platform
