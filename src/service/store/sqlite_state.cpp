// Opening, closing, the schema of version 13 with the migrations from older
// files, the identifier generator and the settings table.
#include "service/store/sqlite_state.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <system_error>

#include "service/store/sqlite_state_queries.h"
#include "service/store/sqlite_statement.h"
#include "util/fd_io.h"
#include "util/logger.h"

namespace corvanta {

namespace sqlite_state_detail {

constexpr const char* kCreateSessions =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id TEXT PRIMARY KEY, "
    "session_id TEXT UNIQUE NOT NULL, "
    "owner_id TEXT NOT NULL, "
    "game_name TEXT, "
    "game_slug TEXT, "
    "game_store_id TEXT, "
    "igdb_id INTEGER DEFAULT 0, "
    "lobby_id TEXT, "
    "lobby_code TEXT, "
    "mode TEXT NOT NULL DEFAULT 'quest', "
    "status TEXT NOT NULL DEFAULT 'recording', "
    "created_at INTEGER NOT NULL, "
    "started_at INTEGER, "
    "ended_at INTEGER, "
    "peer_interacted INTEGER DEFAULT 0, "
    "error_message TEXT, "
    "detected_resolution TEXT)";

// The columns of `files` up to error_message, then its foreign key: the
// table as created and as the rebuild target of the two table rebuilds,
// which leave next_attempt_at to the last step.
#define CORVANTA_FILES_COLUMNS                 \
    "id TEXT PRIMARY KEY, "                    \
    "session_id TEXT NOT NULL, "               \
    "file_type TEXT NOT NULL, "                \
    "file_path TEXT NOT NULL, "                \
    "filename TEXT NOT NULL, "                 \
    "size_bytes INTEGER DEFAULT 0, "           \
    "is_required INTEGER NOT NULL, "           \
    "status TEXT NOT NULL DEFAULT 'pending', " \
    "retry_count INTEGER DEFAULT 0, "          \
    "uploaded_at INTEGER, "                    \
    "s3_key TEXT, "                            \
    "error_message TEXT, "
#define CORVANTA_FILES_SESSION_KEY "FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)"

constexpr const char* kCreateFiles =
    "CREATE TABLE IF NOT EXISTS files (" CORVANTA_FILES_COLUMNS
    "next_attempt_at INTEGER NOT NULL DEFAULT 0, " CORVANTA_FILES_SESSION_KEY;

constexpr const char* kCreateFilesNew =
    "CREATE TABLE files_new (" CORVANTA_FILES_COLUMNS CORVANTA_FILES_SESSION_KEY;

#undef CORVANTA_FILES_COLUMNS
#undef CORVANTA_FILES_SESSION_KEY

constexpr const char* kCreateAppSettings =
    "CREATE TABLE IF NOT EXISTS app_settings ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL, "
    "updated_at INTEGER NOT NULL)";

constexpr const char* kCreateTranscriptionJobs =
    "CREATE TABLE IF NOT EXISTS transcription_jobs ("
    "id TEXT PRIMARY KEY, "
    "session_id TEXT NOT NULL, "
    "mic_path TEXT NOT NULL, "
    "transcript_path TEXT NOT NULL, "
    "model_id TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "enqueued_at_ms INTEGER NOT NULL, "
    "started_at_ms INTEGER DEFAULT 0, "
    "finished_at_ms INTEGER DEFAULT 0, "
    "error_message TEXT, "
    "error_code TEXT NOT NULL DEFAULT '', "
    "progress_percent INTEGER NOT NULL DEFAULT 0, "
    "progress_updated_at_ms INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE(session_id), "
    "FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)";

// The identities the store issued: a recording is known by the identity its
// file carries only when the store issued it, and stays deleted by it.
constexpr const char* kCreateRecordingIdentities =
    "CREATE TABLE IF NOT EXISTS recording_identities ("
    "session_id TEXT PRIMARY KEY, "
    "secret TEXT NOT NULL DEFAULT '', "
    "owner_id TEXT NOT NULL DEFAULT '', "
    "game_name TEXT, "
    "game_slug TEXT, "
    "game_store_id TEXT, "
    "igdb_id INTEGER DEFAULT 0, "
    "mode TEXT NOT NULL DEFAULT 'quest', "
    "started_at INTEGER NOT NULL DEFAULT 0, "
    "issued_at INTEGER NOT NULL, "
    "deleted_at INTEGER NOT NULL DEFAULT 0, "
    "deleted_device INTEGER NOT NULL DEFAULT 0, "
    "deleted_inode INTEGER NOT NULL DEFAULT 0)";

constexpr const char* kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status)",
    "CREATE INDEX IF NOT EXISTS idx_files_session ON files(session_id)",
    "CREATE INDEX IF NOT EXISTS idx_files_status ON files(status)",
    // Whether a file on disk is registered: asked for each recording in the
    // folder by every scan and start-up.
    "CREATE INDEX IF NOT EXISTS idx_files_filename ON files(filename)",
    "CREATE INDEX IF NOT EXISTS idx_transcription_jobs_status ON "
    "transcription_jobs(status, enqueued_at_ms)",
    // Whether a session's video is uploaded, asked for every pending sidecar
    // by the pick and the pending count. Without it SQLite answers through
    // idx_files_status and walks every uploaded file each time: seconds per
    // call on a well-used database, all under the store's lock.
    "CREATE INDEX IF NOT EXISTS idx_files_session_type_status ON "
    "files(session_id, file_type, status)",
    // Indexes an earlier layout of the pending queries used; the upload
    // queue answers those now, so they only cost writes.
    "DROP INDEX IF EXISTS idx_files_pending_attempt",
    "DROP INDEX IF EXISTS idx_files_pending_retry",
    "DROP INDEX IF EXISTS idx_files_uploaded_mp4",
    "DROP INDEX IF EXISTS idx_sessions_id_created",
};

