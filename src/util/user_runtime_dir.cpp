#include "util/user_runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace util {

std::string temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp != nullptr && *tmp != '\0') ? std::string(tmp) : std::string("/tmp/");
}

std::filesystem::path userRuntimeDirectoryPath(const char* xdgRuntimeDir, const std::string& tempDirectory,
                                               unsigned uid) {
    if (xdgRuntimeDir != nullptr && *xdgRuntimeDir != '\0') return std::filesystem::path(xdgRuntimeDir);
    std::string dir = tempDirectory;
    if (dir.empty() || dir.back() != '/') dir += '/';
    return std::filesystem::path(dir + "corvanta-" + std::to_string(uid));
}

std::filesystem::path userRuntimeDirectoryPath() {
    return userRuntimeDirectoryPath(std::getenv("XDG_RUNTIME_DIR"), temporaryDirectory(),
                                    static_cast<unsigned>(::geteuid()));
}

bool ensureUserRuntimeDirectory(const std::filesystem::path& dir, std::string& err) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        err = "cannot create " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        err = "cannot inspect " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = dir.string() + " is not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        err = dir.string() + " is owned by another user";
        return false;
    }
    return true;
}

}  // namespace util
