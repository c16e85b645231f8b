// The upload queue's pick and pending count run through the queue's own
// indexes; their answers must be exactly those of the plain join they
// replace. Random tables of sessions and files (ties in age, videos uploaded
// twice, sidecars without a video, files of ended and running sessions,
// orphans, back-offs either side of now) are asked both ways: the store's
// queries on the store's file, the plain ones on a copy without the
// queue's indexes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <ctime>
#include <random>
#include <set>
#include <string>

#include "service/store/sqlite_state.h"
#include "state_test_support.h"

namespace {

using state_test::joinRows;
using state_test::RawDb;
using state_test::StoreTest;

// The queries as they were before the queue had indexes of its own.
const std::string kPlainPickOrder =
    "SELECT f.id FROM files f INNER JOIN sessions s ON f.session_id = s.id"
    " WHERE f.status = 'pending' AND s.ended_at IS NOT NULL"
    " AND f.next_attempt_at <= CAST(strftime('%s','now') AS INTEGER)"
    " AND f.file_type IN ('mp4', 'csv', 'json')"
    " AND (f.file_type = 'mp4' OR EXISTS (SELECT 1 FROM files mp4 WHERE mp4.session_id = f.session_id"
    " AND mp4.file_type = 'mp4' AND mp4.status = 'uploaded'))"
    " ORDER BY s.created_at ASC,"
    " CASE f.file_type WHEN 'mp4' THEN 1 WHEN 'csv' THEN 2 WHEN 'json' THEN 3 ELSE 4 END";
const std::string kPlainNextPendingFile = kPlainPickOrder + " LIMIT 1";
// The pick among one user's recordings ('o').
const std::string kPlainNextPendingFileOfO =
    "SELECT f.id FROM files f INNER JOIN sessions s ON f.session_id = s.id"
    " WHERE f.status = 'pending' AND s.ended_at IS NOT NULL AND s.owner_id = 'o'"
    " AND f.next_attempt_at <= CAST(strftime('%s','now') AS INTEGER)"
    " AND f.file_type IN ('mp4', 'csv', 'json')"
    " AND (f.file_type = 'mp4' OR EXISTS (SELECT 1 FROM files mp4 WHERE mp4.session_id = f.session_id"
    " AND mp4.file_type = 'mp4' AND mp4.status = 'uploaded'))"
    " ORDER BY s.created_at ASC,"
    " CASE f.file_type WHEN 'mp4' THEN 1 WHEN 'csv' THEN 2 WHEN 'json' THEN 3 ELSE 4 END, f.rowid LIMIT 1";
constexpr const char* kPlainPendingFileCount =
    "SELECT COUNT(*) FROM files f INNER JOIN sessions s ON f.session_id = s.id"
    " WHERE f.status = 'pending' AND s.ended_at IS NOT NULL AND f.retry_count < 3"
    " AND f.file_type IN ('mp4', 'csv', 'json')"
    " AND (f.file_type = 'mp4' OR EXISTS (SELECT 1 FROM files mp4 WHERE mp4.session_id = f.session_id"
    " AND mp4.file_type = 'mp4' AND mp4.status = 'uploaded'))";

class PendingPlanTest : public StoreTest {
protected:
    // Each query here opens and closes SQLite's temporary b-trees, whose
    // page cache (about 85 KiB) glibc takes from the system and gives back
    // every time. In a virtual machine each give-back flushes the TLB of
    // every CPU: on a busy host these tests spent minutes in it, past their
    // time limit. Memory kept at the heap's top is no part of what they test.
    static void SetUpTestSuite() { mallopt(M_TRIM_THRESHOLD, 64 << 20); }

