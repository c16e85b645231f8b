// Recording sessions and their files, the upload queue's maintenance, the
// upload history and the counters of the uploader's status.
#include <sqlite3.h>

#include <system_error>

#include "service/store/sqlite_state.h"
#include "service/store/sqlite_state_queries.h"
#include "service/store/sqlite_statement.h"
#include "util/logger.h"

namespace corvanta {

namespace sqlite_state_detail {

// The columns that readSession and readFile take, in their order.
#define CORVANTA_SESSION_COLUMNS                                         \
    "id, session_id, owner_id, game_name, status, "                      \
    "created_at, started_at, ended_at, peer_interacted, error_message, " \
    "game_slug, game_store_id, igdb_id, lobby_id, lobby_code, mode"
#define CORVANTA_FILE_COLUMNS                                     \
    "id, session_id, file_type, file_path, filename, size_bytes, " \
    "is_required, status, retry_count, uploaded_at, s3_key, error_message"

constexpr const char* kSessionById = "SELECT " CORVANTA_SESSION_COLUMNS " FROM sessions WHERE id = ?";
constexpr const char* kIncompleteSessions =
    "SELECT " CORVANTA_SESSION_COLUMNS " FROM sessions WHERE ended_at IS NULL OR ended_at = 0";
constexpr const char* kFileById = "SELECT " CORVANTA_FILE_COLUMNS " FROM files WHERE id = ?";
constexpr const char* kFilesOfSession = "SELECT " CORVANTA_FILE_COLUMNS " FROM files WHERE session_id = ?";

#undef CORVANTA_SESSION_COLUMNS
#undef CORVANTA_FILE_COLUMNS

Session readSession(const Statement& st) {
    Session s;
    s.id = st.text(0);
    s.session_id = st.text(1);
    s.owner_id = st.text(2);
    s.game_name = st.text(3);
    s.status = st.text(4);
    s.created_at = st.int64(5);
    s.started_at = st.int64(6);
    s.ended_at = st.int64(7);
    s.peer_interacted = st.int64(8) != 0;
    s.error_message = st.text(9);
    s.game_slug = st.text(10);
    s.game_store_id = st.text(11);
    s.igdb_id = st.int32(12);
    s.lobby_id = st.text(13);
    s.lobby_code = st.text(14);
    s.mode = st.text(15);
    if (s.mode.empty()) s.mode = "quest";
    return s;
}

File readFile(const Statement& st) {
    File f;
    f.id = st.text(0);
    f.session_id = st.text(1);
    f.file_type = st.text(2);
    f.file_path = st.text(3);
    f.filename = st.text(4);
    f.size_bytes = st.int64(5);
    f.is_required = st.int64(6) != 0;
    f.status = st.text(7);
    f.retry_count = st.int32(8);
    f.uploaded_at = st.int64(9);
    f.s3_key = st.text(10);
    f.error_message = st.text(11);
    return f;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

bool isAllSessions(const std::string& scope) { return scope.empty() || scope == "*"; }

}  // namespace sqlite_state_detail

using sqlite_state_detail::boolText;
using sqlite_state_detail::Statement;
using util::LogLevel;

std::string SQLiteState::createSession(const std::string& sessionId, const std::string& ownerId,
                                       const std::string& gameName, const std::string& gameSlug,
                                       const std::string& gameStoreId, int32_t igdbId,
                                       const std::string& lobbyId, const std::string& lobbyCode,
                                       const std::string& mode) {
    Use db_(*this);
    Statement st(db_,
                 "INSERT INTO sessions (id, session_id, owner_id, game_name, game_slug, "
                 "game_store_id, igdb_id, lobby_id, lobby_code, mode, status, created_at, started_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'recording', ?, ?)", "createSession");
    if (!st.prepared()) return {};
    const std::string id = generateUUID12();
    const std::string storedMode = mode.empty() ? "quest" : mode;
    const int64_t now = getCurrentTimestamp();
    st.bindText(1, id);
    st.bindText(2, sessionId);
    st.bindText(3, ownerId);
    st.bindText(4, gameName);
    st.bindTextOrNull(5, gameSlug);
    st.bindTextOrNull(6, gameStoreId);
    st.bindInt(7, igdbId);
    st.bindTextOrNull(8, lobbyId);
    st.bindTextOrNull(9, lobbyCode);
    st.bindText(10, storedMode);
    st.bindInt64(11, now);
    st.bindInt64(12, now);
    if (!st.run()) {
        LOG_EVENT(LogLevel::ERROR, "sqlite.session_create",
                  {{"status", "failed"}, {"session_id", sessionId}, {"error", st.error()}});
        return {};
    }
    LOG_EVENT(LogLevel::INFO, "sqlite.session_create",
              {{"db_id", id},
               {"session_id", sessionId},
               {"owner", ownerId},
               {"game", gameName},
               {"slug", gameSlug},
               {"store_id", gameStoreId},
               {"igdb_id", std::to_string(igdbId)},
               {"lobby_id", lobbyId},
               {"lobby_code", lobbyCode},
               {"mode", storedMode}});
    return id;
}

std::optional<Session> SQLiteState::getSession(const std::string& id) {
    Use db_(*this);
    Statement st(db_, sqlite_state_detail::kSessionById, "getSession");
    if (!st.prepared()) return std::nullopt;
    st.bindText(1, id);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return sqlite_state_detail::readSession(st);
}

std::optional<Session> SQLiteState::getSessionByUuid(const std::string& sessionId) {
    Use db_(*this);
    std::string id;
    {
        Statement st(db_, "SELECT id FROM sessions WHERE session_id = ? LIMIT 1");
        if (!st.prepared()) return std::nullopt;
        st.bindText(1, sessionId);
        if (st.step() == SQLITE_ROW) id = st.text(0);
    }
    if (id.empty()) return std::nullopt;
    return getSession(id);
}

std::optional<Session> SQLiteState::getSessionForFile(const std::string& fileId) {
    Use db_(*this);
    Statement st(db_,
                 "SELECT s.id, s.session_id, s.owner_id, s.game_name, s.status, "
                 "s.created_at, s.started_at, s.ended_at, s.peer_interacted, s.error_message, "
                 "s.game_slug, s.game_store_id, s.igdb_id, s.lobby_id, s.lobby_code, s.mode "
                 "FROM sessions s INNER JOIN files f ON f.session_id = s.id WHERE f.id = ?",
                 "getSessionForFile");
    if (!st.prepared()) return std::nullopt;
    st.bindText(1, fileId);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return sqlite_state_detail::readSession(st);
}

bool SQLiteState::updateSessionStatus(const std::string& id, const std::string& status,
                                      const std::string& reason) {
    Use db_(*this);
    Statement st(db_, reason.empty()
                          ? "UPDATE sessions SET status = ? WHERE id = ?"
                          : "UPDATE sessions SET status = ?, error_message = ? WHERE id = ?",
                 "updateSessionStatus");
    if (!st.prepared()) return false;
    int index = 1;
    st.bindText(index++, status);
    if (!reason.empty()) st.bindText(index++, reason);
    st.bindText(index, id);
    return st.run() && st.changes() > 0;
}

bool SQLiteState::endSession(const std::string& id, int64_t endedAtMs) {
    Use db_(*this);
    Statement st(db_, "UPDATE sessions SET status = 'uploading', ended_at = ? WHERE id = ?",
                 "endSession");
    if (!st.prepared()) return false;
    st.bindInt64(1, endedAtMs > 0 ? endedAtMs : getCurrentTimestamp());
    st.bindText(2, id);
    const bool ok = st.run() && st.changes() > 0;
    LOG_EVENT(LogLevel::INFO, "sqlite.session_end", {{"session_id", id}, {"ok", boolText(ok)}});
    return ok;
}

bool SQLiteState::deleteSession(const std::string& id) {
    Use db_(*this);
    Statement st(db_, "DELETE FROM sessions WHERE id = ?", "deleteSession");
    if (!st.prepared()) return false;
    st.bindText(1, id);
    const bool ok = st.run() && st.changes() > 0;
    LOG_EVENT(LogLevel::INFO, "sqlite.session_delete", {{"session_id", id}, {"ok", boolText(ok)}});
    return ok;
}

std::string SQLiteState::addFile(const std::string& sessionRowId, const std::string& fileType,
                                 const std::filesystem::path& filePath, bool isRequired,
                                 const std::string& initialStatus) {
    Use db_(*this);
    const std::string status = initialStatus == "held" ? "held" : "pending";
    Statement st(db_,
                 "INSERT INTO files (id, session_id, file_type, file_path, filename, size_bytes, "
                 "is_required, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", "addFile");
    if (!st.prepared()) return {};
    // A size that cannot be read is recorded as 0, like a missing file, rather
    // than as the file system's error value.
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(filePath, ec);
    const int64_t size = ec ? 0 : static_cast<int64_t>(bytes);
    const std::string id = generateUUID12();
    const std::string filename = filePath.filename().string();
    st.bindText(1, id);
    st.bindText(2, sessionRowId);
    st.bindText(3, fileType);
    st.bindText(4, filePath.string());
    st.bindText(5, filename);
    st.bindInt64(6, size);
    st.bindInt(7, isRequired ? 1 : 0);
    st.bindText(8, status);
    if (!st.run()) {
        LOG_EVENT(LogLevel::ERROR, "sqlite.file_add",
                  {{"status", "failed"}, {"session", sessionRowId}, {"type", fileType},
                   {"error", st.error()}});
        return {};
    }
    LOG_EVENT(LogLevel::INFO, "sqlite.file_add",
              {{"db_id", id},
               {"session", sessionRowId},
               {"type", fileType},
               {"filename", filename},
               {"size_bytes", std::to_string(size)},
               {"required", boolText(isRequired)},
               {"upload_status", status}});
    return id;
}

std::optional<File> SQLiteState::getFile(const std::string& id) {
    Use db_(*this);
    Statement st(db_, sqlite_state_detail::kFileById, "getFile");
    if (!st.prepared()) return std::nullopt;
    st.bindText(1, id);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return sqlite_state_detail::readFile(st);
}

std::vector<File> SQLiteState::getFilesForSession(const std::string& sessionRowId) {
    Use db_(*this);
    std::vector<File> files;
    Statement st(db_, sqlite_state_detail::kFilesOfSession, "getFilesForSession");
    if (!st.prepared()) return files;
    st.bindText(1, sessionRowId);
    while (st.step() == SQLITE_ROW) files.push_back(sqlite_state_detail::readFile(st));
    return files;
}

bool SQLiteState::updateFileStatus(const std::string& id, const std::string& status,
                                   const std::string& s3Key, const std::string& reason) {
    Use db_(*this);
    std::string sql = "UPDATE files SET status = ?";
    std::string storedReason;
    const bool failed = status == "failed";
    const bool uploaded = status == "uploaded";
    if (failed) {
        sql += ", error_message = ?";
        storedReason = reason.empty() ? "upload_failed_missing_reason" : reason;
    } else if (status == "pending" || status == "uploading") {
        sql += ", error_message = NULL";
    } else if (uploaded) {
        sql += ", uploaded_at = ?, error_message = NULL";
        if (!s3Key.empty()) sql += ", s3_key = ?";
    }
    sql += " WHERE id = ?";

    Statement st(db_, sql.c_str(), "updateFileStatus");
    if (!st.prepared()) return false;
    int index = 1;
    st.bindText(index++, status);
    if (failed) st.bindText(index++, storedReason);
    if (uploaded) {
        st.bindInt64(index++, getCurrentTimestamp());
        if (!s3Key.empty()) st.bindText(index++, s3Key);
    }
    st.bindText(index, id);
    const bool ok = st.run() && st.changes() > 0;
    LOG_EVENT(LogLevel::INFO, "sqlite.file_status",
              {{"file_id", id},
               {"status", status},
               {"s3_key", s3Key},
               {"reason", storedReason},
               {"ok", boolText(ok)}});
    return ok;
}

bool SQLiteState::markFileUploaded(const std::string& id, const std::string& s3Key, int64_t sizeBytes) {
    Use db_(*this);
    Statement st(db_,
                 "UPDATE files SET status = 'uploaded', uploaded_at = ?, error_message = NULL, "
                 "s3_key = ?, size_bytes = ? WHERE id = ?", "markFileUploaded");
    if (!st.prepared()) return false;
    st.bindInt64(1, getCurrentTimestamp());
    st.bindText(2, s3Key);
    st.bindInt64(3, sizeBytes);
    st.bindText(4, id);
    const bool ok = st.run() && st.changes() > 0;
    LOG_EVENT(LogLevel::INFO, "sqlite.file_status",
              {{"file_id", id},
               {"status", "uploaded"},
               {"s3_key", s3Key},
               {"size_bytes", std::to_string(sizeBytes)},
               {"ok", boolText(ok)}});
    return ok;
}

int32_t SQLiteState::failPendingSidecarsForSession(const std::string& sessionRowId,
                                                   const std::string& reason) {
    Use db_(*this);
    Statement st(db_,
                 "UPDATE files SET status = 'failed', error_message = ? "
                 "WHERE session_id = ? AND file_type IN ('csv', 'json') "
                 "AND status IN ('pending', 'uploading')", "failPendingSidecarsForSession");
    if (!st.prepared()) return 0;
    st.bindText(1, reason);
    st.bindText(2, sessionRowId);
    const int32_t count = st.run() ? st.changes() : 0;
    LOG_EVENT(LogLevel::INFO, "sqlite.sidecars_failed",
              {{"session_id", sessionRowId}, {"count", std::to_string(count)}, {"reason", reason}});
    return count;
}

bool SQLiteState::incrementRetryCount(const std::string& fileId) {
    Use db_(*this);
    Statement st(db_, "UPDATE files SET retry_count = retry_count + 1 WHERE id = ?",
                 "incrementRetryCount");
    if (!st.prepared()) return false;
    st.bindText(1, fileId);
    const bool ok = st.run() && st.changes() > 0;
    LOG_EVENT(LogLevel::DEBUG, "sqlite.file_retry", {{"file_id", fileId}});
    return ok;
}

bool SQLiteState::decrementRetryCount(const std::string& fileId) {
    Use db_(*this);
    Statement st(db_, "UPDATE files SET retry_count = MAX(retry_count - 1, 0) WHERE id = ?",
                 "decrementRetryCount");
    if (!st.prepared()) return false;
    st.bindText(1, fileId);
    return st.run() && st.changes() > 0;
}

bool SQLiteState::setNextAttemptAt(const std::string& fileId, int64_t unixSeconds) {
    Use db_(*this);
    Statement st(db_, "UPDATE files SET next_attempt_at = ? WHERE id = ?", "setNextAttemptAt");
    if (!st.prepared()) return false;
    st.bindInt64(1, unixSeconds);
    st.bindText(2, fileId);
    return st.run() && st.changes() > 0;
}

std::optional<File> SQLiteState::getNextPendingFile() {
    Use db_(*this);
    Statement st(db_, sqlite_state_detail::kNextPendingFile, "getNextPendingFile");
    if (!st.prepared()) return std::nullopt;
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return sqlite_state_detail::readFile(st);
}

std::optional<File> SQLiteState::getNextPendingFileOf(const std::string& ownerId) {
    Use db_(*this);
    Statement st(db_, sqlite_state_detail::kNextPendingFileOf, "getNextPendingFileOf");
    if (!st.prepared()) return std::nullopt;
    st.bindText(1, ownerId);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return sqlite_state_detail::readFile(st);
}

int64_t SQLiteState::getPendingFileCountOfOthers(const std::string& ownerId) {
    Use db_(*this);
    Statement st(db_, sqlite_state_detail::kPendingFileCountOfOthers, "getPendingFileCountOfOthers");
    if (!st.prepared()) return 0;
    st.bindText(1, ownerId);
    return st.step() == SQLITE_ROW ? st.int64(0) : 0;
}

int32_t SQLiteState::execAndCount(const char* sql) {
    Use db_(*this);
    // Only a statement that ran reports its own change count; after a failure
    // SQLite's count would still describe an earlier statement.
    std::string err;
    if (!executeSQL(sql, err)) return 0;
    return sqlite3_changes(db_);
}

void SQLiteState::resetStuckUploads() {
    Use db_(*this);
    const int32_t count = execAndCount("UPDATE files SET status = 'pending' WHERE status = 'uploading'");
    if (count > 0) {
        LOG_EVENT(LogLevel::WARN, "sqlite.reset_stuck", {{"files_reset", std::to_string(count)}});
    }
}

int32_t SQLiteState::resetFailedUploads() {
    Use db_(*this);
    const int32_t count = execAndCount(
        "UPDATE files SET status = 'pending', retry_count = 0 WHERE status = 'failed'");
    if (count > 0) {
        LOG_EVENT(LogLevel::INFO, "sqlite.reset_failed", {{"files_reset", std::to_string(count)}});
    }
    return count;
}

int32_t SQLiteState::updateFilesInScope(const char* func, const char* allSql, const char* oneSql,
                                        const std::string& scope, const char* event,
                                        const char* countKey) {
    Use db_(*this);
    const bool all = sqlite_state_detail::isAllSessions(scope);
    Statement st(db_, all ? allSql : oneSql, func);
    if (!st.prepared()) return 0;
    if (!all) st.bindText(1, scope);
    const int32_t count = st.run() ? st.changes() : 0;
    LOG_EVENT(LogLevel::INFO, event,
              {{"scope", all ? std::string("all") : scope}, {countKey, std::to_string(count)}});
    return count;
}

int32_t SQLiteState::releaseHeldFiles(const std::string& scope) {
    return updateFilesInScope(
        "releaseHeldFiles", "UPDATE files SET status = 'pending' WHERE status = 'held'",
        "UPDATE files SET status = 'pending' WHERE status = 'held' AND session_id = ?", scope,
        "sqlite.release_held", "files_released");
}

int32_t SQLiteState::pauseSessionUploads(const std::string& scope) {
    return updateFilesInScope(
        "pauseSessionUploads", "UPDATE files SET status = 'paused' WHERE status = 'pending'",
        "UPDATE files SET status = 'paused' WHERE status = 'pending' AND session_id = ?", scope,
        "sqlite.pause_session", "files_paused");
}

int32_t SQLiteState::resumeSessionUploads(const std::string& scope) {
    return updateFilesInScope(
        "resumeSessionUploads", "UPDATE files SET status = 'pending' WHERE status = 'paused'",
        "UPDATE files SET status = 'pending' WHERE status = 'paused' AND session_id = ?", scope,
        "sqlite.resume_session", "files_resumed");
}

std::vector<Session> SQLiteState::getIncompleteSessions() {
    Use db_(*this);
    std::vector<Session> sessions;
    Statement st(db_, sqlite_state_detail::kIncompleteSessions, "getIncompleteSessions");
    if (!st.prepared()) return sessions;
    while (st.step() == SQLITE_ROW) sessions.push_back(sqlite_state_detail::readSession(st));
    return sessions;
}

std::vector<UploadHistoryEntry> SQLiteState::getUploadHistory(int32_t limit) {
    Use db_(*this);
    std::vector<UploadHistoryEntry> entries;
    Statement st(db_, sqlite_state_detail::kUploadHistory, "getUploadHistory");
    if (!st.prepared()) return entries;
    st.bindInt(1, limit > 1 ? limit : 1);
    while (st.step() == SQLITE_ROW) {
        UploadHistoryEntry e;
        e.id = st.text(0);
        e.session_id = st.text(1);
        e.recording_session_id = st.text(2);
        e.game_name = st.text(3);
        e.status = st.text(4);
        e.file_path = st.text(5);
        e.filename = st.text(6);
        e.uploaded_at = st.int64(7);
        e.started_at = st.int64(8);
        e.ended_at = st.int64(9);
        e.created_at = st.int64(10);
        e.error_message = st.text(11);
        e.lobby_id = st.text(12);
        e.lobby_code = st.text(13);
        e.owner_id = st.text(14);
        entries.push_back(std::move(e));
    }
    return entries;
}

int64_t SQLiteState::getPendingFileCount() {
    Use db_(*this);
    Statement st(db_, sqlite_state_detail::kPendingFileCount, "getPendingFileCount");
    if (!st.prepared()) return 0;
    return st.step() == SQLITE_ROW ? st.int64(0) : 0;
}

std::vector<std::string> SQLiteState::getPendingFileNames(int32_t limit) {
    Use db_(*this);
    std::vector<std::string> names;
    Statement st(db_, sqlite_state_detail::kPendingFileNames, "getPendingFileNames");
    if (!st.prepared()) return names;
    st.bindInt(1, limit > 1 ? limit : 1);
    while (st.step() == SQLITE_ROW) {
        std::string name = st.text(0);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

int64_t SQLiteState::getSessionCountByStatus(const std::string& status) {
    Use db_(*this);
    Statement st(db_, "SELECT COUNT(*) FROM sessions WHERE status = ?", "getSessionCountByStatus");
    if (!st.prepared()) return 0;
    st.bindText(1, status);
    return st.step() == SQLITE_ROW ? st.int64(0) : 0;
}

int64_t SQLiteState::getFileCountByStatus(const std::string& status) {
    Use db_(*this);
    Statement st(db_, "SELECT COUNT(*) FROM files WHERE status = ?", "getFileCountByStatus");
    if (!st.prepared()) return 0;
    st.bindText(1, status);
    return st.step() == SQLITE_ROW ? st.int64(0) : 0;
}

int64_t SQLiteState::getTotalUploadedBytes() {
    Use db_(*this);
    Statement st(db_, "SELECT COALESCE(SUM(size_bytes), 0) FROM files WHERE status = 'uploaded'");
    if (!st.prepared()) return 0;
    return st.step() == SQLITE_ROW ? st.int64(0) : 0;
}

}  // namespace corvanta
