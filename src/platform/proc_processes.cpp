#include "platform/proc_processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "util/fd_io.h"

namespace platform {

namespace proc_processes_detail {

bool parsePid(const char* name, int32_t& pid) {
    if (name == nullptr || *name < '1' || *name > '9') return false;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(name, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || value <= 0 || value > INT32_MAX) return false;
    pid = static_cast<int32_t>(value);
    return true;
}

std::string readSmallFile(const std::string& path) {
    // Plain reads: a process that ends between the open and the read fails
    // the read with ESRCH, which a stream would throw as ios_base::failure.
    std::string text;
    int error = 0;
    if (!util::readSmallFile(path, text, error)) return {};
    return text;
}

std::string comm(int32_t pid) {
    std::string text = readSmallFile("/proc/" + std::to_string(pid) + "/comm");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace proc_processes_detail

std::string proc_executable_path(int32_t pid) {
    if (pid <= 0) return {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
    buffer.resize(static_cast<size_t>(n));
    // An executable replaced on disk while it runs (a game updated under us)
    // still names its file; the kernel marks it, and the mark is no part of
    // the name.
    static const std::string kDeleted = " (deleted)";
    if (buffer.size() > kDeleted.size() &&
        buffer.compare(buffer.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        buffer.resize(buffer.size() - kDeleted.size());
    return buffer;
}

std::vector<ProcProcess> proc_list_processes() {
    std::vector<ProcProcess> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    std::vector<int32_t> pids;
    while (dirent* entry = ::readdir(dir)) {
        int32_t pid = 0;
        if (proc_processes_detail::parsePid(entry->d_name, pid)) pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    out.reserve(pids.size());
    for (int32_t pid : pids) {
        ProcProcess p;
        p.pid = pid;
        p.exe_path = proc_executable_path(pid);
        p.comm = proc_processes_detail::comm(pid);
        // Gone between the listing and the reads: skip it.
        if (p.exe_path.empty() && p.comm.empty()) continue;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::string> proc_command_line(int32_t pid) {
    std::vector<std::string> args;
    if (pid <= 0) return args;
    std::string raw = proc_processes_detail::readSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return args;
}

}  // namespace platform
