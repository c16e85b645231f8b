// The identities of the recordings the service started, registering a
// finished recording in one step, asking whether a file on disk is already
// registered, and what follows a recording after it: its files moved, its
// upload withdrawn, the user deleting it, its owner.
#include <sqlite3.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "service/store/sqlite_state.h"
#include "service/store/sqlite_state_queries.h"
#include "service/store/sqlite_statement.h"
#include "util/logger.h"
#include "util/path_sanitize.h"

namespace corvanta {

using sqlite_state_detail::Statement;

namespace {

constexpr const char* kIssuedColumns =
    "SELECT session_id, secret, owner_id, game_name, game_slug, game_store_id, igdb_id, mode, started_at, "
    "issued_at, deleted_at, deleted_device, deleted_inode FROM recording_identities WHERE session_id = ?";
// A session registered since the store opened (or by another program) whose
// identity the next open writes down: known, without a secret.
constexpr const char* kIssuedFromSession =
    "SELECT session_id, '', owner_id, game_name, game_slug, game_store_id, igdb_id, mode, started_at, "
    "created_at, 0, 0, 0 FROM sessions WHERE session_id = ?";

IssuedRecording readIssued(const Statement& st) {
    IssuedRecording r;
    r.sessionId = st.text(0);
    r.secret = st.text(1);
    r.ownerId = st.text(2);
    r.gameName = st.text(3);
    r.gameSlug = st.text(4);
    r.gameStoreId = st.text(5);
    r.igdbId = st.int32(6);
    r.mode = st.text(7);
    r.startedAtMs = st.int64(8);
    r.issuedAtMs = st.int64(9);
    r.deletedAtMs = st.int64(10);
    r.deletedDevice = static_cast<uint64_t>(st.int64(11));
    r.deletedInode = static_cast<uint64_t>(st.int64(12));
    return r;
}

// Binds what a start knew of a recording as parameters 1 to 9 (identity,
// secret, owner, game, slug, store id, IGDB id, mode, start), and the time
// of issue as 10.
void bindIssued(Statement& st, const IssuedRecording& r, int64_t issuedAt) {
    st.bindText(1, r.sessionId);
    st.bindText(2, r.secret);
    st.bindText(3, r.ownerId);
    st.bindTextOrNull(4, r.gameName);
    st.bindTextOrNull(5, r.gameSlug);
    st.bindTextOrNull(6, r.gameStoreId);
    st.bindInt(7, r.igdbId);
    st.bindText(8, r.mode.empty() ? "quest" : r.mode);
    st.bindInt64(9, r.startedAtMs);
    st.bindInt64(10, issuedAt);
}

#define CORVANTA_ISSUE                                                                                      \
    "INTO recording_identities (session_id, secret, owner_id, game_name, game_slug, game_store_id, igdb_id, " \
    "mode, started_at, issued_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
constexpr const char* kIssue = "INSERT " CORVANTA_ISSUE;
constexpr const char* kIssueIfNew = "INSERT OR IGNORE " CORVANTA_ISSUE;
#undef CORVANTA_ISSUE

}  // namespace

bool SQLiteState::issueRecording(const IssuedRecording& r, std::string& err) {
    Use db_(*this);
    Statement st(db_, kIssue, "issueRecording");
    if (!st.prepared()) {
        err = st.error();
        return false;
    }
    bindIssued(st, r, getCurrentTimestamp());
    if (!st.run()) {
        err = st.error();
        LOG_EVENT(util::LogLevel::ERROR, "sqlite.recording_issue",
                  {{"status", "failed"}, {"session_id", r.sessionId}, {"error", err}});
        return false;
    }
    return true;
}

std::optional<IssuedRecording> SQLiteState::issuedRecording(const std::string& sessionId) {
    Use db_(*this);
    if (db_ == nullptr || sessionId.empty()) return std::nullopt;
    for (const char* sql : {kIssuedColumns, kIssuedFromSession}) {
        Statement st(db_, sql, "issuedRecording");
        if (!st.prepared()) return std::nullopt;
        st.bindText(1, sessionId);
        if (st.step() == SQLITE_ROW) return readIssued(st);
    }
    return std::nullopt;
}

bool SQLiteState::markRecordingDeleted(const std::string& sessionId, uint64_t device, uint64_t inode,
                                       std::string& err) {
    Use db_(*this);
    if (db_ == nullptr) {
        err = sqlite_state_detail::kNotOpen;
        return false;
    }
    if (!executeSQL("BEGIN IMMEDIATE", err)) return false;
    bool ok = false;
    {
        // Remembered even when it was never written down as issued (a
        // session of an earlier version, registered since the open).
        IssuedRecording known;
        known.sessionId = sessionId;
        if (auto seen = issuedRecording(sessionId)) known = *seen;
        Statement issue(db_, kIssueIfNew, "markRecordingDeleted");
        bindIssued(issue, known, known.issuedAtMs > 0 ? known.issuedAtMs : getCurrentTimestamp());
        Statement mark(db_,
                       "UPDATE recording_identities SET deleted_at = ?, deleted_device = ?, deleted_inode = ? "
                       "WHERE session_id = ?",
                       "markRecordingDeleted");
        mark.bindInt64(1, getCurrentTimestamp());
        mark.bindInt64(2, static_cast<int64_t>(device));
        mark.bindInt64(3, static_cast<int64_t>(inode));
        mark.bindText(4, sessionId);
        ok = issue.prepared() && issue.run() && mark.prepared() && mark.run();
        if (!ok) err = issue.error().empty() ? mark.error() : issue.error();
    }
    if (!ok || !executeSQL("COMMIT", err)) {
        std::string ignored;
        executeSQL("ROLLBACK", ignored);
        LOG_EVENT(util::LogLevel::ERROR, "sqlite.recording_deleted",
                  {{"status", "failed"}, {"session_id", sessionId}, {"error", err}});
        return false;
    }
    LOG_EVENT(util::LogLevel::INFO, "sqlite.recording_deleted", {{"session_id", sessionId}});
    return true;
}

bool SQLiteState::clearRecordingDeleted(const std::string& sessionId, std::string& err) {
    Use db_(*this);
    Statement st(db_,
                 "UPDATE recording_identities SET deleted_at = 0, deleted_device = 0, deleted_inode = 0 "
                 "WHERE session_id = ?",
                 "clearRecordingDeleted");
    st.bindText(1, sessionId);
    if (!st.prepared() || !st.run()) {
        err = st.error();
        return false;
    }
    return true;
}

int32_t SQLiteState::claimUnownedRecordings(const std::string& ownerId) {
    Use db_(*this);
    if (db_ == nullptr || ownerId.empty()) return 0;
    std::string err;
    if (!executeSQL("BEGIN IMMEDIATE", err)) return 0;
    int32_t claimed = -1;
    {
        Statement sessions(db_, "UPDATE sessions SET owner_id = ? WHERE owner_id = ''", "claimUnownedRecordings");
        sessions.bindText(1, ownerId);
        if (sessions.prepared() && sessions.run()) claimed = sessions.changes();
        Statement identities(db_, "UPDATE recording_identities SET owner_id = ? WHERE owner_id = ''",
                             "claimUnownedRecordings");
        identities.bindText(1, ownerId);
        if (claimed >= 0 && !(identities.prepared() && identities.run())) claimed = -1;
    }
    if (claimed < 0 || !executeSQL("COMMIT", err)) {
        std::string ignored;
        executeSQL("ROLLBACK", ignored);
        return 0;
    }
    if (claimed > 0)
        LOG_EVENT(util::LogLevel::INFO, "sqlite.recordings_claimed", {{"sessions", std::to_string(claimed)}});
    return claimed;
}

std::string SQLiteState::registerRecording(const RecordingRegistration& r, std::string& err) {
    // One connection throughout: the calls below reuse it, inside the transaction.
    Use db_(*this);
    if (db_ == nullptr) {
        err = sqlite_state_detail::kNotOpen;
        return {};
    }
    // Inside a caller's transaction, a savepoint: a failure undoes this
    // registration alone, and the caller's transaction goes on.
    const bool nested = sqlite3_get_autocommit(db_) == 0;
    if (!executeSQL(nested ? "SAVEPOINT register_recording" : "BEGIN IMMEDIATE", err)) return {};
    auto fail = [&](const std::string& why) {
        err = why;
        std::string ignored;
        if (nested) {
            executeSQL("ROLLBACK TO register_recording", ignored);
            executeSQL("RELEASE register_recording", ignored);
        } else {
            executeSQL("ROLLBACK", ignored);
        }
        LOG_EVENT(util::LogLevel::ERROR, "sqlite.recording_register",
                  {{"status", "failed"}, {"session_id", r.sessionId}, {"file", r.video.string()}, {"error", why}});
        return std::string();
    };

    // What the user deleted is never registered again, whatever file names it.
    const std::optional<IssuedRecording> issued = issuedRecording(r.sessionId);
    if (issued && issued->deletedAtMs > 0) return fail("the recording " + r.sessionId + " was deleted");
    if (!issued) {
        IssuedRecording known;
        known.sessionId = r.sessionId;
        known.secret = r.secret;
        known.ownerId = r.ownerId;
        known.gameName = r.gameName;
        known.gameSlug = r.gameSlug;
        known.gameStoreId = r.gameStoreId;
        known.igdbId = r.igdbId;
        known.mode = r.mode;
        known.startedAtMs = r.startedAtMs;
        Statement issue(db_, kIssueIfNew, "registerRecording");
        bindIssued(issue, known, getCurrentTimestamp());
        if (!issue.prepared() || !issue.run()) return fail(issue.error());
    }
    const std::string id = createSession(r.sessionId, r.ownerId, r.gameName, r.gameSlug, r.gameStoreId, r.igdbId,
                                         "", "", r.mode);
    if (id.empty()) return fail(sqlite_state_detail::errorText(db_));
    if (r.startedAtMs > 0) {
        Statement st(db_, "UPDATE sessions SET started_at = ? WHERE id = ?", "registerRecording");
        st.bindInt64(1, r.startedAtMs);
        st.bindText(2, id);
        if (!st.prepared() || !st.run()) return fail(st.error());
    }
    if (addFile(id, "mp4", r.video, true, "pending").empty()) return fail(sqlite_state_detail::errorText(db_));
    if (!r.inputLog.empty() && addFile(id, "csv", r.inputLog, false, "pending").empty())
        return fail(sqlite_state_detail::errorText(db_));
    if (!endSession(id, r.endedAtMs)) return fail(sqlite_state_detail::errorText(db_));
    std::string commitErr;
    if (!executeSQL(nested ? "RELEASE register_recording" : "COMMIT", commitErr)) return fail(commitErr);
    return id;
}

bool SQLiteState::isFileRegistered(const std::string& path) {
    std::vector<std::string> named;
    {
        Use db_(*this);
        if (db_ == nullptr) return false;
        Statement st(db_, sqlite_state_detail::kFilesNamed, "isFileRegistered");
        if (!st.prepared()) return false;
        st.bindText(1, std::filesystem::path(path).filename().string());
        while (st.step() == SQLITE_ROW) named.push_back(st.text(0));
    }
    // The folder may have been spelled otherwise (a symlink, "..", a trailing
    // slash); the file system is asked outside the store's lock.
    const std::filesystem::path one = util::onePath(path);
    for (const std::string& stored : named)
        if (stored == path || util::onePath(stored) == one) return true;
    return false;
}

namespace {

#define CORVANTA_VIDEO_COLUMNS \
    "SELECT id, session_id, file_path, filename, size_bytes, status FROM files"
constexpr const char* kVideosNamed = CORVANTA_VIDEO_COLUMNS " WHERE filename = ? AND file_type = 'mp4'";
constexpr const char* kVideosAwaitingUpload =
    CORVANTA_VIDEO_COLUMNS " v WHERE v.file_type = 'mp4' AND EXISTS (SELECT 1 FROM files f"
                           " WHERE f.session_id = v.session_id AND f.status != 'uploaded')";
#undef CORVANTA_VIDEO_COLUMNS

std::vector<File> readVideos(Statement& st) {
    std::vector<File> out;
    if (!st.prepared()) return out;
    while (st.step() == SQLITE_ROW) {
        File f;
        f.id = st.text(0);
        f.session_id = st.text(1);
        f.file_type = "mp4";
        f.file_path = st.text(2);
        f.filename = st.text(3);
        f.size_bytes = st.int64(4);
        f.status = st.text(5);
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace

std::vector<File> SQLiteState::videosNamed(const std::string& filename) {
    Use db_(*this);
    if (db_ == nullptr) return {};
    Statement st(db_, kVideosNamed, "videosNamed");
    st.bindText(1, filename);
    return readVideos(st);
}

std::vector<File> SQLiteState::videosAwaitingUpload() {
    Use db_(*this);
    if (db_ == nullptr) return {};
    Statement st(db_, kVideosAwaitingUpload, "videosAwaitingUpload");
    return readVideos(st);
}

bool SQLiteState::moveRecording(const std::string& sessionRowId, const std::filesystem::path& video,
                                const std::filesystem::path& inputLog, std::string& err) {
    Use db_(*this);
    if (db_ == nullptr) {
        err = sqlite_state_detail::kNotOpen;
        return false;
    }
    if (!executeSQL("BEGIN IMMEDIATE", err)) return false;
    auto move = [&](const char* type, const std::filesystem::path& to) {
        Statement st(db_, "UPDATE files SET file_path = ?, filename = ? WHERE session_id = ? AND file_type = ?",
                     "moveRecording");
        st.bindText(1, to.string());
        st.bindText(2, to.filename().string());
        st.bindText(3, sessionRowId);
        st.bindText(4, type);
        if (!st.prepared() || !st.run()) {
            err = st.error();
            return false;
        }
        if (st.changes() > 0 || std::string(type) != "mp4") return true;
        err = "no recording " + sessionRowId + " is registered";
        return false;
    };
    if (!move("mp4", video) || (!inputLog.empty() && !move("csv", inputLog)) || !executeSQL("COMMIT", err)) {
        std::string ignored;
        executeSQL("ROLLBACK", ignored);
        LOG_EVENT(util::LogLevel::ERROR, "sqlite.recording_move",
                  {{"status", "failed"}, {"session", sessionRowId}, {"file", video.string()}, {"error", err}});
        return false;
    }
    LOG_EVENT(util::LogLevel::INFO, "sqlite.recording_move", {{"session", sessionRowId}, {"file", video.string()}});
    return true;
}

int32_t SQLiteState::withdrawRecording(const std::string& sessionRowId, std::string& err) {
    Use db_(*this);
    if (db_ == nullptr) {
        err = sqlite_state_detail::kNotOpen;
        return -1;
    }
    if (!executeSQL("BEGIN IMMEDIATE", err)) return -1;
    int32_t removed = -1;
    {
        Statement files(db_, "DELETE FROM files WHERE session_id = ? AND status != 'uploaded'", "withdrawRecording");
        files.bindText(1, sessionRowId);
        if (files.prepared() && files.run()) {
            removed = files.changes();
        } else {
            err = files.error();
        }
    }
    if (removed >= 0) {
        Statement session(db_,
                          "DELETE FROM sessions WHERE id = ? AND NOT EXISTS "
                          "(SELECT 1 FROM files WHERE session_id = ?)",
                          "withdrawRecording");
        session.bindText(1, sessionRowId);
        session.bindText(2, sessionRowId);
        if (!session.prepared() || !session.run()) {
            err = session.error();
            removed = -1;
        }
    }
    if (removed < 0 || !executeSQL("COMMIT", err)) {
        std::string ignored;
        executeSQL("ROLLBACK", ignored);
        LOG_EVENT(util::LogLevel::ERROR, "sqlite.recording_withdraw",
                  {{"status", "failed"}, {"session", sessionRowId}, {"error", err}});
        return -1;
    }
    LOG_EVENT(util::LogLevel::INFO, "sqlite.recording_withdraw",
              {{"session", sessionRowId}, {"files", std::to_string(removed)}});
    return removed;
}

}  // namespace corvanta