// The upload queue (sqlite_state_queries.h): the files that the pick and the
// pending count may return, kept by triggers so those two read it without a
// search per waiting file. A file's row depends on the file, on its session
// and, for a sidecar, on whether the session's video is uploaded, so each
// write recomputes the rows it can change from the base tables: the file's
// own, or all files of a session when the session or an uploaded video
// changes. The columns keep the affinities of the columns they copy, so the
// queries compare and order them exactly as the join would. Rebuilt from the
// base tables at every open, so a file written without the triggers (or by a
// tool that renumbered rowids) is right again before the first read.
#define CORVANTA_QUEUE_ROWS                                                                      \
    "INSERT OR REPLACE INTO upload_queue (file_rowid, created_at, rank, next_attempt_at, retry_count)" \
    " SELECT f.rowid, s.created_at,"                                                             \
    " CASE f.file_type WHEN 'mp4' THEN 1 WHEN 'csv' THEN 2 WHEN 'json' THEN 3 ELSE 4 END,"       \
    " f.next_attempt_at, f.retry_count"                                                          \
    " FROM files f INNER JOIN sessions s ON f.session_id = s.id"                                 \
    " WHERE f.status = 'pending'"                                                                \
    " AND s.ended_at IS NOT NULL"                                                                \
    " AND f.file_type IN ('mp4', 'csv', 'json')"                                                 \
    " AND (f.file_type = 'mp4' OR EXISTS (SELECT 1 FROM files mp4"                               \
    " WHERE mp4.session_id = f.session_id AND mp4.file_type = 'mp4' AND mp4.status = 'uploaded'))"
// Every file of the session whose id is `key`.
#define CORVANTA_QUEUE_SESSION(key)                                                  \
    "DELETE FROM upload_queue WHERE file_rowid IN"                                   \
    " (SELECT rowid FROM files WHERE session_id = " key ");"                        \
    CORVANTA_QUEUE_ROWS " AND f.session_id = " key ";"
#define CORVANTA_UPLOADED_VIDEO(row) "(" row ".file_type = 'mp4' AND " row ".status = 'uploaded')"

constexpr const char* kDropUploadQueue =
    "DROP TRIGGER IF EXISTS upload_queue_file_insert;"
    "DROP TRIGGER IF EXISTS upload_queue_file_delete;"
    "DROP TRIGGER IF EXISTS upload_queue_file_update;"
    "DROP TRIGGER IF EXISTS upload_queue_video_insert;"
    "DROP TRIGGER IF EXISTS upload_queue_video_delete;"
    "DROP TRIGGER IF EXISTS upload_queue_video_update;"
    "DROP TRIGGER IF EXISTS upload_queue_session_insert;"
    "DROP TRIGGER IF EXISTS upload_queue_session_delete;"
    "DROP TRIGGER IF EXISTS upload_queue_session_update;"
    "DROP TABLE IF EXISTS upload_queue;";

