#pragma once
// Writing a whole buffer to a file descriptor, which write(2) may take in
// pieces or break off on a signal; and writing a whole file, so that a
// reader finds either all of it or none of it (never an empty or cut file).
//
// Threads: any; touches only the descriptor or the files it is given.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace util {

// Writes all `size` bytes, retrying on EINTR. False with the errno in
// `error` when write fails; a write that takes nothing reports ENOSPC.
bool writeAll(int fd, const void* data, size_t size, int& error);

// Makes `bytes` the whole content of `path`: written to "<path>.tmp"
// (created with `mode`, never through a symbolic link), flushed to the disk,
// its size checked, then renamed over `path`. On any failure (a full disk,
// a missing folder) the temporary file goes, `path` stays as it was (absent,
// or its old content) and `err` holds one line naming the file and the cause.
// A folder or a device at `path` is never replaced.
bool writeFileWhole(const std::string& path, const std::string& bytes, std::string& err, mode_t mode = 0644);

}  // namespace util
