#pragma once
// Real-time scheduling for the threads that take an audio capture's samples
// in. For a source that reports no latency of its own, the moment its
// samples reach us is the only clock they have; a busy machine that leaves
// that thread waiting behind ordinary work moves them in time.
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

}  // namespace platform
