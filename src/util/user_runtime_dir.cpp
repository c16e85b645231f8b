#include "util/user_runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/fd_io.h"
#include "util/user_home.h"

namespace util {

std::filesystem::path userStateDirectoryPath(const std::filesystem::path& home) {
    return home.empty() ? std::filesystem::path() : home / kUserStateFolder;
}

std::filesystem::path userStateDirectoryPath() {
    std::filesystem::path home;
    std::string err;
    return userHomeDirectory(home, err) ? userStateDirectoryPath(home) : std::filesystem::path();
}

std::filesystem::path userRuntimeDirectoryPath(const char* xdgRuntimeDir, const std::filesystem::path& home) {
    if (xdgRuntimeDir != nullptr && *xdgRuntimeDir != '\0') return std::filesystem::path(xdgRuntimeDir);
    return userStateDirectoryPath(home);
}

std::filesystem::path userRuntimeDirectoryPath() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg != '\0') return std::filesystem::path(xdg);
    return userStateDirectoryPath();
}

bool ensureUserRuntimeDirectory(const std::filesystem::path& dir, std::string& err, bool makeParents) {
    if (dir.empty()) {
        err = "no folder of this user's to use (no XDG_RUNTIME_DIR, and no home folder)";
        return false;
    }
    if (makeParents && dir.has_parent_path() && !createDirectories(dir.parent_path(), err)) return false;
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

bool userStateDirectory(std::filesystem::path& dir, std::string& err) {
    std::filesystem::path home;
    if (!userHomeDirectory(home, err)) return false;
    dir = userStateDirectoryPath(home);
    return ensureUserRuntimeDirectory(dir, err, true);
}

bool userRuntimeDirectory(std::filesystem::path& dir, std::string& err) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg == nullptr || *xdg == '\0') return userStateDirectory(dir, err);
    dir = xdg;
    return ensureUserRuntimeDirectory(dir, err);
}

}  // namespace util
