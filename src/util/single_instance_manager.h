#pragma once
// One service per user: an exclusive flock on a lock file in this user's
// runtime directory, held by an open descriptor for the life of the process.
// While held, the file holds the holder's process id in decimal.
//
// Threads: the main thread during start-up; no lock of its own.

#include <sys/types.h>

#include <cstdint>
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
    // Asks the recorded holder to end (only when it is this user's process
    // running our own program), waits 500 ms, then tries acquireLock() once.
    bool terminateExistingInstanceAndAcquireLock();

private:
    int32_t fd = -1;
    std::string name;
};

namespace single_instance_manager_posix_detail {

// The user runtime directory, then the name with '/', ':' and '\' replaced
// by '_', then ".lock".
std::string lockFilePath(const std::string& name);

// True when `pid` runs under the real and effective user `uid` and executes
// the same program as this process.
bool processIsOurInstance(pid_t pid, uid_t uid);

}  // namespace single_instance_manager_posix_detail

}  // namespace util
