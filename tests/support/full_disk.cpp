#include "support/full_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/child_process.h"
#include "support/private_mounts.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace corvanta_test {

namespace {

bool mountSmallTmpfs(const std::filesystem::path& folder) {
    // Our mounts must not reach the parent's namespace.
    std::string err;
    if (!enterPrivateMountNamespace(err)) return false;
    // Big enough that, once the filler goes, a store whose write-ahead log
    // still holds its schema has room for the next write again.
    return ::mount("corvanta-full", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
}

void limitFileSize() {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
}

bool writeAllTo(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::filesystem::path fillTmpfs(const std::filesystem::path& folder) {
    const std::filesystem::path filler = folder / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return filler;
    std::vector<char> block(4096, 'x');
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    // The last bytes of a page may still fit.
    while (::write(fd, block.data(), 1) == 1) {
    }
    ::close(fd);
    return filler;
}

FullDiskRun runOnFullDisk(const std::filesystem::path& folder, const FullDiskBody& body) {
    FullDiskRun run;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        run.why = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.why = std::string("fork: ") + std::strerror(errno);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return run;
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const bool tmpfs = mountSmallTmpfs(folder);
        std::string out = tmpfs ? "tmpfs\n" : "file-size limit\n";
        try {
            out += body(folder, [&] {
                if (tmpfs)
                    fillTmpfs(folder);
                else
                    limitFileSize();
            });
        } catch (const std::exception& e) {
            out += std::string("exception: ") + e.what();
        }
        writeAllTo(pipe_fds[1], out);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const size_t line = text.find('\n');
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line == std::string::npos) {
        run.why = "the child ended without an answer (status " + std::to_string(status) + ")";
        return run;
    }
    run.ran = true;
    run.how = text.substr(0, line);
    run.result = text.substr(line + 1);
    return run;
}

bool canMountPrivateTmpfs() {
    TempDir scratch;
    const Run r = run_program(builtProgram("tests/support/private_mounts").string(),
                              {"mount", "-t", "tmpfs", "-o", "size=64k", "corvanta-probe", scratch.str()}, scratch);
    return r.exit_code == 0;
}

std::filesystem::path seenBy(pid_t pid, const std::filesystem::path& path) {
    return std::filesystem::path("/proc") / std::to_string(pid) / "root" / path.relative_path();
}

bool resizePrivateTmpfs(pid_t pid, const std::filesystem::path& folder, uint64_t bytes, std::string& err) {
    TempDir scratch;
    // -r and -w without a folder: the target's own root and working directory.
    const Run r = run_program("nsenter", {"-t", std::to_string(pid), "-m", "-r", "-w", "mount", "-o",
                                          "remount,size=" + std::to_string(bytes), folder.string()},
                              scratch);
    if (r.exit_code != 0) {
        err = "nsenter ... mount -o remount " + folder.string() + " ended with " + std::to_string(r.exit_code) +
              ": " + r.err;
        while (!err.empty() && err.back() == '\n') err.pop_back();
        return false;
    }
    // What the service's own statvfs() will say, not only what mount said.
    struct statvfs fs {};
    const std::filesystem::path seen = seenBy(pid, folder);
    if (::statvfs(seen.c_str(), &fs) != 0) {
        err = "statvfs " + seen.string() + ": " + std::strerror(errno);
        return false;
    }
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t want = (bytes + page - 1) / page * page;
    const uint64_t got = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    if (got != want) {
        err = seen.string() + " holds " + std::to_string(got) + " bytes after the remount, not " +
              std::to_string(want);
        return false;
    }
    return true;
}

bool canResizePrivateTmpfs(std::string& why) {
    TempDir scratch;
    // Mounted as the service's own tmpfs is (ServiceProcess::underMount), then held until stdin closes.
    ChildProcess holder({builtProgram("tests/support/private_mounts").string(), "/bin/sh", "-c",
                         "mount -t tmpfs -o size=64k corvanta-probe \"$0\" && echo mounted && exec cat >/dev/null",
                         scratch.str()});
    std::string line;
    if (!holder.started() || !holder.readLine(line, std::chrono::seconds(20)) || line != "mounted") {
        why = "no tmpfs can be mounted here (needs root and mount)";
        return false;
    }
    std::string err;
    if (!resizePrivateTmpfs(holder.pid(), scratch.path(), 128 * 1024, err)) {
        why = "a tmpfs in another process's mount namespace cannot be resized here: " + err;
        return false;
    }
    return true;
}

}  // namespace corvanta_test
