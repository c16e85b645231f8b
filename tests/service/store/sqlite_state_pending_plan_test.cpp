// The upload queue's pick and pending count run through the queue's own
// indexes; their answers must be exactly those of the plain join they
// replace. Random tables of sessions and files (ties in age, videos uploaded
// twice, sidecars without a video, files of ended and running sessions,
// orphans, back-offs either side of now) are asked both ways: the store's
// queries on the store's file, the plain ones on a copy without the
// queue's indexes.
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <set>
#include <string>

#include "service/store/sqlite_state.h"
#include "state_test_support.h"

namespace {

using state_test::RawDb;
using state_test::StoreTest;

// The queries as they were before the queue had indexes of its own.
constexpr const char* kPlainNextPendingFile =
    "SELECT f.id FROM files f INNER JOIN sessions s ON f.session_id = s.id"
    " WHERE f.status = 'pending' AND s.ended_at IS NOT NULL"
    " AND f.next_attempt_at <= CAST(strftime('%s','now') AS INTEGER)"
    " AND f.file_type IN ('mp4', 'csv', 'json')"
    " AND (f.file_type = 'mp4' OR EXISTS (SELECT 1 FROM files mp4 WHERE mp4.session_id = f.session_id"
    " AND mp4.file_type = 'mp4' AND mp4.status = 'uploaded'))"
    " ORDER BY s.created_at ASC,"
    " CASE f.file_type WHEN 'mp4' THEN 1 WHEN 'csv' THEN 2 WHEN 'json' THEN 3 ELSE 4 END"
    " LIMIT 1";
constexpr const char* kPlainPendingFileCount =
    "SELECT COUNT(*) FROM files f INNER JOIN sessions s ON f.session_id = s.id"
    " WHERE f.status = 'pending' AND s.ended_at IS NOT NULL AND f.retry_count < 3"
    " AND f.file_type IN ('mp4', 'csv', 'json')"
    " AND (f.file_type = 'mp4' OR EXISTS (SELECT 1 FROM files mp4 WHERE mp4.session_id = f.session_id"
    " AND mp4.file_type = 'mp4' AND mp4.status = 'uploaded'))";
constexpr const char* kQueueIndexes[] = {"idx_files_pending_attempt", "idx_files_pending_retry",
                                         "idx_files_uploaded_mp4", "idx_sessions_id_created"};

class PendingPlanTest : public StoreTest {
protected:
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
            sql += "INSERT INTO sessions (id, session_id, owner_id, status, created_at, ended_at) VALUES ('" + id +
                   "', 'rec-" + id + "', 'o', '" + kSessionStatuses[pick(4)] + "', " +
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
    int picks = 0, counted = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        fill(random);
        const std::string copy = (dir_ / ("plain" + std::to_string(round) + ".db")).string();
        RawDb(dbPath()).exec("VACUUM INTO '" + copy + "'");
        RawDb plain(copy);
        for (const char* index : kQueueIndexes) plain.exec(std::string("DROP INDEX ") + index);

        const auto rows = plain.rows(kPlainNextPendingFile);
        const auto next = store_.getNextPendingFile();
        ASSERT_EQ(next.has_value(), !rows.empty());
        if (next) {
            EXPECT_EQ(next->id, rows[0][0]);
            ++picks;
        }
        const long long count = plain.integer(kPlainPendingFileCount);
        EXPECT_EQ(store_.getPendingFileCount(), count);
        counted += count > 0;
        std::filesystem::remove(copy);
    }
    // The random tables reach both answers often enough to mean something.
    EXPECT_GT(picks, 150);
    EXPECT_GT(counted, 150);
}

}  // namespace
