#include "util/user_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace util {

bool userHomeDirectory(const char* homeEnv, unsigned uid, std::filesystem::path& home, std::string& err) {
    if (homeEnv != nullptr && *homeEnv != '\0') {
        home = homeEnv;
        return true;
    }
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    const std::string who = "user " + std::to_string(uid);
    // Some name services answer "no such entry" with one of these instead
    // of a null result.
    if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
        rc = 0;
        found = nullptr;
    }
    if (rc != 0) {
        err = "HOME is not set and the password database cannot be read for " + who + ": " + std::strerror(rc);
        return false;
    }
    if (found == nullptr) {
        err = "HOME is not set and the password database has no entry for " + who;
        return false;
    }
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        err = "HOME is not set and the password database names no absolute home folder for " + who;
        return false;
    }
    home = found->pw_dir;
    return true;
}

bool userHomeDirectory(std::filesystem::path& home, std::string& err) {
    return userHomeDirectory(std::getenv("HOME"), static_cast<unsigned>(::getuid()), home, err);
}

}  // namespace util
