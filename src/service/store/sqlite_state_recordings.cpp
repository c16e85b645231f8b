// Registering a finished recording in one step, asking whether a file on
// disk is already registered, and what follows a recording after it: its
// files moved, or its upload withdrawn.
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
