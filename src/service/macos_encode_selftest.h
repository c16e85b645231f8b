#pragma once
// End-to-end checks of the media pipeline, run from the command line. Each
// returns the process exit code: 0 for success, 2 and above for the step that
// failed (the log says which and why).
//
// Threads: runs on the calling thread.

#include <string>

namespace corvanta::service {

// Two seconds of synthetic 1280x720 video at 30 frames/s and a 440 Hz stereo
// tone, encoded and written as an MP4 to `path`.
int run_macos_encode_selftest(const std::string& path);

}  // namespace corvanta::service
