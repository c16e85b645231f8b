#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <sstream>
#include <thread>

#include "util/fd_io.h"
#include "util/logger.h"
#include "util/single_instance_manager.h"
#include "util/user_runtime_dir.h"

namespace util {

namespace single_instance_manager_posix_detail {

std::filesystem::path lockDirectory() {
    const char* test_dir = std::getenv(kTestLockDirVariable);
    if (test_dir != nullptr && *test_dir != '\0') return std::filesystem::path(test_dir);
    return userStateDirectoryPath();
}

// The lock's directory, made when it is missing and checked to be this
// user's own. A test's directory must exist above it.
bool readyLockDirectory(std::string& err) {
    const char* test_dir = std::getenv(kTestLockDirVariable);
    if (test_dir != nullptr && *test_dir != '\0') return ensureUserRuntimeDirectory(test_dir, err);
    std::filesystem::path dir;
    return userStateDirectory(dir, err);
}

std::string lockFilePath(const std::string& name) {
    std::string safe = name;
    for (char& c : safe) {
        if (c == '/' || c == ':' || c == '\\') c = '_';
    }
    std::string dir = lockDirectory().string();
    // No home: the bare name, never a file at the root.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + safe + ".lock";
}

std::string readLink(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    std::string target(buf, static_cast<size_t>(n));
    // A program replaced on disk while it runs still counts as itself.
    static const std::string kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() &&
        target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        target.resize(target.size() - kDeleted.size());
    }
    return target;
}

bool processIsOurInstance(pid_t pid, uid_t uid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // The holder may end while we read: it is then no instance at all.
    std::string text;
    int error = 0;
    if (!readSmallFile(proc + "/status", text, error)) return false;
    std::istringstream status(text);
    std::string line;
    bool uidMatches = false;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        long real = -1, effective = -1;
        fields >> real >> effective;
        uidMatches = real == static_cast<long>(uid) && effective == static_cast<long>(uid);
        break;
    }
    if (!uidMatches) return false;
    const std::string exe = readLink(proc + "/exe");
    return !exe.empty() && exe == readLink("/proc/self/exe");
}

// atoi's reading (blanks, a sign, digits), without its overflow: values
// beyond a process id give 0.
pid_t parsePid(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > 0x7fffffffLL) return 0;
    }
    return static_cast<pid_t>(negative ? -value : value);
}

// The process id an open lock file records, 0 when it names none.
pid_t recordedPid(int fd) {
    char buf[32] = {};
    const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
    return n > 0 ? parsePid(buf) : 0;
}

}  // namespace single_instance_manager_posix_detail

using namespace single_instance_manager_posix_detail;

SingleInstanceManager& SingleInstanceManager::getInstance() {
    static SingleInstanceManager instance;
    return instance;
}

SingleInstanceManager::SingleInstanceManager() : name("Global\\Corvanta_SingleInstance") {}

SingleInstanceManager::~SingleInstanceManager() {
    if (fd != -1) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        fd = -1;
    }
}

bool SingleInstanceManager::acquireLock() {
    const std::string path = lockFilePath(name);
    std::string err;
    if (!readyLockDirectory(err)) {
        LOG_ERROR("Single-instance lock directory refused: " + err);
        LOG_ERROR("Failed to open single-instance lock file: " + path);
        return false;
    }
    // Never through a planted link; readable by this user only; not
    // inherited by programs we start.
    int lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        LOG_ERROR("Failed to open single-instance lock file: " + path);
        return false;
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        LOG_ERROR("Another instance of the application is already running");
        ::close(lockFd);
        return false;
    }
    if (::ftruncate(lockFd, 0) == 0) {
        const std::string pid = std::to_string(::getpid());
        [[maybe_unused]] ssize_t written = ::write(lockFd, pid.data(), pid.size());
    }
    fd = lockFd;
    LOG_INFO("Single instance lock acquired successfully");
    return true;
}

bool SingleInstanceManager::isRunning() const { return fd != -1; }

std::string SingleInstanceManager::lockPath() const { return lockFilePath(name); }

long SingleInstanceManager::holder() const {
    if (lockDirectory().empty()) return 0;
    const int readFd = ::open(lockFilePath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (readFd < 0) return 0;
    long pid = 0;
    // A shared lock is refused only while another descriptor holds the lock.
    if (::flock(readFd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        pid = recordedPid(readFd);
        if (pid <= 0) pid = -1;
    }
    ::close(readFd);
    return pid;
}

bool SingleInstanceManager::terminateExistingInstanceAndAcquireLock() {
    const std::string path = lockFilePath(name);
    std::string err;
    // A file in a directory that is not ours names no process we may signal.
    int readFd = readyLockDirectory(err)
                     ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                     : -1;
    if (readFd >= 0) {
        const pid_t pid = recordedPid(readFd);
        ::close(readFd);
        if (pid > 0 && pid != ::getpid()) {
            if (processIsOurInstance(pid, ::getuid())) {
                LOG_INFO("Found existing instance with PID: " + std::to_string(pid) + ", sending SIGTERM");
                ::kill(pid, SIGTERM);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            } else {
                LOG_WARN("Lock file names PID " + std::to_string(pid) +
                         ", which is not an instance of this program for this user; not signalled");
            }
        }
    }
    return acquireLock();
}

}  // namespace util