constexpr const char* kCreateUploadQueue =
    "CREATE TABLE upload_queue ("
    "file_rowid INTEGER PRIMARY KEY, "
    "created_at INTEGER, "
    "rank INTEGER NOT NULL, "
    "next_attempt_at INTEGER, "
    "retry_count INTEGER);"
    // Upload order with the back-off alongside, so the pick stops at the
    // first due file without reading the table.
    "CREATE INDEX idx_upload_queue_order ON "
    "upload_queue(created_at, rank, file_rowid, next_attempt_at);"
    "CREATE INDEX idx_upload_queue_retry ON upload_queue(retry_count);"
    CORVANTA_QUEUE_ROWS ";"
    "CREATE TRIGGER upload_queue_file_insert AFTER INSERT ON files BEGIN "
    CORVANTA_QUEUE_ROWS " AND f.rowid = NEW.rowid; END;"
    "CREATE TRIGGER upload_queue_file_delete AFTER DELETE ON files BEGIN "
    "DELETE FROM upload_queue WHERE file_rowid = OLD.rowid; END;"
    "CREATE TRIGGER upload_queue_file_update AFTER UPDATE ON files BEGIN "
    "DELETE FROM upload_queue WHERE file_rowid IN (OLD.rowid, NEW.rowid);"
    CORVANTA_QUEUE_ROWS " AND f.rowid = NEW.rowid; END;"
    // A video becoming uploaded, or no longer, decides its session's sidecars.
    "CREATE TRIGGER upload_queue_video_insert AFTER INSERT ON files"
    " WHEN " CORVANTA_UPLOADED_VIDEO("NEW") " BEGIN " CORVANTA_QUEUE_SESSION("NEW.session_id") " END;"
    "CREATE TRIGGER upload_queue_video_delete AFTER DELETE ON files"
    " WHEN " CORVANTA_UPLOADED_VIDEO("OLD") " BEGIN " CORVANTA_QUEUE_SESSION("OLD.session_id") " END;"
    "CREATE TRIGGER upload_queue_video_update AFTER UPDATE ON files"
    " WHEN " CORVANTA_UPLOADED_VIDEO("OLD") " OR " CORVANTA_UPLOADED_VIDEO("NEW") " BEGIN "
    CORVANTA_QUEUE_SESSION("OLD.session_id") CORVANTA_QUEUE_SESSION("NEW.session_id") " END;"
    // Files may name a session before it exists (rows kept by old migrations).
    "CREATE TRIGGER upload_queue_session_insert AFTER INSERT ON sessions BEGIN "
    CORVANTA_QUEUE_SESSION("NEW.id") " END;"
    "CREATE TRIGGER upload_queue_session_delete AFTER DELETE ON sessions BEGIN "
    CORVANTA_QUEUE_SESSION("OLD.id") " END;"
    "CREATE TRIGGER upload_queue_session_update AFTER UPDATE OF id, created_at, ended_at ON sessions BEGIN "
    CORVANTA_QUEUE_SESSION("OLD.id") CORVANTA_QUEUE_SESSION("NEW.id") " END;";

#undef CORVANTA_QUEUE_ROWS
#undef CORVANTA_QUEUE_SESSION
#undef CORVANTA_UPLOADED_VIDEO

constexpr int32_t kSchemaVersion = 13;

constexpr const char kAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace sqlite_state_detail

using sqlite_state_detail::errorText;
using sqlite_state_detail::Statement;
using util::LogLevel;

namespace sqlite_state_detail {

// The connection each thread holds, per store, for the operation it runs.
struct ThreadLease {
    const SQLiteState* store;
    sqlite3* db;
};
thread_local std::vector<ThreadLease> t_leases;

// Connections kept open for the next operations; more than this many at
// once are closed when they come back (each may hold a page cache).
constexpr size_t kMaxIdleConnections = 4;

// A connection goes back to the pool as it was opened: no transaction an
// operation left open when it failed half-way, foreign keys enforced (a
// table rebuild turns them off for its while, and cannot turn them on while
// a transaction stays open). False when it cannot be made so.
bool settleConnection(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (sqlite3_get_autocommit(db) == 0) return false;
    auto enforced = [db] {
        int on = 0;
        sqlite3_exec(
            db, "PRAGMA foreign_keys",
            [](void* out, int columns, char** values, char**) {
                if (columns > 0 && values[0] != nullptr) *static_cast<int*>(out) = std::atoi(values[0]);
                return 0;
            },
            &on, nullptr);
        return on == 1;
    };
    if (enforced()) return true;
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    return enforced();
}

}  // namespace sqlite_state_detail

using sqlite_state_detail::t_leases;

