#include "service/recording/recording_paths.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "util/fd_io.h"
#include "util/logger.h"
#include "util/path_sanitize.h"
#include "util/string_util.h"

namespace corvanta::service {

namespace fs = std::filesystem;

namespace recording_paths_detail {

std::wstring formatRecordingTimestamp(RecordingTimePoint time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64] = {0};
    const size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d_%H-%M-%S", &local);
    return std::wstring(buffer, buffer + n);
}

std::string narrowForLog(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) out += (c >= 32 && c <= 126) ? static_cast<char>(c) : '?';
    return out;
}

namespace {

// std::filesystem's own wide conversion depends on the locale and throws on
// what it cannot convert; paths are UTF-8 here, always.
fs::path toPath(const std::wstring& text) { return fs::path(util::StringUtil::wstringToUtf8(text)); }

std::wstring toWide(const fs::path& path) { return util::StringUtil::utf8ToWstring(path.string()); }

bool startsWithBytes(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Paths handed out by this process: a second recording in the same second
// must not get the first one's name before the first has written its file.
std::mutex g_issued_mutex;
std::set<std::string> g_issued;

bool nameTaken(const fs::path& mp4) {
    if (g_issued.count(mp4.string())) return true;
    std::error_code ec;
    for (const auto& p : recordingArtifactSiblings(mp4)) {
        if (fs::exists(p, ec)) return true;
    }
    return false;
}

}  // namespace

}  // namespace recording_paths_detail

using namespace recording_paths_detail;

RecordingsRootValidation validateRecordingsRoot(const std::wstring& root) {
    RecordingsRootValidation result;
    if (root.empty()) {
        result.error = "EMPTY";
        return result;
    }
    const fs::path path = toPath(root);
    if (!path.has_root_directory()) {
        result.error = "NOT_ABSOLUTE";
        return result;
    }
    for (const auto& part : path) {
        if (part == "..") {
            result.error = "PARENT_TRAVERSAL";
            return result;
        }
    }
    result.ok = true;
    result.normalized = toWide(path.lexically_normal());
    return result;
}

std::wstring generateRecordingOutputPath(const std::wstring& root, const std::wstring& gameName,
                                         const std::string& sessionId, RecordingTimePoint time) {
    const fs::path root_path = toPath(root);
    std::wstring safe_game = util::sanitizeFilenameComponent(gameName);
    fs::path game_folder = root_path / toPath(safe_game);
    if (!util::pathIsWithin(game_folder, root_path)) {
        LOG_EVENT(util::LogLevel::WARN, "recording.unsafe_game_folder",
                  {{"raw_name", narrowForLog(gameName)}, {"sanitized_name", narrowForLog(safe_game)}});
        safe_game = L"_unsafe_game_name";
        game_folder = root_path / "_unsafe_game_name";
    }

    const std::wstring stamp = formatRecordingTimestamp(time);
    std::wstring session_name = stamp;
    if (!sessionId.empty()) {
        std::wstring wide;
        wide.reserve(sessionId.size());
        for (char c : sessionId) wide += static_cast<wchar_t>(static_cast<signed char>(c));
        session_name = util::sanitizeFilenameComponent(wide);
        if (session_name.empty()) session_name = stamp;
    }
    fs::path session_folder = game_folder / toPath(session_name);
    if (!util::pathIsWithin(session_folder, game_folder)) {
        LOG_EVENT(util::LogLevel::WARN, "recording.unsafe_session_folder", {{"session_id", sessionId}});
        session_folder = game_folder / toPath(stamp);
    }
    // Recordings are this user's alone: new folders 0700 (umask applied).
    std::string folder_error;
    if (!util::createDirectories(session_folder, folder_error)) {
        throw fs::filesystem_error(folder_error, session_folder, std::error_code(errno, std::generic_category()));
    }

    std::lock_guard<std::mutex> lock(g_issued_mutex);
    const std::string stem = util::StringUtil::wstringToUtf8(stamp);
    fs::path mp4 = session_folder / (stem + ".mp4");
    for (int n = 2; nameTaken(mp4); ++n) mp4 = session_folder / (stem + "_" + std::to_string(n) + ".mp4");
    g_issued.insert(mp4.string());
    return toWide(mp4);
}

std::wstring generateRecordingOutputPath(const std::wstring& root, const std::wstring& gameName,
                                         const std::string& sessionId) {
    return generateRecordingOutputPath(
        root, gameName, sessionId,
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

std::vector<fs::path> recordingArtifactSiblings(const fs::path& video) {
    if (video.empty()) return {};
    const fs::path dir = video.parent_path();
    const std::string stem = video.stem().string();
    return {video, dir / (stem + "_input.csv"), dir / (stem + "_meta.json"), dir / (stem + "_mic.aac"),
            dir / (stem + "_transcript.json")};
}

std::wstring recordingTimestampStem(const std::string& sessionId) {
    if (!startsWithBytes(sessionId, "rec-")) return {};
    const std::string digits = sessionId.substr(4);
    if (digits.empty()) return {};
    for (char c : digits) {
        if (c < '0' || c > '9') return {};
    }
    long long ms = 0;
    try {
        ms = std::stoll(digits);
    } catch (const std::out_of_range&) {
        return {};
    }
    if (ms > std::chrono::microseconds::max().count() / 1000) return {};
    return formatRecordingTimestamp(RecordingTimePoint(std::chrono::microseconds(ms * 1000)));
}

// A file belongs to the session when its name starts with the session id
// (not merely with a longer id that shares its digits), or with the
// session's start stamp, unless it sits in another session's folder: two
// sessions started in the same second share a stamp.
bool recordingFileMatchesSession(const fs::path& file, const std::string& sessionId) {
    if (sessionId.empty() || !startsWithBytes(sessionId, "rec-")) return false;
    const std::string stem = file.stem().string();
    if (startsWithBytes(stem, sessionId)) {
        const bool longer_id = stem.size() > sessionId.size() && stem[sessionId.size()] >= '0' &&
                               stem[sessionId.size()] <= '9';
        if (!longer_id) return true;
    }
    const std::wstring stamp = recordingTimestampStem(sessionId);
    if (stamp.empty()) return false;
    const std::string folder = file.parent_path().filename().string();
    if (startsWithBytes(folder, "rec-") && folder != sessionId) return false;
    return startsWithBytes(stem, util::StringUtil::wstringToUtf8(stamp));
}

std::vector<fs::path> recordingFilesMatchingSession(const std::vector<fs::path>& files, const std::string& sessionId) {
    std::vector<fs::path> out;
    for (const auto& f : files) {
        if (recordingFileMatchesSession(f, sessionId)) out.push_back(f);
    }
    return out;
}

std::wstring defaultRecordingsPath() { return L"C:\\CorvantaCaptures"; }

}  // namespace corvanta::service