    // One random table; returns how many files it holds.
    int fill(std::mt19937& random) {
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        const long long now = static_cast<long long>(std::time(nullptr));
        static const char* kTypes[] = {"mp4", "csv", "json", "txt"};
        static const char* kStatuses[] = {"pending", "pending", "uploaded", "failed", "held", "paused", "uploading"};
        static const char* kSessionStatuses[] = {"recording", "uploading", "completed", "failed"};
        const long long attempts[] = {0, now - 100, now + 3600};
        RawDb raw(dbPath());
        raw.exec("BEGIN; DELETE FROM files; DELETE FROM sessions;");
        std::string sql;
        const int sessions = 1 + pick(40);
        for (int i = 0; i < sessions; ++i) {
            const std::string id = "s" + std::to_string(i) + "x" + std::to_string(pick(1000));
            // Every third session is another user's.
            sql += "INSERT INTO sessions (id, session_id, owner_id, status, created_at, ended_at) VALUES ('" + id +
                   "', 'rec-" + id + "', '" + (i % 3 == 2 ? "p" : "o") + "', '" + kSessionStatuses[pick(4)] + "', " +
                   std::to_string(1000 + 10 * pick(8)) + ", " + (pick(7) == 0 ? "NULL" : "5000") + ");";
        }
        int files = 0;
        for (int i = 0; i < sessions + 3; ++i) {
            // The last three belong to no session.
            const std::string session = i < sessions ? "s" + std::to_string(i) : "gone" + std::to_string(i);
            const int count = pick(6);
            for (int k = 0; k < count; ++k, ++files) {
                const char* type = kTypes[pick(4)];
                sql += "INSERT INTO files (id, session_id, file_type, file_path, filename, is_required, status, "
                       "retry_count, next_attempt_at) SELECT 'f" + std::to_string(files) + "', " +
                       (i < sessions ? "(SELECT id FROM sessions WHERE id LIKE '" + session + "x%')"
                                     : "'" + session + "'") +
                       ", '" + type + "', '/r/" + std::to_string(files) + "', 'n" + std::to_string(files) + "', " +
                       (std::string(type) == "mp4" ? "1" : "0") + ", '" + kStatuses[pick(7)] + "', " +
                       std::to_string(pick(5)) + ", " + std::to_string(attempts[pick(3)]) + ";";
            }
        }
        raw.exec(sql + "COMMIT;");
        return files;
    }
};

TEST_F(PendingPlanTest, AnswersAreThoseOfThePlainJoin) {
    std::mt19937 random(20240613);
    int picks = 0, counted = 0, ownPicks = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        fill(random);
        const std::string copy = (dir_ / ("plain" + std::to_string(round) + ".db")).string();
        RawDb(dbPath()).exec("VACUUM INTO '" + copy + "'");
        RawDb plain(copy);

        const auto rows = plain.rows(kPlainNextPendingFile);
        const auto next = store_.getNextPendingFile();
        ASSERT_EQ(next.has_value(), !rows.empty());
        if (next) {
            EXPECT_EQ(next->id, rows[0][0]);
            ++picks;
        }
        const auto ownRows = plain.rows(kPlainNextPendingFileOfO);
        const auto own = store_.getNextPendingFileOf("o");
        ASSERT_EQ(own.has_value(), !ownRows.empty());
        if (own) {
            EXPECT_EQ(own->id, ownRows[0][0]);
            ownPicks += next && own->id != next->id;
        }
        const long long count = plain.integer(kPlainPendingFileCount);
        EXPECT_EQ(store_.getPendingFileCount(), count);
        counted += count > 0;
        std::filesystem::remove(copy);
    }
    // The random tables reach both answers often enough to mean something.
    EXPECT_GT(picks, 150);
    EXPECT_GT(counted, 150);
    // And the pick of one user's often passes another's file over.
    EXPECT_GT(ownPicks, 20);
}

