#pragma once
// The longer queries of the upload queue, shared with the store benchmark so
// that it measures and explains exactly the statements the store runs.

namespace corvanta::sqlite_state_detail {

// The connection's page cache. SQLite's default (2 MiB) is smaller than the
// pages that the pending-file queries touch once a few thousand recordings
// are registered; they then reread most pages from the file on every call.
// The cache only grows to what is read, so a small database costs no more.
inline constexpr const char* kCacheSizePragma = "PRAGMA cache_size = -16384";

// The pick of the next file, the pending count and the pending names read
// `upload_queue`: one row per file that is waiting, of an ended session, of a
// known type, and a sidecar only once its session's video is uploaded, with
// its session's age, its type's rank, its back-off and its retry count.
// Triggers keep it equal to that join on every write (sqlite_state.cpp), so
// no query searches the sessions or the videos per waiting file; they only
// test what depends on the clock or differs between them. The pick walks the queue in upload
// order and stops at the first file that is due; ties fall to the lowest
// rowid, the order in which idx_files_status hands out equal rows. The
// answers are those of the plain join (tests compare them).
inline constexpr const char* kNextPendingFile =
    "SELECT f.id, f.session_id, f.file_type, f.file_path, f.filename, f.size_bytes,"
    " f.is_required, f.status, f.retry_count, f.uploaded_at, f.s3_key, f.error_message"
    " FROM files f WHERE f.rowid = ("
    "SELECT q.file_rowid FROM upload_queue q INDEXED BY idx_upload_queue_order"
    " WHERE q.next_attempt_at <= CAST(strftime('%s','now') AS INTEGER)"
    " ORDER BY q.created_at ASC, q.rank ASC, q.file_rowid ASC"
    " LIMIT 1)";

// The same pick among one user's recordings: the queue is walked in the same
// order, each row's session looked up by its key; another user's files are
// passed over.
inline constexpr const char* kNextPendingFileOf =
    "SELECT f.id, f.session_id, f.file_type, f.file_path, f.filename, f.size_bytes,"
    " f.is_required, f.status, f.retry_count, f.uploaded_at, f.s3_key, f.error_message"
    " FROM files f WHERE f.rowid = ("
    "SELECT q.file_rowid FROM upload_queue q INDEXED BY idx_upload_queue_order"
    " INNER JOIN files qf ON qf.rowid = q.file_rowid"
    " INNER JOIN sessions s ON s.id = qf.session_id"
    " WHERE q.next_attempt_at <= CAST(strftime('%s','now') AS INTEGER) AND s.owner_id = ?"
    " ORDER BY q.created_at ASC, q.rank ASC, q.file_rowid ASC"
    " LIMIT 1)";

// Files waiting for a user who is not the one signed in.
inline constexpr const char* kPendingFileCountOfOthers =
    "SELECT COUNT(*) FROM upload_queue q INNER JOIN files f ON f.rowid = q.file_rowid"
    " INNER JOIN sessions s ON s.id = f.session_id"
    " WHERE q.retry_count < 3 AND s.owner_id != '' AND s.owner_id != ?";

inline constexpr const char* kPendingFileCount =
    "SELECT COUNT(*) FROM upload_queue q INDEXED BY idx_upload_queue_retry WHERE q.retry_count < 3";

// The names of the files the count counts, in upload order.
inline constexpr const char* kPendingFileNames =
    "SELECT f.filename FROM upload_queue q INDEXED BY idx_upload_queue_order"
    " INNER JOIN files f ON f.rowid = q.file_rowid"
    " WHERE q.retry_count < 3"
    " ORDER BY q.created_at ASC, q.rank ASC, q.file_rowid ASC"
    " LIMIT ?";

// The registered files of one name, however their folder was spelled
// (idx_files_filename).
inline constexpr const char* kFilesNamed = "SELECT file_path FROM files WHERE filename = ?";

inline constexpr const char* kUploadHistory =
    "SELECT id, session_id, recording_session_id, game_name, status, file_path, filename,"
    " uploaded_at, started_at, ended_at, created_at, error_message, lobby_id, lobby_code, owner_id"
    " FROM ("
    "SELECT f.id AS id, f.session_id AS session_id, s.session_id AS recording_session_id,"
    " s.game_name AS game_name, f.status AS status, f.file_path AS file_path,"
    " f.filename AS filename,"
    " COALESCE(f.uploaded_at, 0) AS uploaded_at,"
    " COALESCE(s.started_at, 0) AS started_at,"
    " COALESCE(s.ended_at, 0) AS ended_at,"
    " COALESCE(s.created_at, 0) AS created_at,"
    " CASE WHEN f.status = 'failed'"
    " THEN COALESCE(NULLIF(f.error_message, ''), 'legacy_upload_failed_missing_reason')"
    " ELSE COALESCE(f.error_message, '') END AS error_message,"
    " COALESCE(NULLIF(f.uploaded_at, 0), NULLIF(s.ended_at, 0), s.created_at) AS sort_at,"
    " COALESCE(s.lobby_id, '') AS lobby_id,"
    " COALESCE(s.lobby_code, '') AS lobby_code,"
    " COALESCE(s.owner_id, '') AS owner_id"
    " FROM files f"
    " INNER JOIN sessions s ON f.session_id = s.id"
    " WHERE f.status IN ('uploaded', 'failed', 'held', 'pending', 'uploading', 'paused')"
    " UNION ALL "
    "SELECT s.id AS id, s.id AS session_id, s.session_id AS recording_session_id,"
    " s.game_name AS game_name, 'failed' AS status, '' AS file_path,"
    " 'Recording session' AS filename, 0 AS uploaded_at,"
    " COALESCE(s.started_at, 0) AS started_at,"
    " COALESCE(s.ended_at, 0) AS ended_at,"
    " COALESCE(s.created_at, 0) AS created_at,"
    " COALESCE(NULLIF(s.error_message, ''), 'legacy_session_failed_missing_reason') AS error_message,"
    " COALESCE(NULLIF(s.ended_at, 0), s.created_at) AS sort_at,"
    " COALESCE(s.lobby_id, '') AS lobby_id,"
    " COALESCE(s.lobby_code, '') AS lobby_code,"
    " COALESCE(s.owner_id, '') AS owner_id"
    " FROM sessions s"
    " WHERE s.status = 'failed'"
    " AND NOT EXISTS (SELECT 1 FROM files f WHERE f.session_id = s.id)"
    ") AS history"
    " ORDER BY sort_at DESC"
    " LIMIT ?";

}  // namespace corvanta::sqlite_state_detail
