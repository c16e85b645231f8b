#include "service/host/trash_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "service/http/http_message.h"
#include "util/fd_io.h"
#include "util/path_sanitize.h"
#include "util/user_home.h"

namespace corvanta::service::http_service_detail {

namespace {

namespace fs = std::filesystem;

bool allDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool lexicallyInTrash(const fs::path& path, const fs::path& home) {
    if (!home.empty() && (path == home || util::pathIsWithin(path, home))) return true;
    bool afterTrash = false;  // the component before was ".Trash"
    for (const fs::path& part : path) {
        const std::string name = part.string();
        if (afterTrash && allDigits(name)) return true;
        if (name.rfind(".Trash-", 0) == 0 && allDigits(name.substr(7))) return true;
        afterTrash = name == ".Trash";
    }
    return false;
}

// The top of the file system that `path` lay on: its nearest folder that
// exists, then up while the folder above is on the same file system.
fs::path topOfFileSystem(const fs::path& path) {
    fs::path at = path.parent_path();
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

// A trash info file is a few lines; anything larger is not one.
constexpr size_t kInfoLimit = 8192;
// The records read from one Trash at most: a look must end in good time
// however much the Trash holds.
constexpr size_t kInfoFilesRead = 20000;

// Where each item of the Trash at `trash` came from; relative records are
// relative to `top`, the top of the Trash's file system.
void originsIn(const fs::path& trash, const fs::path& top, std::set<std::string>& out) {
    std::error_code ec;
    size_t read = 0;
    for (fs::directory_iterator it(trash / "info", ec), end; !ec && it != end && read < kInfoFilesRead;
         it.increment(ec)) {
        if (it->path().extension() != ".trashinfo") continue;
        std::error_code kindEc;
        if (it->symlink_status(kindEc).type() != fs::file_type::regular) continue;
        ++read;
        std::string text;
        int error = 0;
        if (!util::readSmallFile(it->path().string(), text, error, kInfoLimit + 1, false) || text.size() > kInfoLimit)
            continue;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("Path=", 0) != 0) continue;
            fs::path origin = percentDecoded(line.substr(5), false);
            if (origin.is_relative()) {
                if (top.empty()) continue;
                origin = top / origin;
            }
            out.insert(origin.lexically_normal().string());
        }
    }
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
    if (lexicallyInTrash(path.lexically_normal(), home.lexically_normal())) return true;
    return lexicallyInTrash(util::onePath(path), home.empty() ? home : util::onePath(home));
}

std::set<std::string> trashedAmong(const std::vector<std::string>& missing) {
    std::set<std::string> found;
    if (missing.empty()) return found;
    // Each Trash is read once, however many paths may have gone to it.
    std::set<std::string> origins;
    std::set<fs::path> looked;
    auto lookIn = [&](const fs::path& trash, const fs::path& top) {
        if (trash.empty() || !looked.insert(trash).second) return;
        originsIn(trash, top, origins);
    };
    lookIn(homeTrash(), {});
    const std::string uid = std::to_string(::getuid());
    for (const std::string& path : missing) {
        const fs::path top = topOfFileSystem(path);
        if (top.empty()) continue;
        lookIn(top / ".Trash" / uid, top);
        lookIn(top / (".Trash-" + uid), top);
    }
    for (const std::string& path : missing) {
        // As spelled, and with the links of the part that still exists resolved.
        for (const fs::path& spelled : {fs::path(path).lexically_normal(), util::onePath(path)}) {
            for (fs::path at = spelled; !at.empty() && at != at.root_path(); at = at.parent_path()) {
                if (origins.count(at.string()) != 0) {
                    found.insert(path);
                    break;
                }
            }
        }
    }
    return found;
}

}  // namespace corvanta::service::http_service_detail
