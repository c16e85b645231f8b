#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool available_disk_bytes(const std::string& path, uint64_t& bytes, std::string& err) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        err = "statvfs " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
}

}  // namespace platform