// The pick as the store gave it before the queue: the plain join with ties
// in age and type broken by the lowest rowid.
const std::string kPlainNextPendingFileByRowid = kPlainPickOrder + ", f.rowid LIMIT 1";
// The pending names as the plain join, in the same order.
constexpr const char* kPlainPendingFileNames =
    "SELECT f.filename FROM files f INNER JOIN sessions s ON f.session_id = s.id"
    " WHERE f.status = 'pending' AND s.ended_at IS NOT NULL AND f.retry_count < 3"
    " AND f.file_type IN ('mp4', 'csv', 'json')"
    " AND (f.file_type = 'mp4' OR EXISTS (SELECT 1 FROM files mp4 WHERE mp4.session_id = f.session_id"
    " AND mp4.file_type = 'mp4' AND mp4.status = 'uploaded'))"
    " ORDER BY s.created_at ASC,"
    " CASE f.file_type WHEN 'mp4' THEN 1 WHEN 'csv' THEN 2 WHEN 'json' THEN 3 ELSE 4 END, f.rowid";

// Every kind of write the store makes, and a few only other tools make,
// between reads: the queue kept by the triggers must answer like the join
// after each one, and match it row for row.
TEST_F(PendingPlanTest, AnswersStayThoseOfThePlainJoinAcrossWrites) {
    std::mt19937 random(20261213);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const long long now = static_cast<long long>(std::time(nullptr));
    static const char* kStatuses[] = {"pending", "uploaded", "failed", "uploading", "paused", "held"};
    static const char* kTypes[] = {"mp4", "csv", "json", "txt"};
    RawDb raw(dbPath());
    auto anyOf = [&](const std::string& sql) {
        auto rows = raw.rows(sql);
        return rows.empty() ? std::string("none") : rows[static_cast<size_t>(pick(static_cast<int>(rows.size())))][0];
    };
    int picks = 0, changedQueues = 0;
    for (int round = 0; round < 60; ++round) {
        fill(random);
        for (int step = 0; step < 40; ++step) {
            SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
            const std::string file = anyOf("SELECT id FROM files");
            const std::string session = anyOf("SELECT id FROM sessions");
            const std::string scope = pick(3) == 0 ? "*" : session;
            const std::string before = joinRows(raw.rows("SELECT * FROM upload_queue ORDER BY file_rowid"));
            const int op = pick(16);
            switch (op) {
                case 0:
                case 1:
                    store_.updateFileStatus(file, kStatuses[pick(6)], "", "");
                    break;
                case 2:
                    store_.incrementRetryCount(file);
                    break;
                case 3:
                    store_.decrementRetryCount(file);
                    break;
                case 4:
                    store_.setNextAttemptAt(file, pick(2) == 0 ? now - 5 : now + 3600);
                    break;
                case 5: {
                    auto id = store_.createSession("rec-new-" + std::to_string(round) + "-" + std::to_string(step),
                                                   "o", "G", "", "", 0, "", "", "");
                    for (int k = pick(4); k > 0; --k) {
                        store_.addFile(id, kTypes[pick(4)], dir_ / ("n" + std::to_string(k)), true,
                                       pick(3) == 0 ? "held" : "pending");
                    }
                    if (pick(2) == 0) store_.endSession(id, 0);
                    break;
                }
                case 6:
                    store_.endSession(session, 0);
                    break;
                case 7:
                    store_.deleteSession(session);
                    break;
                case 8:
                    if (pick(2) == 0) {
                        store_.pauseSessionUploads(scope);
                    } else {
                        store_.resumeSessionUploads(scope);
                    }
                    break;
                case 9:
                    store_.releaseHeldFiles(scope);
                    break;
                case 10:
                    if (pick(2) == 0) {
                        store_.resetFailedUploads();
                    } else {
                        store_.resetStuckUploads();
                    }
                    break;
                case 11:
                    store_.failPendingSidecarsForSession(session, "video_failed");
                    break;
                // Writes other tools make: an age tie, a session ended or
                // reopened, a file moved or deleted (often an uploaded
                // video), a session deleted without the foreign key (its
                // files stay as orphans).
                case 12:
                    raw.exec("UPDATE sessions SET created_at = " + std::to_string(1000 + 10 * pick(8)) +
                             (pick(3) == 0 ? ", ended_at = NULL" : ", ended_at = 6000") + " WHERE id = '" +
                             session + "'");
                    break;
                case 13:
                    if (pick(2) == 0) {
                        raw.exec("UPDATE files SET session_id = '" + session + "' WHERE id = '" + file + "'");
                    } else {
                        const std::string victim =
                            pick(2) == 0 ? anyOf("SELECT id FROM files WHERE file_type = 'mp4' AND status = 'uploaded'")
                                         : file;
                        raw.exec("DELETE FROM files WHERE id = '" + victim + "'");
                    }
                    break;
                // The session of orphaned files comes (back), ended.
                case 14:
                    raw.exec("INSERT OR IGNORE INTO sessions (id, session_id, owner_id, created_at, ended_at) "
                             "SELECT session_id, 'rec-' || session_id, 'o', 1000, 6000 FROM files WHERE session_id = '" +
                             anyOf("SELECT session_id FROM files WHERE session_id NOT IN (SELECT id FROM sessions)") +
                             "' LIMIT 1");
                    break;
                default:
                    raw.exec("DELETE FROM sessions WHERE id = '" + session + "'");
                    break;
            }
            SCOPED_TRACE("operation " + std::to_string(op));
            ASSERT_EQ(state_test::uploadQueueDifference(raw), "");
            changedQueues += joinRows(raw.rows("SELECT * FROM upload_queue ORDER BY file_rowid")) != before;

            const auto rows = raw.rows(kPlainNextPendingFileByRowid);
            const auto next = store_.getNextPendingFile();
            ASSERT_EQ(next.has_value(), !rows.empty());
            if (next) {
                ASSERT_EQ(next->id, rows[0][0]);
                ++picks;
            }
            ASSERT_EQ(store_.getPendingFileCount(), raw.integer(kPlainPendingFileCount));
            std::vector<std::string> names;
            for (const auto& row : raw.rows(kPlainPendingFileNames)) {
                if (!row[0].empty()) names.push_back(row[0]);
            }
            ASSERT_EQ(store_.getPendingFileNames(100000), names);
        }
    }
    // The writes changed the queue and left files to pick often enough to mean something.
    EXPECT_GT(changedQueues, 200);
    EXPECT_GT(picks, 600);
}

