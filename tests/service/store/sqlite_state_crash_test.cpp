// A process killed in the middle of a write leaves a database that opens,
// passes the integrity check and holds all or none of the interrupted
// transaction.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "service/store/sqlite_state.h"
#include "crash_recording.h"
#include "state_test_support.h"

extern char** environ;

namespace {

using corvanta::SQLiteState;
using state_test::RawDb;

constexpr int kFiles = 20000;

pid_t spawnWriter(const std::filesystem::path& db, const char* mode, const std::filesystem::path& logs) {
    std::string program = STATE_CRASH_WRITER;
    std::string dbArg = db.string();
    std::string logArg = logs.string();
    char* argv[] = {program.data(), dbArg.data(), const_cast<char*>(mode), logArg.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

// Whether another process holds the database's write lock. The store keeps
// its file in WAL mode, where the writer holds a POSIX lock on byte 120 of
// the -shm file (SQLite's WAL_WRITE_LOCK) from the start of its write
// transaction to its end; in the old rollback mode the -journal file says
// the same. Asked without opening a connection, which would drop the
// child's locks on close (the test holds none).
bool writeTransactionOpen(const std::filesystem::path& db) {
    std::error_code ec;
    if (std::filesystem::exists(db.string() + "-journal", ec)) return true;
    const int fd = ::open((db.string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 120;
    lock.l_len = 1;
    const bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// Waits until the child has a write transaction open, lets it run a little
// further, then kills it. Returns false when no transaction was seen before
// the child ended on its own.
bool killMidTransaction(pid_t pid, const std::filesystem::path& db, std::chrono::microseconds extra) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool seen = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (writeTransactionOpen(db)) {
            seen = true;
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(extra);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return seen && WIFSIGNALED(status);
}

// Many pending files of one ended session, written in one go.
void fillQueue(const std::filesystem::path& db) {
    SQLiteState store;
    std::string err;
    ASSERT_TRUE(store.initialize(db, err)) << err;
    auto s = store.createSession("rec-crash", "o", "G", "", "", 0, "", "", "");
    ASSERT_TRUE(store.endSession(s, 0));
    store.shutdown();
    RawDb(db).exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kFiles) +
        ") INSERT INTO files (id, session_id, file_type, file_path, filename, is_required, status) "
        "SELECT printf('f%011d', i), (SELECT id FROM sessions), 'mp4', printf('/r/%d.mp4', i), "
        "printf('%d.mp4', i), 1, 'pending' FROM n");
}

TEST(StateCrashTest, KilledBulkUpdateIsAllOrNothing) {
    corvanta_test::TempDir dir;
    auto db = dir / "upload_state.db";
    fillQueue(db);
    const std::chrono::microseconds delays[] = {std::chrono::microseconds(0), std::chrono::microseconds(500),
                                                std::chrono::microseconds(3000)};
    int interrupted = 0;
    for (auto extra : delays) {
        SCOPED_TRACE(extra.count());
        pid_t pid = spawnWriter(db, "toggle", dir / "writer-logs");
        ASSERT_GT(pid, 0);
        if (killMidTransaction(pid, db, extra)) ++interrupted;

        SQLiteState store;
        std::string err;
        ASSERT_TRUE(store.initialize(db, err)) << err;
        RawDb raw(db);
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        const long long paused = store.getFileCountByStatus("paused");
        const long long pending = store.getFileCountByStatus("pending");
        EXPECT_EQ(paused + pending, kFiles);
        EXPECT_TRUE(paused == 0 || paused == kFiles) << paused << " of " << kFiles << " paused";
        // Leave the queue in one state for the next round.
        store.resumeSessionUploads("*");
    }
    EXPECT_EQ(interrupted, 3) << "the writer was not caught inside a transaction";
}

// Ended sessions with a video each, uploaded in every other one, and their
// sidecars, everything else pending: pausing and resuming them all changes
// every row of the upload queue.
void fillSessions(const std::filesystem::path& db) {
    SQLiteState store;
    std::string err;
    ASSERT_TRUE(store.initialize(db, err)) << err;
    store.shutdown();
    const int sessions = kFiles / 3;
    RawDb(db).exec(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(sessions) +
        ") INSERT INTO sessions (id, session_id, owner_id, created_at, ended_at) "
        "SELECT printf('s%011d', i), printf('rec-%d', i), 'o', 1000 + i % 100, 5000 FROM n;"
        "INSERT INTO files (id, session_id, file_type, file_path, filename, is_required, status, retry_count) "
        "SELECT s.id || t.type, s.id, t.type, '/r/' || s.id || '.' || t.type, s.id || '.' || t.type, "
        "t.type = 'mp4', CASE WHEN t.type = 'mp4' AND s.rowid % 2 = 0 THEN 'uploaded' ELSE 'pending' END, "
        "s.rowid % 4 FROM sessions s, (SELECT 'mp4' AS type UNION ALL SELECT 'csv' UNION ALL SELECT 'json') t;"
        "COMMIT;");
}

TEST(StateCrashTest, KilledQueueChangeLeavesQueueEqualToTables) {
    corvanta_test::TempDir dir;
    auto db = dir / "upload_state.db";
    fillSessions(db);
    const long long queued = RawDb(db).integer("SELECT COUNT(*) FROM upload_queue");
    ASSERT_GT(queued, kFiles / 3);
    const std::chrono::microseconds delays[] = {std::chrono::microseconds(0), std::chrono::microseconds(2000),
                                                std::chrono::microseconds(20000)};
    int interrupted = 0;
    for (auto extra : delays) {
        SCOPED_TRACE(extra.count());
        pid_t pid = spawnWriter(db, "toggle", dir / "writer-logs");
        ASSERT_GT(pid, 0);
        if (killMidTransaction(pid, db, extra)) ++interrupted;
        {
            // Before any store opens it (opening rebuilds the queue).
            RawDb raw(db);
            EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
            EXPECT_EQ(state_test::uploadQueueDifference(raw), "");
            const long long paused = raw.integer("SELECT COUNT(*) FROM files WHERE status = 'paused'");
            const long long queue = raw.integer("SELECT COUNT(*) FROM upload_queue");
            EXPECT_TRUE((paused == 0 && queue == queued) || (paused > 0 && queue == 0))
                << paused << " paused, " << queue << " queued";
        }
        SQLiteState store;
        std::string err;
        ASSERT_TRUE(store.initialize(db, err)) << err;
        store.resumeSessionUploads("*");
        RawDb raw(db);
        EXPECT_EQ(state_test::uploadQueueDifference(raw), "");
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM upload_queue"), queued);
        EXPECT_EQ(store.getPendingFileCount(),
                  raw.integer("SELECT COUNT(*) FROM files f INNER JOIN sessions s ON f.session_id = s.id"
                              " WHERE f.status = 'pending' AND f.retry_count < 3 AND (f.file_type = 'mp4'"
                              " OR EXISTS (SELECT 1 FROM files v WHERE v.session_id = f.session_id"
                              " AND v.file_type = 'mp4' AND v.status = 'uploaded'))"));
    }
    EXPECT_EQ(interrupted, 3) << "the writer was not caught inside a transaction";
}

TEST(StateCrashTest, KilledTableRebuildLeavesOldOrNewLayout) {
    corvanta_test::TempDir dir;
    auto db = dir / "upload_state.db";
    RawDb(db).exec(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, session_id TEXT UNIQUE NOT NULL, owner_id TEXT NOT NULL, "
        "game_name TEXT, status TEXT NOT NULL DEFAULT 'recording', created_at INTEGER NOT NULL, "
        "started_at INTEGER, ended_at INTEGER, peer_interacted INTEGER DEFAULT 0, error_message TEXT);"
        "CREATE TABLE files (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, file_type TEXT NOT NULL, "
        "file_path TEXT NOT NULL, filename TEXT NOT NULL, size_bytes INTEGER DEFAULT 0, "
        "bytes_uploaded INTEGER DEFAULT 0, is_required INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
        "retry_count INTEGER DEFAULT 0, uploaded_at INTEGER, s3_key TEXT, error_message TEXT, "
        "FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE);"
        "INSERT INTO sessions (id, session_id, owner_id, created_at, ended_at) VALUES ('s1', 'r1', '', 1, 2);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kFiles) +
        ") INSERT INTO files (id, session_id, file_type, file_path, filename, size_bytes, is_required) "
        "SELECT printf('f%011d', i), 's1', 'mp4', printf('/r/%d.mp4', i), printf('%d.mp4', i), i, 1 FROM n;");

    pid_t pid = spawnWriter(db, "open", dir / "writer-logs");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(killMidTransaction(pid, db, std::chrono::microseconds(500)))
        << "the writer was not caught inside a transaction";
    {
        // The old layout or the new one, each whole; never a table half
        // copied (the rebuild's uncommitted pages in the WAL are ignored).
        RawDb raw(db);
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM files"), kFiles);
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'files_new'"), 0);
        EXPECT_EQ(raw.integer("SELECT SUM(size_bytes) FROM files"), static_cast<long long>(kFiles) * (kFiles + 1) / 2);
    }
    SQLiteState store;
    std::string err;
    ASSERT_TRUE(store.initialize(db, err)) << err;
    EXPECT_EQ(store.getSchemaVersion(), 13);
    RawDb raw(db);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM files"), kFiles);
    EXPECT_EQ(raw.integer("SELECT SUM(size_bytes) FROM files"), static_cast<long long>(kFiles) * (kFiles + 1) / 2);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pragma_table_info('files') WHERE name = 'bytes_uploaded'"), 0);
}

// How long past its first write the writers of a fresh store are killed.
const std::chrono::microseconds kFreshStoreKillDelays[] = {std::chrono::microseconds(0), std::chrono::microseconds(300),
                                                           std::chrono::microseconds(3000)};

// A store's new database, closed as after a clean stop.
void makeFreshStore(const std::filesystem::path& db) {
    SQLiteState store;
    std::string err;
    ASSERT_TRUE(store.initialize(db, err)) << err;
}

// A recording registered while the writer is killed is there whole (its
// session ended, with its video and its input log) or not at all; the next
// start registers every one that is missing, and each is then registered
// exactly once.
TEST(StateCrashTest, KilledRegistrationIsWholeOrAbsentAndRegisteredOnceAfterwards) {
    int interrupted = 0;
    for (auto extra : kFreshStoreKillDelays) {
        SCOPED_TRACE(extra.count());
        corvanta_test::TempDir dir;
        const auto db = dir / "upload_state.db";
        ASSERT_NO_FATAL_FAILURE(makeFreshStore(db));
        pid_t pid = spawnWriter(db, "register", dir / "writer-logs");
        ASSERT_GT(pid, 0);
        if (killMidTransaction(pid, db, extra)) ++interrupted;

        SQLiteState store;
        std::string err;
        ASSERT_TRUE(store.initialize(db, err)) << err;
        RawDb raw(db);
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sessions s WHERE s.ended_at IS NULL OR s.ended_at = 0 OR "
                              "(SELECT COUNT(*) FROM files f WHERE f.session_id = s.id) != 2"),
                  0)
            << "part of a recording";
        // Its identity is issued with it, or not at all.
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM recording_identities WHERE session_id NOT IN "
                              "(SELECT session_id FROM sessions)"),
                  0)
            << "an identity without its recording";
        const long long registered = raw.integer("SELECT COUNT(*) FROM sessions");
        // What the next start does for each recording on disk.
        const int onDisk = static_cast<int>(registered) + 2;
        for (int n = 0; n < onDisk; ++n) {
            const corvanta::RecordingRegistration r = state_test::crashRecording(db, n);
            if (store.isFileRegistered(r.video.string())) continue;
            EXPECT_FALSE(store.registerRecording(r, err).empty()) << n << ": " << err;
        }
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM files WHERE file_type = 'mp4'"), onDisk);
        EXPECT_EQ(raw.integer("SELECT COUNT(DISTINCT file_path) FROM files WHERE file_type = 'mp4'"), onDisk);
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sessions"), onDisk);
    }
    EXPECT_EQ(interrupted, 3) << "the writer was not caught inside a transaction";
}

