#pragma once
// Writing a whole buffer to a file descriptor, which write(2) may take in
// pieces or break off on a signal.
//
// Threads: any; touches only the descriptor it is given.

#include <cstddef>

namespace util {

// Writes all `size` bytes, retrying on EINTR. False with the errno in
// `error` when write fails; a write that takes nothing reports ENOSPC.
bool writeAll(int fd, const void* data, size_t size, int& error);

}  // namespace util