// The queue is made from the base tables at every open: rows written while
// its triggers were missing are right again once the store opens the file.
TEST_F(PendingPlanTest, OpenRebuildsTheQueueFromTheTables) {
    std::mt19937 random(7);
    fill(random);
    {
        RawDb raw(dbPath());
        raw.exec("DROP TRIGGER upload_queue_file_update; DROP TRIGGER upload_queue_video_update;"
                 "UPDATE files SET status = CASE status WHEN 'pending' THEN 'uploaded' ELSE 'pending' END;"
                 "UPDATE files SET retry_count = 0, next_attempt_at = 0;");
        ASSERT_NE(state_test::uploadQueueDifference(raw), "");
    }
    store_.shutdown();
    std::string err;
    ASSERT_TRUE(store_.initialize(dbPath(), err)) << err;
    RawDb raw(dbPath());
    EXPECT_EQ(state_test::uploadQueueDifference(raw), "");
    // And it follows writes again.
    raw.exec("UPDATE files SET status = 'uploaded' WHERE file_type = 'mp4'");
    EXPECT_EQ(state_test::uploadQueueDifference(raw), "");
    EXPECT_EQ(store_.getPendingFileCount(), raw.integer(kPlainPendingFileCount));
    const auto rows = raw.rows(kPlainNextPendingFileByRowid);
    const auto next = store_.getNextPendingFile();
    ASSERT_EQ(next.has_value(), !rows.empty());
    if (next) {
        EXPECT_EQ(next->id, rows[0][0]);
    }
}

}  // namespace
