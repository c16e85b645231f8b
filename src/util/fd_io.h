#pragma once
// Writing a whole buffer to a file descriptor, which write(2) may take in
// pieces or break off on a signal; and writing a whole file, so that a
// reader finds either all of it or none of it (never an empty or cut file).
//
// Threads: any; touches only the descriptor or the files it is given.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace util {

// Writes all `size` bytes, retrying on EINTR. False with the errno in
// `error` when write fails; a write that takes nothing reports ENOSPC.
bool writeAll(int fd, const void* data, size_t size, int& error);

// Makes `bytes` the whole content of `path`: written to a temporary file of
// its own in the same folder (a fresh name, as mkstemp makes them, created
// with `mode` narrowed by the umask, never through a symbolic link), flushed
// to the disk, its size checked, then renamed over `path`. Two writers of one
// path never share a temporary, and no file already there is ever truncated.
// On any failure (a full disk, a missing folder) the temporary file goes,
// `path` stays as it was (absent, or its old content) and `err` holds one
// line naming the file and the cause. A folder or a device at `path` is
// never replaced.
bool writeFileWhole(const std::string& path, const std::string& bytes, std::string& err, mode_t mode = 0600);

// Creates `path` (empty) with `mode` narrowed by the umask when it is
// missing, without following a symbolic link; an existing file is left as it
// is. For files that another opener (an ofstream, libavformat) then writes,
// which would otherwise create them readable by everyone.
bool createFile(const std::string& path, mode_t mode, std::string& err);

// Creates `dir` and every missing folder above it with `mode` narrowed by
// the umask (folders that exist keep theirs). False with one line in `err`
// when a folder cannot be made or something other than a folder is in the
// way; errno then tells why.
bool createDirectories(const std::filesystem::path& dir, std::string& err, mode_t mode = 0700);

}  // namespace util