SQLiteState::Use::Use(SQLiteState& store) : store_(store) {
    for (const auto& lease : t_leases) {
        if (lease.store == &store) {
            db_ = lease.db;
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(store.mutex_);
        if (!store.open_) return;
        if (!store.idle_.empty()) {
            db_ = store.idle_.back();
            store.idle_.pop_back();
        }
        ++store.lent_;
        generation_ = store.generation_;
    }
    if (db_ == nullptr) {
        std::string err;
        db_ = store.openConnection(err);
        if (db_ == nullptr) {
            LOG_EVENT(LogLevel::ERROR, "sqlite.connection_failed", {{"error", err}});
            std::lock_guard<std::mutex> lock(store.mutex_);
            --store.lent_;
            store.returned_.notify_all();
            return;
        }
    }
    owner_ = true;
    t_leases.push_back({&store, db_});
}

SQLiteState::Use::~Use() {
    if (!owner_) return;
    for (auto it = t_leases.end(); it != t_leases.begin();) {
        --it;
        if (it->store == &store_) {
            t_leases.erase(it);
            break;
        }
    }
    const bool reusable = sqlite_state_detail::settleConnection(db_);
    std::lock_guard<std::mutex> lock(store_.mutex_);
    if (reusable && store_.open_ && generation_ == store_.generation_ &&
        store_.idle_.size() < sqlite_state_detail::kMaxIdleConnections) {
        store_.idle_.push_back(db_);
    } else {
        sqlite3_close(db_);
    }
    --store_.lent_;
    store_.returned_.notify_all();
}

sqlite3* SQLiteState::openConnection(std::string& err) {
    sqlite3* db = nullptr;
    // One thread at a time uses a connection: SQLite's own mutex is not needed.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        err = "Failed to open database: " + (db != nullptr ? errorText(db) : std::string("out of memory"));
        if (db != nullptr) sqlite3_close(db);
        return nullptr;
    }
    // Another connection (of this store, another process, a tool) holding
    // the write lock makes a write wait this long on this connection
    // instead of failing at once with "database is locked".
    sqlite3_busy_timeout(db, sqlite_state_detail::kBusyTimeoutMs);
    char* message = nullptr;
    if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, &message) != SQLITE_OK) {
        err = (message != nullptr && *message != '\0') ? message : "Unknown SQL error";
        sqlite3_free(message);
        sqlite3_close(db);
        return nullptr;
    }
    // Only a matter of speed: a store that cannot enlarge its cache still works.
    sqlite3_exec(db, sqlite_state_detail::kCacheSizePragma, nullptr, nullptr, nullptr);
    return db;
}

void SQLiteState::closeAll(std::unique_lock<std::mutex>& lock) {
    open_ = false;
    ++generation_;
    for (sqlite3* db : idle_) sqlite3_close(db);
    idle_.clear();
    // Operations under way finish on their connections, which then close.
    returned_.wait(lock, [this] { return lent_ == 0; });
}

SQLiteState::SQLiteState() = default;

SQLiteState::~SQLiteState() {
    std::unique_lock<std::mutex> lock(mutex_);
    closeAll(lock);
}

SQLiteState::SQLiteState(SQLiteState&& other) noexcept {
    std::lock_guard<std::mutex> lock(other.mutex_);
    path_ = std::move(other.path_);
    open_ = other.open_;
    idle_ = std::move(other.idle_);
    other.open_ = false;
    other.idle_.clear();
    other.path_.clear();
    ++other.generation_;
}

SQLiteState& SQLiteState::operator=(SQLiteState&& other) noexcept {
    if (this == &other) return *this;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closeAll(lock);
    }
    std::scoped_lock lock(mutex_, other.mutex_);
    path_ = std::move(other.path_);
    open_ = other.open_;
    idle_ = std::move(other.idle_);
    other.open_ = false;
    other.idle_.clear();
    other.path_.clear();
    ++other.generation_;
    return *this;
}

bool SQLiteState::initialize(const std::filesystem::path& dbPath, std::string& err) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_ || opening_) {
            err = "Database already initialized";
            return false;
        }
        opening_ = true;
        path_ = dbPath.string();
    }
    struct Opening {
        SQLiteState& store;
        sqlite3* db = nullptr;
        bool ok = false;
        ~Opening() {
            if (db != nullptr) {
                for (auto it = t_leases.begin(); it != t_leases.end(); ++it) {
                    if (it->store == &store) {
                        t_leases.erase(it);
                        break;
                    }
                }
            }
            std::lock_guard<std::mutex> lock(store.mutex_);
            store.opening_ = false;
            if (db == nullptr) return;
            --store.lent_;
            if (ok) {
                store.open_ = true;
                if (sqlite_state_detail::settleConnection(db))
                    store.idle_.push_back(db);
                else
                    sqlite3_close(db);
            } else {
                sqlite3_close(db);
            }
            store.returned_.notify_all();
        }
    } opening{*this};

    std::filesystem::path parent = dbPath.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        auto st = std::filesystem::status(parent, ec);
        if (ec || !std::filesystem::exists(st)) {
            // What the user recorded and uploaded is theirs alone: 0700.
            std::string createErr;
            if (!util::createDirectories(parent, createErr)) {
                err = "Failed to create directory: " + std::generic_category().message(errno);
                return false;
            }
        }
    }
    // SQLite would create the file 0644, and its -wal and -shm files take
    // the database file's mode: made here first, 0600 less the umask.
    if (!path_.empty() && path_ != ":memory:") {
        std::string createErr;
        util::createFile(path_, 0600, createErr);
        // A file an earlier version made 0644 (and its -wal and -shm) is
        // narrowed to its owner: it holds what the user recorded.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::string file = path_ + suffix;
            struct stat info {};
            if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0 &&
                ::chmod(file.c_str(), info.st_mode & 0700) != 0)
                LOG_EVENT(LogLevel::WARN, "sqlite.narrow_mode",
                          {{"file", file}, {"error", std::generic_category().message(errno)}});
        }
    }

    sqlite3* db = openConnection(err);
    if (db == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++lent_;
    }
    opening.db = db;
    // The migration below runs on this connection: every operation it calls
    // on this thread finds it.
    t_leases.push_back({this, db});

    // Readers go on while another connection writes, and a reader never
    // blocks a writer. A file system without the shared memory WAL needs
    // keeps the old journal: slower under contention, as safe.
    std::string mode;
    char* message = nullptr;
    const int rc = sqlite3_exec(
        db, "PRAGMA journal_mode = WAL",
        [](void* out, int columns, char** values, char**) {
            if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
            return 0;
        },
        &mode, &message);
    if (rc != SQLITE_OK || mode != "wal") {
        LOG_EVENT(LogLevel::WARN, "sqlite.journal_mode",
                  {{"mode", mode}, {"error", message != nullptr ? message : ""}});
    }
    sqlite3_free(message);

    if (!runMigrations(err)) return false;
    opening.ok = true;
    return true;
}

