#pragma once
// FFmpeg's libraries print to standard error by default (the AAC encoder
// even at info level when it closes). This sends their warnings and errors to
// the process log instead and drops the rest.
//
// Threads: any thread; installs once per process.

namespace platform {

void routeLibavLogs();

}  // namespace platform
