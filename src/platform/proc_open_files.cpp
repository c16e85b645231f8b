#include "platform/proc_open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

namespace {

constexpr const char* kRemovedMark = " (deleted)";

// The target of a /proc link; empty when it cannot be read (the descriptor
// or the process is gone).
std::string linkTarget(const std::string& link) {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the descriptor was opened for writing, as its fdinfo's "flags:"
// line (octal) says; read with read(2): a descriptor closed meanwhile is just
// not one.
bool openedForWriting(const std::string& fdinfo) {
    const int fd = ::open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* flags = std::strstr(text, "flags:");
    if (flags == nullptr) return false;
    const long value = std::strtol(flags + 6, nullptr, 8);
    return (value & O_ACCMODE) != O_RDONLY;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The numeric entries of a /proc folder (pids, or descriptor numbers).
std::vector<std::string> numericEntries(const std::string& folder) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') out.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return out;
}

}  // namespace

FollowedFile::~FollowedFile() { release(); }

void FollowedFile::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    alias_.clear();
}

bool FollowedFile::find(const std::string& path) {
    if (fd_ >= 0) return true;
    const std::string::size_type slash = path.rfind('/');
    const std::string name = "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
    std::string chosen;  // the /proc link of the writer's descriptor
    struct stat chosenInfo {};
    bool ambiguous = false;
    for (const std::string& number : numericEntries("/proc/self/fd")) {
        const std::string link = "/proc/self/fd/" + number;
        std::string target = linkTarget(link);
        if (endsWith(target, kRemovedMark)) target.resize(target.size() - std::strlen(kRemovedMark));
        if (!endsWith(target, name) || !openedForWriting("/proc/self/fdinfo/" + number)) continue;
        struct stat info {};
        if (::stat(link.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (target == path) {
            chosen = link;
            chosenInfo = info;
            ambiguous = false;
            break;
        }
        if (!chosen.empty() && !sameFile(info, chosenInfo)) ambiguous = true;
        chosen = link;
        chosenInfo = info;
    }
    // Two files of that name written elsewhere: neither is surely ours.
    if (chosen.empty() || ambiguous) return false;
    const int fd = ::open(chosen.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    // The descriptor's number may have been reused since it was looked at.
    if (::fstat(fd, &info) != 0 || !sameFile(info, chosenInfo)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

FollowedFile::Place FollowedFile::place() const {
    Place out;
    if (fd_ < 0) return out;
    out.path = linkTarget("/proc/self/fd/" + std::to_string(fd_));
    struct stat info {};
    out.removed = ::fstat(fd_, &info) == 0 && info.st_nlink == 0;
    if (endsWith(out.path, kRemovedMark)) {
        out.path.resize(out.path.size() - std::strlen(kRemovedMark));
        // The name it was opened under is gone, yet another leads to it: the
        // kernel does not say which.
        if (!out.removed) {
            out.path = !alias_.empty() && at(alias_) ? alias_ : std::string();
            out.elsewhere = out.path.empty();
        }
    }
    return out;
}

bool FollowedFile::findName(const std::vector<std::string>& folders) {
    struct stat held {};
    if (fd_ < 0 || ::fstat(fd_, &held) != 0) return false;
    if (!alias_.empty() && at(alias_)) return true;
    alias_.clear();
    for (const std::string& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) continue;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_ino != held.st_ino) continue;
            const std::string path = folder + "/" + entry->d_name;
            struct stat named {};
            if (::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && sameFile(named, held)) {
                alias_ = path;
                break;
            }
        }
        ::closedir(dir);
        if (!alias_.empty()) return true;
    }
    return false;
}

bool FollowedFile::at(const std::string& path) const {
    if (fd_ < 0) return false;
    struct stat held {}, named {};
    return ::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 && sameFile(held, named);
}

bool FollowedFile::identity(uint64_t& device, uint64_t& inode) const {
    struct stat held {};
    if (fd_ < 0 || ::fstat(fd_, &held) != 0) return false;
    device = static_cast<uint64_t>(held.st_dev);
    inode = static_cast<uint64_t>(held.st_ino);
    return true;
}

Writers file_writers(const std::string& path) {
    // O_NONBLOCK: a FIFO's open waits for a writer, and a file under
    // another's write lease would wait for that lease.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Writers::Unknown;
    struct stat info {};
    Writers answer = Writers::Unknown;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // A writer that opens the file while the lease is held breaks it,
        // and the kernel tells the holder by a signal: SIGIO, which would
        // end this process. SIGURG is ignored unless handled, and nothing
        // here handles it.
        ::fcntl(fd, F_SETSIG, SIGURG);
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            answer = Writers::None;
        } else if (errno == EAGAIN) {
            answer = Writers::Some;
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace platform
