#include "util/fd_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace util {

bool readAll(int fd, std::string& out, size_t limit, int& error) {
    out.clear();
    char buffer[4096];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            out.clear();
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

bool readSmallFile(const std::string& path, std::string& out, int& error, size_t limit, bool followLinks) {
    out.clear();
    int fd;
    // O_NONBLOCK: a FIFO in the file's place would hold the open until a
    // writer came; it is refused below like any other file that is not one.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return false;
    }
    const bool ok = readAll(fd, out, limit, error);
    ::close(fd);
    return ok;
}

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

int createTemporaryBeside(const std::string& path, mode_t mode, std::string& tmp, int& error) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        size_t got = 0;
        while (got < sizeof(random)) {
            const ssize_t n = ::getrandom(random + got, sizeof(random) - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                return -1;
            }
            got += static_cast<size_t>(n);
        }
        tmp = folder + "." + name + ".";
        for (unsigned char c : random) tmp += kAlphabet[c % (sizeof(kAlphabet) - 1)];
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            error = errno;
            return -1;
        }
    }
    error = EEXIST;
    return -1;
}

bool writeFileWhole(const std::string& path, const std::string& bytes, std::string& err, mode_t mode) {
    // Only a file (or a link, which the rename replaces) gives way to the
    // new one; a folder or a device at that name stays as it is.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        err = "cannot replace " + path + ": not a file";
        return false;
    }
    std::string tmp;
    int error = 0;
    const int fd = createTemporaryBeside(path, mode, tmp, error);
    if (fd < 0) {
        err = "cannot create a temporary file for " + path + ": " + std::strerror(error);
        return false;
    }
    auto abandon = [&](const std::string& why) {
        ::close(fd);
        ::unlink(tmp.c_str());
        err = why;
        return false;
    };
    if (!writeAll(fd, bytes.data(), bytes.size(), error)) {
        return abandon("cannot write " + path + ": " + std::strerror(error));
    }
    // A full disk may show itself only when the data goes out.
    if (::fsync(fd) != 0) return abandon("cannot write " + path + " to the disk: " + std::strerror(errno));
    struct stat written {};
    if (::fstat(fd, &written) != 0) return abandon("cannot check " + path + ": " + std::strerror(errno));
    if (written.st_size != static_cast<off_t>(bytes.size())) {
        return abandon("cannot write " + path + ": " + std::to_string(written.st_size) + " of " +
                       std::to_string(bytes.size()) + " bytes written");
    }
    if (::close(fd) != 0) {
        err = "cannot write " + path + ": " + std::strerror(errno);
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

bool createFile(const std::string& path, mode_t mode, std::string& err) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) {
        err = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

bool createDirectories(const std::filesystem::path& dir, std::string& err, mode_t mode) {
    if (dir.empty()) {
        err = "no folder named";
        return false;
    }
    std::filesystem::path at;
    for (const auto& part : dir.lexically_normal()) {
        at /= part;
        if (part.empty() || part == "/" || part == ".") continue;
        if (::mkdir(at.c_str(), mode) == 0) continue;
        const int error = errno;
        // A folder that is there already (a link to one included) is used as it is.
        struct stat st {};
        const bool there = ::stat(at.c_str(), &st) == 0;
        if (there && S_ISDIR(st.st_mode)) continue;
        err = "cannot create " + at.string() + ": " +
              (there ? std::string("not a folder") : std::string(std::strerror(error)));
        errno = there ? ENOTDIR : error;
        return false;
    }
    return true;
}

}  // namespace util
