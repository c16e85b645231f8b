#include "service/host/trash_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include "util/path_sanitize.h"
#include "util/user_home.h"

namespace corvanta::service::http_service_detail {

namespace {

namespace fs = std::filesystem;

// The top of the file system that `path` lies on: its nearest part that
// exists, then up while the folder above is on the same file system.
fs::path topOfFileSystem(const fs::path& path) {
    fs::path at = path;
    struct stat info {};
    while (::stat(at.c_str(), &info) != 0) {
        if (at == at.parent_path()) return {};
        at = at.parent_path();
    }
    while (at != at.parent_path()) {
        struct stat above {};
        if (::stat(at.parent_path().c_str(), &above) != 0 || above.st_dev != info.st_dev) break;
        at = at.parent_path();
    }
    return at;
}

// This user's Trash folders at the top of a file system.
std::vector<fs::path> topTrashes(const fs::path& top) {
    const std::string uid = std::to_string(::getuid());
    return {top / ".Trash" / uid, top / (".Trash-" + uid)};
}

bool within(const fs::path& path, const fs::path& folder) {
    return !folder.empty() && (path == folder || util::pathIsWithin(path, folder));
}

bool inTrashAsSpelled(const fs::path& path, const fs::path& home) {
    if (within(path, home)) return true;
    const fs::path top = topOfFileSystem(path);
    if (top.empty()) return false;
    for (const fs::path& trash : topTrashes(top))
        if (within(path, trash)) return true;
    return false;
}

}  // namespace

fs::path homeTrash() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && *data == '/') return fs::path(data) / "Trash";
    fs::path home;
    std::string ignored;
    if (!util::userHomeDirectory(home, ignored)) return {};
    return home / ".local" / "share" / "Trash";
}

bool inTrash(const fs::path& path) {
    const fs::path home = homeTrash();
    if (inTrashAsSpelled(path.lexically_normal(), home.lexically_normal())) return true;
    return inTrashAsSpelled(util::onePath(path), home.empty() ? home : util::onePath(home));
}

std::vector<fs::path> trashesFor(const std::vector<fs::path>& near) {
    std::vector<fs::path> out;
    std::set<fs::path> seen;
    auto add = [&](const fs::path& trash) {
        std::error_code ec;
        if (!trash.empty() && fs::is_directory(trash, ec) && seen.insert(util::onePath(trash)).second)
            out.push_back(trash);
    };
    add(homeTrash());
    std::set<fs::path> tops;
    for (const fs::path& each : near)
        if (const fs::path top = topOfFileSystem(util::onePath(each)); !top.empty()) tops.insert(top);
    for (const fs::path& top : tops)
        for (const fs::path& trash : topTrashes(top)) add(trash);
    return out;
}

}  // namespace corvanta::service::http_service_detail
