#include "service/host/recording_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/proc_open_files.h"
#include "service/host/trash_folders.h"
#include "service/recording/recording_metadata_enricher.h"
#include "util/fd_io.h"

namespace corvanta::service::http_service_detail {

namespace {

using recording_metadata_enricher_detail::sibling_path;

// The whole of a small file of ours, a regular file of at most `limit`
// bytes, never through a link; empty when it cannot be read or is larger
// (then it is not ours: none of ours grows so big).
std::string readSmallFile(const std::string& path, size_t limit) {
    std::string text;
    int error = 0;
    if (!util::readSmallFile(path, text, error, limit + 1, false) || text.size() > limit) return {};
    return text;
}

// A session file of ours is a few hundred bytes.
constexpr size_t kSessionFileLimit = 16384;

// Whether the input log holds no event: its header line at most (a header
// is far shorter than 4 KiB).
bool holdsOnlyAHeader(const std::string& csv) {
    struct stat info {};
    if (::lstat(csv.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 4096) return false;
    const std::string content = readSmallFile(csv, 4096);
    const size_t end = content.find('\n');
    return end == std::string::npos || end + 1 == content.size();
}

}  // namespace

std::vector<std::string> recordingFiles(const std::string& mp4) {
    return {mp4, sibling_path(mp4, kInputLogSuffix), sibling_path(mp4, kMetaSuffix),
            sibling_path(mp4, kKeptLocalSuffix), sibling_path(mp4, kSessionSuffix)};
}

std::string makeRecordingSecret() {
    unsigned char random[16];
    size_t got = 0;
    while (got < sizeof(random)) {
        const ssize_t n = ::getrandom(random + got, sizeof(random) - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string secret;
    for (unsigned char c : random) {
        secret += kHex[c >> 4];
        secret += kHex[c & 15];
    }
    return secret;
}

bool identityAt(const std::string& path, app::encode::RecordingIdentity& identity, struct stat* info) {
    identity = app::encode::RecordingIdentity{};
    struct stat looked {};
    if (::lstat(path.c_str(), &looked) != 0 || !S_ISREG(looked.st_mode)) return false;
    if (info != nullptr) *info = looked;
    // O_NONBLOCK: what replaced the file since the look (a FIFO) must not hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == looked.st_dev && opened.st_ino == looked.st_ino;
    const bool named = same && app::encode::read_recording_identity(fd, identity);
    ::close(fd);
    return named;
}

bool isRecordingName(const std::string& name) {
    static const std::regex pattern("corvanta-[0-9]{8}-[0-9]{6}(-[0-9]+)?\\.mp4");
    return std::regex_match(name, pattern);
}

std::string videoOfInputLog(const std::string& path) {
    static const std::regex pattern("(corvanta-[0-9]{8}-[0-9]{6}(-[0-9]+)?)_input\\.csv");
    const std::filesystem::path file(path);
    std::smatch m;
    const std::string name = file.filename().string();
    if (!std::regex_match(name, m, pattern)) return {};
    return (file.parent_path() / (m[1].str() + ".mp4")).string();
}

bool writeSessionFile(const corvanta::RecordingRegistration& r, std::string& err) {
    const nlohmann::json doc = {{"session_id", r.sessionId},     {"owner_id", r.ownerId},
                                {"game_name", r.gameName},       {"game_slug", r.gameSlug},
                                {"game_store_id", r.gameStoreId}, {"igdb_id", r.igdbId},
                                {"mode", r.mode},                {"started_at", r.startedAtMs}};
    return util::writeFileWhole(sibling_path(r.video.string(), kSessionSuffix),
                                doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", err);
}

bool readSessionFile(const std::string& mp4, corvanta::RecordingRegistration& r) {
    const nlohmann::json doc =
        nlohmann::json::parse(readSmallFile(sibling_path(mp4, kSessionSuffix), kSessionFileLimit), nullptr, false);
    if (!doc.is_object()) return false;
    auto text_of = [&](const char* key, std::string& out) {
        if (auto it = doc.find(key); it != doc.end() && it->is_string()) out = it->get<std::string>();
    };
    text_of("session_id", r.sessionId);
    text_of("owner_id", r.ownerId);
    text_of("game_name", r.gameName);
    text_of("game_slug", r.gameSlug);
    text_of("game_store_id", r.gameStoreId);
    text_of("mode", r.mode);
    if (auto it = doc.find("igdb_id"); it != doc.end() && it->is_number_integer()) r.igdbId = it->get<int32_t>();
    if (auto it = doc.find("started_at"); it != doc.end() && it->is_number_integer())
        r.startedAtMs = it->get<int64_t>();
    return true;
}

void removeSessionFile(const std::string& mp4) {
    // What is no session file of ours (a link, a FIFO, a large file) is not ours to remove.
    const std::string file = sibling_path(mp4, kSessionSuffix);
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<size_t>(info.st_size) > kSessionFileLimit)
        return;
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

std::optional<FolderId> folderIdOf(const std::filesystem::path& folder) {
    struct stat info {};
    if (folder.empty() || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return FolderId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

std::filesystem::path folderIn(const std::filesystem::path& parent, const FolderId& id) {
    std::error_code ec;
    for (std::filesystem::directory_iterator entry(parent, ec), end; !ec && entry != end; entry.increment(ec)) {
        std::error_code kindEc;
        if (entry->symlink_status(kindEc).type() != std::filesystem::file_type::directory) continue;
        if (folderIdOf(entry->path()) == id) return entry->path();
    }
    return {};
}

RememberedFolders readRememberedFolders(const std::filesystem::path& file) {
    RememberedFolders out;
    if (file.empty()) return out;
    const nlohmann::json doc = nlohmann::json::parse(readSmallFile(file.string(), 1048576), nullptr, false);
    if (!doc.is_object() || !doc.contains("folders") || !doc["folders"].is_array()) return out;
    // A Trash that an earlier version remembered (it followed a recording
    // into one) is no recordings folder.
    for (const auto& folder : doc["folders"])
        if (folder.is_string() && !folder.get<std::string>().empty() && !inTrash(folder.get<std::string>()))
            out.folders.emplace_back(folder.get<std::string>());
    if (auto ids = doc.find("identities"); ids != doc.end() && ids->is_object()) {
        for (const std::filesystem::path& folder : out.folders) {
            const auto it = ids->find(folder.string());
            if (it == ids->end() || !it->is_object()) continue;
            const auto device = it->find("device");
            const auto inode = it->find("inode");
            if (device != it->end() && device->is_number_unsigned() && inode != it->end() &&
                inode->is_number_unsigned())
                out.identities[folder] = FolderId{device->get<uint64_t>(), inode->get<uint64_t>()};
        }
    }
    return out;
}

bool writeRememberedFolders(const std::filesystem::path& file, const RememberedFolders& remembered,
                            std::string& err) {
    nlohmann::json list = nlohmann::json::array();
    nlohmann::json ids = nlohmann::json::object();
    const std::vector<std::filesystem::path>& folders = remembered.folders;
    const size_t first = folders.size() > kRememberedFolders ? folders.size() - kRememberedFolders : 0;
    for (size_t i = first; i < folders.size(); ++i) {
        if (inTrash(folders[i])) continue;
        list.push_back(folders[i].string());
        if (auto id = remembered.identities.find(folders[i]); id != remembered.identities.end())
            ids[folders[i].string()] = {{"device", id->second.device}, {"inode", id->second.inode}};
    }
    return util::writeFileWhole(file.string(),
                                nlohmann::json{{"folders", list}, {"identities", ids}}.dump(
                                    2, ' ', false, nlohmann::json::error_handler_t::replace),
                                err);
}

std::vector<std::string> removeIfNoVideo(const std::string& mp4) {
    struct stat info {};
    bool emptyVideo = false;
    if (::lstat(mp4.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode) || info.st_size != 0) return {};
        emptyVideo = true;
    } else if (errno != ENOENT) {
        return {};
    }
    if (!emptyVideo) {
        // No video at all: what the input log and the sidecar say decides,
        // as the video may have been moved away by hand.
        struct stat meta {};
        const std::string csv = sibling_path(mp4, kInputLogSuffix);
        if (::lstat(sibling_path(mp4, kMetaSuffix).c_str(), &meta) == 0 || errno != ENOENT) return {};
        if (!holdsOnlyAHeader(csv)) return {};
    }
    std::vector<std::string> present;
    for (const std::string& file : recordingFiles(mp4)) {
        struct stat each {};
        if (::lstat(file.c_str(), &each) != 0) {
            if (errno == ENOENT) continue;
            return {};
        }
        // Not ours, or still being written (a copy under way, another
        // writer), or nobody can tell: left alone.
        if (!S_ISREG(each.st_mode) || each.st_uid != ::geteuid() ||
            platform::file_writers(file) != platform::Writers::None)
            return {};
        present.push_back(file);
    }
    std::vector<std::string> removed;
    // The video last: what a crash in between leaves is still a leftover.
    for (auto it = present.rbegin(); it != present.rend(); ++it) {
        std::error_code ec;
        if (std::filesystem::remove(*it, ec)) removed.push_back(*it);
    }
    return removed;
}

}  // namespace corvanta::service::http_service_detail