// What the user deleted is remembered whole while the writer is killed: an
// identity it wrote down is deleted, with the file it lay in the Trash as,
// never issued and left undeleted (a copy of it would then count as the
// recording).
TEST(StateCrashTest, KilledDeletionIsRememberedWholeOrNotAtAll) {
    int interrupted = 0;
    for (auto extra : kFreshStoreKillDelays) {
        SCOPED_TRACE(extra.count());
        corvanta_test::TempDir dir;
        const auto db = dir / "upload_state.db";
        ASSERT_NO_FATAL_FAILURE(makeFreshStore(db));
        pid_t pid = spawnWriter(db, "delete", dir / "writer-logs");
        ASSERT_GT(pid, 0);
        // Past its open (whose own writes come first), deep in the deletions,
        // as its log says (a query now could meet the open's locks).
        EXPECT_TRUE(corvanta_test::waitFor([&] {
            size_t said = 0;
            std::error_code ec;
            for (const auto& file : std::filesystem::directory_iterator(dir / "writer-logs", ec)) {
                const std::string text = corvanta_test::readFile(file.path());
                for (size_t at = text.find("sqlite.recording_deleted"); at != std::string::npos;
                     at = text.find("sqlite.recording_deleted", at + 1))
                    ++said;
            }
            return said >= 50;
        }));
        if (killMidTransaction(pid, db, extra)) ++interrupted;
        RawDb raw(db);
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        EXPECT_GT(raw.integer("SELECT COUNT(*) FROM recording_identities"), 0);
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM recording_identities WHERE deleted_at = 0 OR "
                              "deleted_device != CAST(substr(session_id, 6) AS INTEGER) + 1 OR "
                              "deleted_inode != CAST(substr(session_id, 6) AS INTEGER) + 2"),
                  0)
            << "a deletion half remembered";
    }
    EXPECT_EQ(interrupted, 3) << "the writer was not caught inside a transaction";
}

}  // namespace
