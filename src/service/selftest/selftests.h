#pragma once
// End-to-end checks of the media pipeline, run from the command line. Each
// returns the process exit code: 0 for success, 2 and above for the step that
// failed (the log says which and why).
//
// Threads: the encode self-test runs on the calling thread. In the capture
// self-test frames arrive on the capturer's pacing queue while the calling
// thread waits for them; one mutex guards the encoder, packets, frame count
// and failure, and the capturer is stopped before the calling thread reads them.

#include <chrono>
#include <string>

namespace corvanta::service {

// Two seconds of synthetic 1280x720 video at 30 frames/s and a 440 Hz stereo
// tone, encoded and written as an MP4 to `path`.
int run_encode_selftest(const std::string& path);

// `seconds` of the first display at 30 frames/s (seconds x 30 frames, each
// stamped by its count), encoded to H.264 and written as an MP4 (no audio)
// to `path`; 0 or less means 3 seconds. When the frames do not all come
// within capture_deadline, the file holds those that did, and standard error
// says so. Failures are also printed on standard error, for the person at
// the terminal.
int run_capture_selftest(const std::string& path, int seconds);

namespace selftests_detail {

// The capture length for the requested seconds.
int capture_seconds(int seconds);
// How long the capture waits for its frames.
std::chrono::seconds capture_deadline(int seconds);

}  // namespace selftests_detail

}  // namespace corvanta::service
