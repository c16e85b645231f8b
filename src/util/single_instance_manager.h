#pragma once
// One service per user: an exclusive flock on a lock file in a directory of
// this user's, held by an open descriptor for the life of the process.
// While held, the file holds the holder's process id in decimal.
//
// The directory is this user's state directory (<home>/.local/state/corvanta,
// see user_runtime_dir.h): only this user can create anything there, so no
// one else can keep the service from starting by making a file or folder at
// its name first, as anyone can at a name in /tmp. A service started from a
// desktop session, from cron or through su meets the same lock: they differ
// in XDG_RUNTIME_DIR and TMPDIR, which do not move it.
//
// Threads: the main thread during start-up; no lock of its own.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace util {

class SingleInstanceManager {
public:
    static SingleInstanceManager& getInstance();

    SingleInstanceManager();
    ~SingleInstanceManager();
    SingleInstanceManager(const SingleInstanceManager&) = delete;
    SingleInstanceManager& operator=(const SingleInstanceManager&) = delete;

    // True when this call took the lock (and wrote our process id).
    bool acquireLock();
    bool isRunning() const;
    // The lock file's path, for messages.
    std::string lockPath() const;
    // Who holds the lock another process has: the process id the file
    // records, -1 when it names none, 0 when no other process holds it (the
    // file could not be opened, or the lock was refused for another reason).
    long holder() const;
    // Asks the recorded holder to end (only when it is this user's process
    // running our own program), waits 500 ms, then tries acquireLock() once.
    bool terminateExistingInstanceAndAcquireLock();

private:
    int32_t fd = -1;
    std::string name;
};

namespace single_instance_manager_posix_detail {

// Tests only: names the lock's directory instead, so that tests running the
// service side by side each have a lock of their own.
inline constexpr const char* kTestLockDirVariable = "CORVANTA_TEST_LOCK_DIR";

// The user's state directory, or the test's directory; empty when there is
// no home.
std::filesystem::path lockDirectory();

// The lock directory, then the name with '/', ':' and '\' replaced by '_',
// then ".lock".
std::string lockFilePath(const std::string& name);

// True when `pid` runs under the real and effective user `uid` and executes
// the same program as this process.
bool processIsOurInstance(pid_t pid, uid_t uid);

}  // namespace single_instance_manager_posix_detail

}  // namespace util
