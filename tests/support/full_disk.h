#pragma once
// A folder on a file system with no room left, for tests of what a writer
// leaves behind when the disk fills up.
//
// The body runs in a child process (fork, no exec), so the mount it needs
// stays out of the test's own process: a small tmpfs mounted over the folder
// in a mount namespace of its own (root, where the sandbox allows mounts).
// Where mounting is not allowed, every write fails instead, through a
// file-size limit of 0 bytes on the child (EFBIG, with SIGXFSZ ignored). The body writes what must exist before the disk is full,
// then calls fill(); it must not use gtest's assertions (they would fail in
// the child): it returns a text that the test checks.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace corvanta_test {

struct FullDiskRun {
    bool ran = false;     // false: neither way works here (see why)
    std::string how;      // "tmpfs" or "file-size limit"
    std::string result;   // what the body returned
    std::string why;      // why it did not run
};

using FullDiskBody = std::function<std::string(const std::filesystem::path& folder, const std::function<void()>& fill)>;

FullDiskRun runOnFullDisk(const std::filesystem::path& folder, const FullDiskBody& body);

// Fills the file system under `folder` (a small tmpfs: it fills at once)
// with one file until it refuses even a byte; the file's path, to remove
// when there is to be room again.
std::filesystem::path fillTmpfs(const std::filesystem::path& folder);

// Whether a process of this test may mount a tmpfs in a namespace of its
// own (through the private_mounts program, as a service started under it
// would).
bool canMountPrivateTmpfs();

// `path` as process `pid` sees it, in its own mount namespace and under its
// own root (the magic link /proc/PID/root).
std::filesystem::path seenBy(pid_t pid, const std::filesystem::path& path);

// Remounts the tmpfs at `folder` in the mount namespace of process `pid`,
// `bytes` big (in whole pages). It enters with that process's own root and
// working directory: entering a namespace alone puts the caller at the
// namespace's root, which in a chroot is the machine's and not where
// `folder` lies. True once the file system there has the new size.
bool resizePrivateTmpfs(pid_t pid, const std::filesystem::path& folder, uint64_t bytes, std::string& err);

// Whether a tmpfs mounted in a mount namespace of a process's own can be
// resized from here, as resizePrivateTmpfs() does; `why` says why not.
bool canResizePrivateTmpfs(std::string& why);

}  // namespace corvanta_test