void SQLiteState::shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    closeAll(lock);
}

bool SQLiteState::isInitialized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool SQLiteState::executeSQL(const std::string& sql, std::string& err) {
    Use db_(*this);
    if (db_ == nullptr) {
        err = sqlite_state_detail::kNotOpen;
        return false;
    }
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        err = (message != nullptr && *message != '\0') ? message : "Unknown SQL error";
        sqlite3_free(message);
        return false;
    }
    sqlite3_free(message);
    return true;
}

bool SQLiteState::createTables(std::string& err) {
    Use db_(*this);
    for (const char* sql : {sqlite_state_detail::kCreateSessions, sqlite_state_detail::kCreateFiles,
                            sqlite_state_detail::kCreateAppSettings,
                            sqlite_state_detail::kCreateTranscriptionJobs,
                            sqlite_state_detail::kCreateRecordingIdentities}) {
        if (!executeSQL(sql, err)) return false;
    }
    return true;
}

bool SQLiteState::createIndexes(std::string& err) {
    Use db_(*this);
    for (const char* sql : sqlite_state_detail::kCreateIndexes) {
        if (!executeSQL(sql, err)) return false;
    }
    return rebuildUploadQueue(err);
}

bool SQLiteState::rebuildUploadQueue(std::string& err) {
    Use db_(*this);
    // One transaction (a savepoint inside one already open): a crash or a
    // failure leaves the previous queue and triggers, which the next open
    // rebuilds again. Begun IMMEDIATE, as every write transaction here.
    const bool outermost = sqlite3_get_autocommit(db_) != 0;
    if (!executeSQL(outermost ? "BEGIN IMMEDIATE" : "SAVEPOINT upload_queue_rebuild", err)) return false;
    if (executeSQL(sqlite_state_detail::kDropUploadQueue, err) &&
        executeSQL(sqlite_state_detail::kCreateUploadQueue, err)) {
        return executeSQL(outermost ? "COMMIT" : "RELEASE upload_queue_rebuild", err);
    }
    std::string rollbackErr;
    executeSQL(outermost ? "ROLLBACK" : "ROLLBACK TO upload_queue_rebuild; RELEASE upload_queue_rebuild",
               rollbackErr);
    return false;
}

