#pragma once
// A process's argument area in the layout the kernel's process-arguments
// query hands out on the system this service was first written for: the
// argument count (32-bit, native byte order), the executable path with its
// NUL, NUL padding, then each argument with its NUL. Built here from
// /proc/PID/cmdline and /proc/PID/exe, so that the one parser above reads the
// same bytes whatever kernel filled them. The environment is left out.
//
// Stateless; each call reads /proc afresh. Safe on any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Empty when the arguments cannot be read (another user's process on a
// hardened /proc, a kernel thread, a process that just ended).
std::string proc_argument_area(int32_t pid);

namespace proc_arguments_detail {

// The area for these arguments and executable path; padded so the first
// argument starts on an 8-byte boundary, as the original does.
std::string build_argument_area(const std::vector<std::string>& args, const std::string& exe_path);

}  // namespace proc_arguments_detail

}  // namespace platform
