#pragma once
// Running processes as /proc shows them: the stand-in for the kernel's
// process list, executable paths and command lines.
//
// Stateless; each call reads /proc afresh. Safe on any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct ProcProcess {
    int32_t pid = 0;
    std::string exe_path;  // target of /proc/PID/exe; empty when it cannot be read
    std::string comm;      // the kernel's short name (/proc/PID/comm, at most 15 bytes)
};

// Every process id greater than 0, in ascending order.
std::vector<ProcProcess> proc_list_processes();

// The executable's absolute path; empty when unreadable (another user's
// process, a kernel thread, a process that just ended).
std::string proc_executable_path(int32_t pid);

// The arguments of a process (argv, NUL-separated in /proc/PID/cmdline);
// empty when unreadable or for kernel threads.
std::vector<std::string> proc_command_line(int32_t pid);

namespace proc_processes_detail {

// The whole of a small file under /proc; empty when it cannot be read, also
// when its process ends between the open and the read (it is gone, which is
// no fault).
std::string readSmallFile(const std::string& path);

}  // namespace proc_processes_detail

}  // namespace platform
