#include "util/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace util {

bool writeAll(int fd, const void* data, size_t size, int& error) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool writeFileWhole(const std::string& path, const std::string& bytes, std::string& err, mode_t mode) {
    // Only a file (or a link, which the rename replaces) gives way to the
    // new one; a folder or a device at that name stays as it is.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        err = "cannot replace " + path + ": not a file";
        return false;
    }
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        err = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    auto abandon = [&](const std::string& why) {
        ::close(fd);
        ::unlink(tmp.c_str());
        err = why;
        return false;
    };
    // A temporary left by an earlier run keeps its old mode on O_CREAT.
    if (::fchmod(fd, mode) != 0) return abandon("cannot set the mode of " + tmp + ": " + std::strerror(errno));
    int error = 0;
    if (!writeAll(fd, bytes.data(), bytes.size(), error)) {
        return abandon("cannot write " + tmp + ": " + std::strerror(error));
    }
    // A full disk may show itself only when the data goes out.
    if (::fsync(fd) != 0) return abandon("cannot write " + tmp + " to the disk: " + std::strerror(errno));
    struct stat written {};
    if (::fstat(fd, &written) != 0) return abandon("cannot check " + tmp + ": " + std::strerror(errno));
    if (written.st_size != static_cast<off_t>(bytes.size())) {
        return abandon("cannot write " + tmp + ": " + std::to_string(written.st_size) + " of " +
                       std::to_string(bytes.size()) + " bytes written");
    }
    if (::close(fd) != 0) {
        err = "cannot write " + tmp + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        err = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // The new name reaches the disk with the folder; a folder that cannot be
    // synced (some file systems refuse) still holds the whole file.
    const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

}  // namespace util
