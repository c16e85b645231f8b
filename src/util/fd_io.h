#pragma once
// Writing a whole buffer to a file descriptor, which write(2) may take in
// pieces or break off on a signal; writing a whole file, so that a reader
// finds either all of it or none of it (never an empty or cut file); and
// reading a small file whose owner may vanish under the read (/proc).
//
// Threads: any; touches only the descriptor or the files it is given.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace util {

// A new file beside `path` with a name no other file has: ".<name>." and
// eight random characters, created exclusively (O_EXCL, never through a
// symbolic link) as mkstemp does, but with `mode` so that the umask narrows
// it (mkstemp's 0600 would need the umask read, which cannot be done without
// changing it). The descriptor, write-only, and its name in `tmp`; -1 with
// the errno in `error`.
int createTemporaryBeside(const std::string& path, mode_t mode, std::string& tmp, int& error);

// Reads from `fd` to its end, at most `limit` bytes (more is left unread),
// retrying on EINTR. False with the errno in `error` when a read fails; `out`
// then holds nothing.
bool readAll(int fd, std::string& out, size_t limit, int& error);

// The whole of a small file, such as an entry of /proc or /sys, through
// plain open(2) and read(2): never an exception. False with the errno in
// `error` when it cannot be opened or read; a /proc file whose process ended
// after the open reads as ESRCH, and one that ended before as ENOENT (both
// mean the process is gone). Without `followLinks` a symbolic link at
// `path` is not opened (ELOOP), for files of ours that someone may replace.
// Only a regular file is read (/proc's and /sys's entries are): a FIFO, a
// device or a folder is refused (EINVAL, EISDIR) without waiting on it.
bool readSmallFile(const std::string& path, std::string& out, int& error, size_t limit = size_t{1} << 20,
                   bool followLinks = true);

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