bool SQLiteState::tableExists(const std::string& table) {
    Use db_(*this);
    Statement st(db_, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", "tableExists");
    if (!st.prepared()) return false;
    st.bindText(1, table);
    return st.step() == SQLITE_ROW && st.int64(0) > 0;
}

bool SQLiteState::columnExists(const std::string& table, const std::string& column) {
    Use db_(*this);
    // The table-valued form of PRAGMA table_info takes the table name as a
    // bound parameter, so no name is ever pasted into the SQL.
    Statement st(db_, "SELECT name FROM pragma_table_info(?)", "columnExists");
    if (!st.prepared()) return false;
    st.bindText(1, table);
    while (st.step() == SQLITE_ROW) {
        if (st.text(0) == column) return true;
    }
    return false;
}

int32_t SQLiteState::getSchemaVersion() {
    Use db_(*this);
    if (!tableExists("schema_version")) return 0;
    Statement st(db_, "SELECT version FROM schema_version LIMIT 1", "getSchemaVersion");
    if (!st.prepared()) return -1;
    if (st.step() == SQLITE_ROW) return st.int32(0);
    return 0;
}

bool SQLiteState::setSchemaVersion(int32_t version, std::string& err) {
    Use db_(*this);
    if (!executeSQL("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", err)) {
        return false;
    }
    if (!executeSQL("DELETE FROM schema_version", err)) return false;
    Statement st(db_, "INSERT INTO schema_version (version) VALUES (?)");
    if (!st.prepared()) {
        err = "Failed to prepare version insert: " + st.error();
        return false;
    }
    st.bindInt(1, version);
    if (!st.run()) {
        err = "Failed to set schema version: " + st.error();
        return false;
    }
    return true;
}

bool SQLiteState::runMigrations(std::string& err) {
    Use db_(*this);
    const int32_t version = getSchemaVersion();
    if (version < 0) {
        err = "Failed to get schema version";
        LOG_EVENT(LogLevel::ERROR, "sqlite.migration",
                  {{"status", "failed"}, {"error", "cannot_read_schema_version"}});
        return false;
    }
    LOG_EVENT(LogLevel::INFO, "sqlite.migration",
              {{"current_version", std::to_string(version)},
               {"target_version", std::to_string(sqlite_state_detail::kSchemaVersion)}});

    using Step = bool (SQLiteState::*)(std::string&);
    static constexpr Step kSteps[] = {
        &SQLiteState::migrateV1toV2,  &SQLiteState::migrateV2toV3,  &SQLiteState::migrateV3toV4,
        &SQLiteState::migrateV4toV5,  &SQLiteState::migrateV5toV6,  &SQLiteState::migrateV6toV7,
        &SQLiteState::migrateV7toV8,  &SQLiteState::migrateV8toV9,  &SQLiteState::migrateV9toV10,
        &SQLiteState::migrateV10toV11, &SQLiteState::migrateV11toV12, &SQLiteState::migrateV12toV13,
    };
    constexpr size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);
    constexpr size_t kFirstColumnStep = 2;  // V3->V4: the steps that alter tables in place

    // Runs kSteps[first..] in order. The in-place steps alter `sessions` and
    // `files`, so those two exist (created empty when an old file lacks one)
    // before the first of them; otherwise such a file could never open again.
    auto runFrom = [&](size_t first) {
        bool ensured = false;
        for (size_t i = first; i < kStepCount; ++i) {
            if (i >= kFirstColumnStep && !ensured) {
                if (!ensureBaseTables(err)) return false;
                ensured = true;
            }
            if (!(this->*kSteps[i])(err)) return false;
        }
        return true;
    };

    size_t entry = kStepCount;  // none: consolidation only
    if (version >= 1 && version <= 12) {
        entry = static_cast<size_t>(version - 1);
    } else if (version == 0) {
        if (tableExists("triplets") || (tableExists("files") && columnExists("files", "triplet_id"))) {
            entry = 0;
        } else if (!tableExists("files")) {
            if (!tableExists("sessions")) {
                LOG_EVENT(LogLevel::INFO, "sqlite.migration", {{"action", "fresh_install"}});
                return createTables(err) && createIndexes(err) &&
                       setSchemaVersion(sqlite_state_detail::kSchemaVersion, err);
            }
            entry = kFirstColumnStep;
        } else {
            entry = columnExists("files", "bytes_uploaded") ? 1 : kFirstColumnStep;
        }
    }
    if (entry < kStepCount && !runFrom(entry)) return false;

    // Consolidation: every start re-runs the in-place steps (no-ops on a
    // current file), rewrites the version row and ensures the indexes.
    if (!runFrom(kFirstColumnStep)) return false;
    if (!setSchemaVersion(sqlite_state_detail::kSchemaVersion, err)) return false;
    return createIndexes(err);
}

bool SQLiteState::ensureBaseTables(std::string& err) {
    for (const auto& [table, sql] : {std::pair{"sessions", sqlite_state_detail::kCreateSessions},
                                     std::pair{"files", sqlite_state_detail::kCreateFiles}}) {
        if (tableExists(table)) continue;
        LOG_EVENT(LogLevel::WARN, "sqlite.migration",
                  {{"action", "create_missing_table"}, {"table", table}});
        if (!executeSQL(sql, err)) return false;
    }
    return true;
}

