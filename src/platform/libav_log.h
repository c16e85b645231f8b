#pragma once
// FFmpeg's libraries print to standard error by default (the AAC encoder
// even at info level when it closes). This sends their warnings and errors to
// the process log instead and drops the rest.
//
// Threads: any thread; installs once per process.

#include <cstdarg>

namespace platform {

void routeLibavLogs();

// One printf-style message of a media library's log callback (FFmpeg's,
// x264's) as one line of the process log, `prefix` first and the trailing
// newline dropped; an empty message is dropped. The caller has already
// filtered the levels: `error` picks error over warning.
void log_library_message(const char* prefix, bool error, const char* format, va_list args);

}  // namespace platform
