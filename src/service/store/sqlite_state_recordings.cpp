// Registering a finished recording in one step, and asking whether a file
// on disk is already registered.
#include <sqlite3.h>

#include <system_error>

#include "service/store/sqlite_state.h"
#include "service/store/sqlite_statement.h"
#include "util/logger.h"

namespace corvanta {

using sqlite_state_detail::Statement;
std::string SQLiteState::registerRecording(const RecordingRegistration& r, std::string& err) {
    // One connection throughout: the calls below reuse it, inside the transaction.
    Use db_(*this);
    if (db_ == nullptr) {
        err = sqlite_state_detail::kNotOpen;
        return {};
    }
    if (!executeSQL("BEGIN IMMEDIATE", err)) return {};
    auto fail = [&](const std::string& why) {
        err = why;
        std::string ignored;
        executeSQL("ROLLBACK", ignored);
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
    if (!executeSQL("COMMIT", commitErr)) return fail(commitErr);
    return id;
}

bool SQLiteState::isFileRegistered(const std::string& path) {
    Use db_(*this);
    if (db_ == nullptr) return false;
    Statement st(db_, "SELECT 1 FROM files WHERE file_path = ? LIMIT 1", "isFileRegistered");
    if (!st.prepared()) return false;
    st.bindText(1, path);
    return st.step() == SQLITE_ROW;
}

}  // namespace corvanta