bool SQLiteState::rebuildFilesTable(const char* step, bool fromTriplets, std::string& err) {
    Use db_(*this);
    // SQLite's documented way to rebuild a table: foreign keys off outside the
    // transaction, rebuild, check, commit, foreign keys on. With them on, the
    // copy is refused when `sessions` is missing or a file's session is gone.
    if (!executeSQL("PRAGMA foreign_keys = OFF", err)) return false;

    int64_t dropped = 0;
    int64_t orphans = 0;
    auto body = [&]() -> bool {
        // IMMEDIATE: the write lock is taken (or waited for) at once, so the
        // rebuild never fails half-way on a lock another connection holds.
        if (!executeSQL("BEGIN IMMEDIATE", err)) return false;
        // The queue's triggers name `files`, which the rebuild drops and
        // renames; the queue is made again once the migration ends.
        if (!executeSQL(sqlite_state_detail::kDropUploadQueue, err)) return false;
        if (fromTriplets) {
            if (columnExists("files", "triplet_id")) {
                if (!executeSQL(sqlite_state_detail::kCreateFilesNew, err)) return false;
                int64_t oldRows = 0;
                {
                    Statement count(db_, "SELECT COUNT(*) FROM files");
                    if (count.prepared() && count.step() == SQLITE_ROW) oldRows = count.int64(0);
                }
                int64_t kept = 0;
                if (tableExists("triplets")) {
                    Statement copy(db_,
                                   "INSERT INTO files_new (id, session_id, file_type, file_path, "
                                   "filename, size_bytes, is_required, status, retry_count, "
                                   "uploaded_at, s3_key, error_message) "
                                   "SELECT f.id, t.session_id, f.file_type, f.file_path, f.filename, "
                                   "f.size_bytes, f.is_required, f.status, f.retry_count, "
                                   "f.uploaded_at, f.s3_key, f.error_message "
                                   "FROM files f INNER JOIN triplets t ON f.triplet_id = t.id");
                    if (!copy.prepared() || !copy.run()) {
                        err = copy.error();
                        return false;
                    }
                    kept = copy.changes();
                }
                // Files without a triplet have no session to belong to and are
                // not carried over; they are reported once the step commits.
                dropped = oldRows - kept;
                if (!executeSQL("DROP TABLE files", err)) return false;
                if (!executeSQL("ALTER TABLE files_new RENAME TO files", err)) return false;
            }
            if (!tableExists("files") && !executeSQL(sqlite_state_detail::kCreateFiles, err)) return false;
            if (!tableExists("sessions") && !executeSQL(sqlite_state_detail::kCreateSessions, err)) {
                return false;
            }
            if (tableExists("triplets") && !executeSQL("DROP TABLE triplets", err)) return false;
        } else {
            if (!executeSQL(sqlite_state_detail::kCreateFilesNew, err)) return false;
            if (!executeSQL("INSERT INTO files_new (id, session_id, file_type, file_path, filename, "
                            "size_bytes, is_required, status, retry_count, uploaded_at, s3_key, "
                            "error_message) "
                            "SELECT id, session_id, file_type, file_path, filename, size_bytes, "
                            "is_required, status, retry_count, uploaded_at, s3_key, error_message "
                            "FROM files",
                            err)) {
                return false;
            }
            if (!executeSQL("DROP TABLE files", err)) return false;
            if (!executeSQL("ALTER TABLE files_new RENAME TO files", err)) return false;
        }
        // Rows whose session is missing were orphans before the rebuild too;
        // they are kept, and reported.
        {
            Statement check(db_, "PRAGMA foreign_key_check(files)");
            if (!check.prepared()) {
                err = check.error();
                return false;
            }
            int rc;
            while ((rc = check.step()) == SQLITE_ROW) ++orphans;
            if (rc != SQLITE_DONE) {
                err = check.error();
                return false;
            }
        }
        return executeSQL("COMMIT", err);
    };

    bool ok = body();
    if (!ok && sqlite3_get_autocommit(db_) == 0) {
        std::string rollbackErr;
        if (!executeSQL("ROLLBACK", rollbackErr)) err = rollbackErr;
    }
    std::string fkErr;
    if (!executeSQL("PRAGMA foreign_keys = ON", fkErr) && ok) {
        err = fkErr;
        ok = false;
    }
    if (ok && dropped > 0) {
        LOG_EVENT(LogLevel::WARN, "sqlite.migration",
                  {{"step", step}, {"status", "files_without_triplet_dropped"},
                   {"count", std::to_string(dropped)}});
    }
    if (ok && orphans > 0) {
        LOG_EVENT(LogLevel::WARN, "sqlite.migration",
                  {{"step", step}, {"status", "files_without_session_kept"},
                   {"count", std::to_string(orphans)}});
    }
    return ok;
}

bool SQLiteState::migrateV1toV2(std::string& err) {
    Use db_(*this);
    return rebuildFilesTable("v1_to_v2", true, err);
}

bool SQLiteState::migrateV2toV3(std::string& err) {
    Use db_(*this);
    if (!tableExists("files") || !columnExists("files", "bytes_uploaded")) return true;
    return rebuildFilesTable("v2_to_v3", false, err);
}

