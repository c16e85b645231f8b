// The upload queue: the pick of the next file, the pending count and names,
// the maintenance operations, the history and the counters.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <vector>

#include "service/store/sqlite_state.h"
#include "service/store/sqlite_state_queries.h"
#include "state_test_support.h"

namespace {

using state_test::RawDb;
using state_test::StoreTest;

class QueueTest : public StoreTest {
protected:
    std::string next() {
        auto f = store_.getNextPendingFile();
        return f ? f->filename : std::string("<none>");
    }
    // Takes files in pick order, marking each uploaded, until none is left.
    std::vector<std::string> drain() {
        std::vector<std::string> order;
        for (int guard = 0; guard < 50; ++guard) {
            auto f = store_.getNextPendingFile();
            if (!f) break;
            order.push_back(f->filename);
            EXPECT_TRUE(store_.updateFileStatus(f->id, "uploaded", "k/" + f->filename, ""));
        }
        return order;
    }
    void setColumn(const std::string& fileId, const std::string& assignment) {
        RawDb(dbPath()).exec("UPDATE files SET " + assignment + " WHERE id = '" + fileId + "'");
    }
};

TEST_F(QueueTest, PickOrderIsOldestSessionThenVideoCsvJson) {
    auto newer = endedSession("rec-new", 2000);
    auto older = endedSession("rec-old", 1000);
    file(newer, "json", "n_meta.json");
    file(newer, "csv", "n_input.csv");
    file(newer, "mp4", "n.mp4");
    file(older, "csv", "o_input.csv");
    file(older, "txt", "o_notes.txt");
    file(older, "json", "o_meta.json");
    file(older, "mp4", "o.mp4");
    EXPECT_EQ(drain(), (std::vector<std::string>{"o.mp4", "o_input.csv", "o_meta.json", "n.mp4",
                                                 "n_input.csv", "n_meta.json"}));
    // A file type outside the three is never offered.
    EXPECT_EQ(store_.getFileCountByStatus("pending"), 1);
}

TEST_F(QueueTest, SidecarWaitsForItsSessionsVideo) {
    auto s = endedSession("rec-1", 1000);
    auto mp4 = file(s, "mp4", "a.mp4");
    file(s, "csv", "a_input.csv");
    struct Case {
        const char* videoStatus;
        const char* offered;
    } cases[] = {
        {"uploading", "<none>"}, {"failed", "<none>"}, {"paused", "<none>"},
        {"held", "<none>"},      {"uploaded", "a_input.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.videoStatus);
        ASSERT_TRUE(store_.updateFileStatus(mp4, c.videoStatus, "", ""));
        EXPECT_EQ(next(), c.offered);
    }
    // A sidecar without any video in its session is never offered.
    auto lone = endedSession("rec-2", 500);
    file(lone, "csv", "lone_input.csv");
    EXPECT_EQ(next(), "a_input.csv");
}

TEST_F(QueueTest, OnlyEndedSessionsContribute) {
    auto open = store_.createSession("rec-open", "o", "G", "", "", 0, "", "", "");
    RawDb(dbPath()).exec("UPDATE sessions SET created_at = 1 WHERE id = '" + open + "'");
    file(open, "mp4", "open.mp4");
    EXPECT_EQ(next(), "<none>");
    EXPECT_EQ(store_.getPendingFileCount(), 0);
    auto ended = endedSession("rec-ended", 5000);
    file(ended, "mp4", "ended.mp4");
    EXPECT_EQ(next(), "ended.mp4");
    ASSERT_TRUE(store_.endSession(open, 0));
    EXPECT_EQ(next(), "open.mp4");
}

TEST_F(QueueTest, DueTimeIsUnixSeconds) {
    auto s = endedSession("rec-1", 1000);
    auto mp4 = file(s, "mp4", "a.mp4");
    const long long now = static_cast<long long>(std::time(nullptr));
    struct Case {
        const char* name;
        long long nextAttemptAt;
        const char* offered;
    } cases[] = {
        {"never scheduled", 0, "a.mp4"},
        {"a second ago", now - 1, "a.mp4"},
        {"well in the future", now + 30, "<none>"},
        {"milliseconds are far in the future", now * 1000, "<none>"},
        {"an hour ago", now - 3600, "a.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store_.setNextAttemptAt(mp4, c.nextAttemptAt));
        EXPECT_EQ(next(), c.offered);
        // Waiting for a back-off still counts as pending.
        EXPECT_EQ(store_.getPendingFileCount(), 1);
    }
}

TEST_F(QueueTest, ScheduledFileYieldsToTheNextDueOne) {
    auto older = endedSession("rec-old", 1000);
    auto newer = endedSession("rec-new", 2000);
    auto o = file(older, "mp4", "o.mp4");
    file(newer, "mp4", "n.mp4");
    ASSERT_TRUE(store_.setNextAttemptAt(o, static_cast<long long>(std::time(nullptr)) + 60));
    EXPECT_EQ(next(), "n.mp4");
}

TEST_F(QueueTest, AttemptLimitAppliesToCountAndNamesOnly) {
    auto s = endedSession("rec-1", 1000);
    auto mp4 = file(s, "mp4", "a.mp4");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_.incrementRetryCount(mp4));
    EXPECT_EQ(next(), "a.mp4");
    EXPECT_EQ(store_.getPendingFileCount(), 0);
    EXPECT_TRUE(store_.getPendingFileNames(20).empty());
    ASSERT_TRUE(store_.decrementRetryCount(mp4));
    EXPECT_EQ(store_.getPendingFileCount(), 1);
}

TEST_F(QueueTest, PendingNamesFollowThePickOrderAndLimit) {
    auto newer = endedSession("rec-new", 2000);
    auto older = endedSession("rec-old", 1000);
    file(newer, "mp4", "n.mp4");
    auto oMp4 = file(older, "mp4", "o.mp4");
    file(older, "csv", "o_input.csv");
    auto unnamed = file(newer, "mp4", "unnamed.mp4");
    setColumn(unnamed, "filename = ''");
    store_.updateFileStatus(oMp4, "uploaded", "k", "");

    EXPECT_EQ(store_.getPendingFileCount(), 3);
    EXPECT_EQ(store_.getPendingFileNames(20), (std::vector<std::string>{"o_input.csv", "n.mp4"}));
    EXPECT_EQ(store_.getPendingFileNames(0), (std::vector<std::string>{"o_input.csv"}));
    EXPECT_EQ(store_.getPendingFileNames(-4), (std::vector<std::string>{"o_input.csv"}));
}

TEST_F(QueueTest, PauseResumeReleaseByScope) {
    auto a = endedSession("rec-a", 1000);
    auto b = endedSession("rec-b", 2000);
    auto aMp4 = file(a, "mp4", "a.mp4");
    auto aCsv = file(a, "csv", "a_input.csv");
    auto bMp4 = file(b, "mp4", "b.mp4");
    auto bHeld = store_.addFile(b, "csv", dir_ / "b_input.csv", false, "held");
    store_.updateFileStatus(aCsv, "uploading", "", "");

    EXPECT_EQ(store_.pauseSessionUploads(a), 1);
    EXPECT_TRUE(log_->has("sqlite.pause_session", {{"scope", a}, {"files_paused", "1"}}));
    EXPECT_EQ(store_.getFile(aMp4)->status, "paused");
    EXPECT_EQ(store_.getFile(aCsv)->status, "uploading");  // a transfer is the uploader's to stop
    EXPECT_EQ(store_.getFile(bMp4)->status, "pending");

    EXPECT_EQ(store_.resumeSessionUploads(a), 1);
    for (const char* all : {"", "*"}) {
        SCOPED_TRACE(std::string("scope '") + all + "'");
        EXPECT_EQ(store_.pauseSessionUploads(all), 2);
        EXPECT_TRUE(log_->has("sqlite.pause_session", {{"scope", "all"}, {"files_paused", "2"}}));
        EXPECT_EQ(store_.resumeSessionUploads(all), 2);
        EXPECT_TRUE(log_->has("sqlite.resume_session", {{"scope", "all"}, {"files_resumed", "2"}}));
    }
    EXPECT_EQ(store_.pauseSessionUploads("*"), 2);
    EXPECT_EQ(store_.getFileCountByStatus("paused"), 2);

    EXPECT_EQ(store_.releaseHeldFiles(a), 0);
    EXPECT_TRUE(log_->has("sqlite.release_held", {{"scope", a}, {"files_released", "0"}}));
    EXPECT_EQ(store_.releaseHeldFiles("*"), 1);
    EXPECT_EQ(store_.getFile(bHeld)->status, "pending");
    EXPECT_EQ(store_.resumeSessionUploads(b), 1);
    EXPECT_TRUE(log_->has("sqlite.resume_session", {{"scope", b}, {"files_resumed", "1"}}));
    EXPECT_EQ(store_.getFile(aMp4)->status, "paused");
}

TEST_F(QueueTest, ResetsReturnFilesToPending) {
    auto s = endedSession("rec-1", 1000);
    auto up1 = file(s, "mp4", "a.mp4");
    auto up2 = file(s, "csv", "a_input.csv");
    auto failed = file(s, "json", "a_meta.json");
    store_.resetStuckUploads();
    EXPECT_FALSE(log_->has("sqlite.reset_stuck"));

    store_.updateFileStatus(up1, "uploading", "", "");
    store_.updateFileStatus(up2, "uploading", "", "");
    setColumn(up1, "retry_count = 2, next_attempt_at = 77, error_message = 'kept'");
    store_.resetStuckUploads();
    EXPECT_TRUE(log_->has("sqlite.reset_stuck", {{"files_reset", "2"}}));
    auto f = store_.getFile(up1);
    EXPECT_EQ(f->status, "pending");
    EXPECT_EQ(f->retry_count, 2);
    EXPECT_EQ(f->error_message, "kept");
    EXPECT_EQ(RawDb(dbPath()).integer("SELECT next_attempt_at FROM files WHERE id = '" + up1 + "'"), 77);

    store_.updateFileStatus(failed, "failed", "", "boom");
    store_.updateFileStatus(up2, "failed", "", "bang");
    setColumn(failed, "retry_count = 5");
    EXPECT_EQ(store_.resetFailedUploads(), 2);
    EXPECT_TRUE(log_->has("sqlite.reset_failed", {{"files_reset", "2"}}));
    f = store_.getFile(failed);
    EXPECT_EQ(f->status, "pending");
    EXPECT_EQ(f->retry_count, 0);
    EXPECT_EQ(f->error_message, "boom");
    EXPECT_EQ(store_.resetFailedUploads(), 0);
}

// A bulk update that fails reports 0, not the change count of the statement
// before it: SQLite keeps that count when a statement fails before it runs.
TEST(QueueFailureTest, FailedBulkUpdateReportsNothingChanged) {
    struct Case {
        const char* name;
        const char* sabotage;
    } cases[] = {
        {"statement cannot be prepared", "ALTER TABLE files RENAME TO files_gone"},
        {"statement aborts while running",
         "CREATE TRIGGER refuse BEFORE UPDATE OF status ON files "
         "WHEN NEW.status IN ('pending', 'paused') BEGIN SELECT RAISE(ABORT, 'refused'); END"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvanta_test::TempDir dir;
        state_test::LogCapture log(dir / "logs");
        corvanta::SQLiteState store;
        std::string err;
        ASSERT_TRUE(store.initialize(dir / "s.db", err)) << err;
        auto s = store.createSession("rec-1", "o", "G", "", "", 0, "", "", "");
        ASSERT_TRUE(store.endSession(s, 0));
        auto failed = store.addFile(s, "mp4", dir / "a.mp4", true, "pending");
        auto uploading = store.addFile(s, "mp4", dir / "b.mp4", true, "pending");
        store.addFile(s, "mp4", dir / "c.mp4", true, "held");
        store.addFile(s, "mp4", dir / "d.mp4", true, "pending");
        store.updateFileStatus(failed, "failed", "", "x");
        store.updateFileStatus(uploading, "uploading", "", "");
        for (int i = 0; i < 3; ++i) {
            auto js = store.createSession("job-" + std::to_string(i), "o", "G", "", "", 0, "", "", "");
            ASSERT_FALSE(store.enqueueTranscriptionJob(js, "mic", "t", "model").empty());
        }
        RawDb(dir / "s.db").exec(c.sabotage);

        // Each call follows a statement of the store that changed three rows.
        auto threeChanges = [&] {
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.claimNextPendingTranscriptionJob());
            ASSERT_EQ(store.resetStuckTranscriptionJobs(100), std::make_pair(3, 0));
        };
        threeChanges();
        EXPECT_EQ(store.resetFailedUploads(), 0);
        threeChanges();
        EXPECT_EQ(store.releaseHeldFiles("*"), 0);
        threeChanges();
        EXPECT_EQ(store.pauseSessionUploads("*"), 0);
        threeChanges();
        store.resetStuckUploads();
        EXPECT_FALSE(log.has("sqlite.reset_stuck"));
        EXPECT_FALSE(log.has("sqlite.reset_failed"));
    }
}

TEST_F(QueueTest, HistoryListsFilesAndFailedSessionsNewestFirst) {
    RawDb raw(dbPath());
    auto s1 = endedSession("rec-1", 1000);
    auto s2 = endedSession("rec-2", 2000);
    raw.exec("UPDATE sessions SET ended_at = 1500, lobby_id = 'L', lobby_code = 'C' WHERE id = '" + s1 + "'");
    raw.exec("UPDATE sessions SET ended_at = 2500 WHERE id = '" + s2 + "'");
    auto up = file(s1, "mp4", "up.mp4");
    auto failedNoReason = file(s1, "csv", "f_input.csv");
    auto held = store_.addFile(s2, "mp4", dir_ / "held.mp4", true, "held");
    auto paused = file(s2, "csv", "p_input.csv");
    auto completed = file(s2, "json", "c.json");
    store_.updateFileStatus(up, "uploaded", "k", "");
    raw.exec("UPDATE files SET uploaded_at = 9000 WHERE id = '" + up + "'");
    raw.exec("UPDATE files SET status = 'failed', error_message = '' WHERE id = '" + failedNoReason + "'");
    store_.updateFileStatus(paused, "paused", "", "");
    raw.exec("UPDATE files SET status = 'archived' WHERE id = '" + completed + "'");

    auto failedEmpty = endedSession("rec-3", 3000);
    raw.exec("UPDATE sessions SET ended_at = 0 WHERE id = '" + failedEmpty + "'");
    store_.updateSessionStatus(failedEmpty, "failed", "");
    auto failedWithFiles = endedSession("rec-4", 100);
    raw.exec("UPDATE sessions SET ended_at = 200 WHERE id = '" + failedWithFiles + "'");
    store_.updateSessionStatus(failedWithFiles, "failed", "gave up");
    auto fw = file(failedWithFiles, "mp4", "fw.mp4");

    auto history = store_.getUploadHistory(500);
    std::vector<std::string> ids;
    for (const auto& e : history) ids.push_back(e.id);
    // Sort keys: up 9000 (upload time), s3 3000 (created), held/paused 2500 (end), failed csv 1500, fw 200.
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids[0], up);
    EXPECT_EQ(ids[1], failedEmpty);
    EXPECT_EQ(std::set<std::string>(ids.begin() + 2, ids.begin() + 4), (std::set<std::string>{held, paused}));
    EXPECT_EQ(ids[4], failedNoReason);
    EXPECT_EQ(ids[5], fw);

    const auto& u = history[0];
    EXPECT_EQ(u.session_id, s1);
    EXPECT_EQ(u.recording_session_id, "rec-1");
    EXPECT_EQ(u.game_name, "Game");
    EXPECT_EQ(u.status, "uploaded");
    EXPECT_EQ(u.filename, "up.mp4");
    EXPECT_EQ(u.uploaded_at, 9000);
    EXPECT_EQ(u.ended_at, 1500);
    EXPECT_EQ(u.created_at, 1000);
    EXPECT_EQ(u.lobby_id, "L");
    EXPECT_EQ(u.lobby_code, "C");
    EXPECT_EQ(u.error_message, "");

    const auto& fs = history[1];
    EXPECT_EQ(fs.session_id, failedEmpty);
    EXPECT_EQ(fs.status, "failed");
    EXPECT_EQ(fs.filename, "Recording session");
    EXPECT_EQ(fs.file_path, "");
    EXPECT_EQ(fs.uploaded_at, 0);
    EXPECT_EQ(fs.error_message, "legacy_session_failed_missing_reason");
    EXPECT_EQ(fs.lobby_id, "");

    EXPECT_EQ(history[4].error_message, "legacy_upload_failed_missing_reason");
    EXPECT_EQ(history[5].status, "pending");  // a failed session with files shows through its files

    EXPECT_EQ(store_.getUploadHistory(0).size(), 1u);
    EXPECT_EQ(store_.getUploadHistory(-1).size(), 1u);
    EXPECT_EQ(store_.getUploadHistory(2).size(), 2u);
}

TEST_F(QueueTest, CountersBySessionAndFileStatus) {
    corvanta_test::writeFile(dir_ / "a.mp4", std::string(1000, 'a'));
    corvanta_test::writeFile(dir_ / "b.mp4", std::string(250, 'b'));
    corvanta_test::writeFile(dir_ / "c.mp4", std::string(7, 'c'));
    auto s1 = endedSession("rec-1", 1000);
    auto s2 = endedSession("rec-2", 2000);
    store_.createSession("rec-3", "o", "G", "", "", 0, "", "", "");
    auto a = file(s1, "mp4", "a.mp4");
    auto b = file(s2, "mp4", "b.mp4");
    auto c = file(s2, "mp4", "c.mp4");
    store_.updateFileStatus(a, "uploaded", "k", "");
    store_.updateFileStatus(b, "uploaded", "k", "");
    store_.updateFileStatus(c, "failed", "", "x");
    store_.updateSessionStatus(s1, "completed", "");

    EXPECT_EQ(store_.getSessionCountByStatus("uploading"), 1);
    EXPECT_EQ(store_.getSessionCountByStatus("completed"), 1);
    EXPECT_EQ(store_.getSessionCountByStatus("recording"), 1);
    EXPECT_EQ(store_.getSessionCountByStatus("failed"), 0);
    EXPECT_EQ(store_.getFileCountByStatus("uploaded"), 2);
    EXPECT_EQ(store_.getFileCountByStatus("failed"), 1);
    EXPECT_EQ(store_.getTotalUploadedBytes(), 1250);
}

// The pending-file names ask, for every pending sidecar, whether its
// session's video is uploaded; that lookup must go straight to the session's
// uploaded video, not through every file of a status. The pick and the count
// read the upload queue alone: the pick walks it in upload order (and stops
// at the first due file), the count reads a range of retry counts.
TEST_F(QueueTest, PendingQueriesReadTheirIndexes) {
    auto s = endedSession("rec-1", 1000);
    file(s, "mp4", "a.mp4");
    file(s, "csv", "a_input.csv");
    RawDb raw(dbPath());
    const struct {
        const char* sql;
        std::vector<const char*> expected;
        const char* absent;
    } cases[] = {
        {corvanta::sqlite_state_detail::kNextPendingFile,
         {"SEARCH f USING INTEGER PRIMARY KEY (rowid=?)", "SCAN q USING COVERING INDEX idx_upload_queue_order"},
         "TEMP B-TREE"},
        {corvanta::sqlite_state_detail::kPendingFileCount,
         {"SEARCH q USING COVERING INDEX idx_upload_queue_retry (retry_count<?)"},
         "SCAN"},
        {corvanta::sqlite_state_detail::kPendingFileNames,
         {"SCAN q USING INDEX idx_upload_queue_order", "SEARCH f USING INTEGER PRIMARY KEY (rowid=?)"},
         "TEMP B-TREE"},
        {corvanta::sqlite_state_detail::kFilesNamed,
         {"SEARCH files USING INDEX idx_files_filename (filename=?)"},
         "SCAN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        std::string plan = state_test::joinRows(raw.rows(std::string("EXPLAIN QUERY PLAN ") + c.sql));
        for (const char* step : c.expected) EXPECT_NE(plan.find(step), std::string::npos) << plan;
        EXPECT_EQ(plan.find(c.absent), std::string::npos) << plan;
    }
}

}  // namespace
