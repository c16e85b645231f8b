#include "support/full_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/run_program.h"
#include "support/test_env.h"

namespace corvanta_test {

namespace {

bool mountSmallTmpfs(const std::filesystem::path& folder) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Our mounts must not reach the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // Big enough that, once the filler goes, a store whose write-ahead log
    // still holds its schema has room for the next write again.
    return ::mount("corvanta-full", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
}

// Writes until the file system refuses.
void fillTmpfs(const std::filesystem::path& folder) {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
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
            out += body(folder, [&] { tmpfs ? fillTmpfs(folder) : limitFileSize(); });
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
    const Run r = run_program("unshare", {"--mount", "--propagation", "private", "mount", "-t", "tmpfs", "-o",
                                          "size=64k", "corvanta-probe", scratch.str()},
                              scratch);
    return r.exit_code == 0;
}

}  // namespace corvanta_test