bool SQLiteState::addMissingColumn(const char* table, const char* column, const char* declaration,
                                   bool skipMissingTable, std::string& err) {
    if (skipMissingTable && !tableExists(table)) return true;
    if (columnExists(table, column)) return true;
    return executeSQL(std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + declaration, err);
}

bool SQLiteState::migrateV3toV4(std::string& err) {
    Use db_(*this);
    return addMissingColumn("sessions", "game_store_id", "TEXT", false, err) &&
           addMissingColumn("sessions", "igdb_id", "INTEGER DEFAULT 0", false, err) &&
           addMissingColumn("sessions", "game_slug", "TEXT", false, err);
}

bool SQLiteState::migrateV4toV5(std::string& err) {
    Use db_(*this);
    return addMissingColumn("sessions", "lobby_id", "TEXT", false, err) &&
           addMissingColumn("sessions", "lobby_code", "TEXT", false, err);
}

bool SQLiteState::migrateV5toV6(std::string& err) {
    Use db_(*this);
    return addMissingColumn("sessions", "detected_resolution", "TEXT", false, err);
}

bool SQLiteState::migrateV6toV7(std::string& err) {
    Use db_(*this);
    if (tableExists("app_settings")) return true;
    return executeSQL(sqlite_state_detail::kCreateAppSettings, err);
}

bool SQLiteState::migrateV7toV8(std::string& err) {
    Use db_(*this);
    if (tableExists("transcription_jobs")) return true;
    return executeSQL(sqlite_state_detail::kCreateTranscriptionJobs, err);
}

bool SQLiteState::migrateV8toV9(std::string& err) {
    Use db_(*this);
    return addMissingColumn("transcription_jobs", "error_code", "TEXT NOT NULL DEFAULT ''", true, err);
}

bool SQLiteState::migrateV9toV10(std::string& err) {
    Use db_(*this);
    return addMissingColumn("transcription_jobs", "progress_updated_at_ms", "INTEGER NOT NULL DEFAULT 0", true, err);
}

bool SQLiteState::migrateV10toV11(std::string& err) {
    Use db_(*this);
    return addMissingColumn("sessions", "mode", "TEXT NOT NULL DEFAULT 'quest'", true, err);
}

bool SQLiteState::migrateV11toV12(std::string& err) {
    Use db_(*this);
    return addMissingColumn("files", "next_attempt_at", "INTEGER NOT NULL DEFAULT 0", true, err);
}

bool SQLiteState::migrateV12toV13(std::string& err) {
    Use db_(*this);
    // The recordings an earlier version registered count as issued through
    // their sessions (issuedRecording); a row here is written for one only
    // when there is more to say (the user deleted it).
    return executeSQL(sqlite_state_detail::kCreateRecordingIdentities, err);
}

std::string SQLiteState::generateUUID12() {
    static std::mutex generatorMutex;
    static std::mt19937 generator{std::random_device{}()};
    static std::uniform_int_distribution<int> distribution(0, 61);
    std::lock_guard<std::mutex> lock(generatorMutex);
    std::string id;
    id.reserve(12);
    for (int i = 0; i < 12; ++i) id += sqlite_state_detail::kAlphabet[distribution(generator)];
    return id;
}

int64_t SQLiteState::getCurrentTimestamp() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool SQLiteState::setSetting(const std::string& key, const std::string& value) {
    Use db_(*this);
    if (db_ == nullptr) return false;
    Statement st(db_,
                 "INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES (?, ?, ?)");
    if (!st.prepared()) {
        LOG_EVENT(LogLevel::ERROR, "sqlite.prepare_failed",
                  {{"error", st.error()}, {"func", "setSetting"}, {"key", key}});
        return false;
    }
    st.bindText(1, key);
    st.bindText(2, value);
    st.bindInt64(3, getCurrentTimestamp());
    if (st.run()) return true;
    LOG_EVENT(LogLevel::ERROR, "sqlite.setting_write_failed", {{"key", key}, {"error", st.error()}});
    return false;
}

std::optional<std::string> SQLiteState::getSetting(const std::string& key) {
    Use db_(*this);
    if (db_ == nullptr) return std::nullopt;
    Statement st(db_, "SELECT value FROM app_settings WHERE key = ? LIMIT 1");
    if (!st.prepared()) {
        LOG_EVENT(LogLevel::ERROR, "sqlite.prepare_failed",
                  {{"error", st.error()}, {"func", "getSetting"}, {"key", key}});
        return std::nullopt;
    }
    st.bindText(1, key);
    if (st.step() == SQLITE_ROW) return st.text(0);
    return std::nullopt;
}

}  // namespace corvanta
