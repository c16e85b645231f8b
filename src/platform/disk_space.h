#pragma once
// Free space of a file system, as an unprivileged process may use it
// (statvfs: available blocks times fragment size; root's reserve excluded).
//
// Stateless; safe on any thread.

#include <cstdint>
#include <string>

namespace platform {

// False with one line in err when the path's file system cannot be asked.
bool available_disk_bytes(const std::string& path, uint64_t& bytes, std::string& err);

}  // namespace platform
