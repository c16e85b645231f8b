// The transcription-job queue: enqueue, claim order, progress, completion and
// the two recovery sweeps.
#include <gtest/gtest.h>

#include <algorithm>

#include "service/store/sqlite_state.h"
#include "state_test_support.h"

namespace {

using corvanta::SQLiteState;
using state_test::RawDb;
using state_test::StoreTest;

class TranscriptionTest : public StoreTest {
protected:
    std::string session(const std::string& name) {
        auto id = store_.createSession(name, "o", "G", "", "", 0, "", "", "");
        EXPECT_FALSE(id.empty());
        return id;
    }
    std::string job(const std::string& sessionId, long long enqueuedAt = 0) {
        auto id = store_.enqueueTranscriptionJob(sessionId, "/rec/" + sessionId + "/mic.aac",
                                                 "/rec/" + sessionId + "/t.json", "base.en");
        EXPECT_EQ(id.size(), 12u);
        if (enqueuedAt != 0) sql("UPDATE transcription_jobs SET enqueued_at_ms = " + std::to_string(enqueuedAt) +
                                 " WHERE id = '" + id + "'");
        return id;
    }
    void sql(const std::string& text) { RawDb(dbPath()).exec(text); }
    SQLiteState::TranscriptionJob get(const std::string& id) {
        auto j = store_.getTranscriptionJob(id);
        EXPECT_TRUE(j);
        return j.value_or(SQLiteState::TranscriptionJob{});
    }
};

TEST_F(TranscriptionTest, EnqueueRejectsEmptyTextsAndUnknownSessions) {
    auto s = session("rec-1");
    EXPECT_EQ(store_.enqueueTranscriptionJob("", "m", "t", "x"), "");
    EXPECT_EQ(store_.enqueueTranscriptionJob(s, "", "t", "x"), "");
    EXPECT_EQ(store_.enqueueTranscriptionJob(s, "m", "", "x"), "");
    EXPECT_EQ(store_.enqueueTranscriptionJob(s, "m", "t", ""), "");
    EXPECT_FALSE(log_->has("sqlite.step_failed"));

    EXPECT_EQ(store_.enqueueTranscriptionJob("no-such-session", "m", "t", "x"), "");
    EXPECT_TRUE(log_->has("sqlite.step_failed", {{"func", "enqueueTranscriptionJob"}}));
    EXPECT_TRUE(store_.getRecentTranscriptionJobs(10).empty());
}

TEST_F(TranscriptionTest, ReEnqueueKeepsTheIdAndResetsTheJob) {
    auto s = session("rec-1");
    auto before = SQLiteState::getCurrentTimestamp();
    auto id = job(s);
    auto j = get(id);
    EXPECT_EQ(j.session_id, s);
    EXPECT_EQ(j.status, "pending");
    EXPECT_EQ(j.attempts, 0);
    EXPECT_GE(j.enqueued_at_ms, before);
    EXPECT_EQ(j.model_id, "base.en");

    ASSERT_TRUE(store_.claimNextPendingTranscriptionJob());
    ASSERT_TRUE(store_.updateTranscriptionJobProgress(id, 40));
    sql("UPDATE transcription_jobs SET status = 'failed', finished_at_ms = 99, error_message = 'boom', "
        "error_code = 'STALE_REAPED' WHERE id = '" + id + "'");
    auto progressAt = get(id).progress_updated_at_ms;

    EXPECT_EQ(store_.enqueueTranscriptionJob(s, "/other/mic.aac", "/other/t.json", "large"), id);
    j = get(id);
    EXPECT_EQ(j.mic_path, "/other/mic.aac");
    EXPECT_EQ(j.transcript_path, "/other/t.json");
    EXPECT_EQ(j.model_id, "large");
    EXPECT_EQ(j.status, "pending");
    EXPECT_EQ(j.attempts, 0);
    EXPECT_EQ(j.started_at_ms, 0);
    EXPECT_EQ(j.finished_at_ms, 0);
    EXPECT_EQ(j.progress_percent, 0);
    EXPECT_EQ(j.error_message, "");
    EXPECT_EQ(j.error_code, "STALE_REAPED");
    EXPECT_EQ(j.progress_updated_at_ms, progressAt);
    EXPECT_EQ(store_.getRecentTranscriptionJobs(10).size(), 1u);
}

TEST_F(TranscriptionTest, ClaimTakesTheOldestPendingJob) {
    auto late = job(session("rec-late"), 2000);
    auto early = job(session("rec-early"), 1000);
    auto before = SQLiteState::getCurrentTimestamp();
    auto first = store_.claimNextPendingTranscriptionJob();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, early);
    EXPECT_EQ(first->status, "in_progress");
    EXPECT_EQ(first->attempts, 1);
    EXPECT_GE(first->started_at_ms, before);
    EXPECT_EQ(first->started_at_ms, first->progress_updated_at_ms);
    // The returned job is what the database now holds.
    auto stored = get(early);
    EXPECT_EQ(stored.status, "in_progress");
    EXPECT_EQ(stored.attempts, 1);
    EXPECT_EQ(stored.started_at_ms, first->started_at_ms);
    EXPECT_EQ(stored.progress_updated_at_ms, first->started_at_ms);

    auto second = store_.claimNextPendingTranscriptionJob();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, late);
    EXPECT_FALSE(store_.claimNextPendingTranscriptionJob());
    // The claim leaves no transaction open behind it.
    EXPECT_TRUE(store_.setSetting("after", "claim"));
}

TEST_F(TranscriptionTest, ClaimFailsWhenAnotherConnectionHoldsTheWriteLock) {
    auto id = job(session("rec-1"));
    {
        RawDb other(dbPath());
        other.exec("BEGIN IMMEDIATE");
        EXPECT_FALSE(store_.claimNextPendingTranscriptionJob());
        other.exec("ROLLBACK");
    }
    EXPECT_EQ(get(id).status, "pending");
    auto claimed = store_.claimNextPendingTranscriptionJob();
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->id, id);
}

TEST_F(TranscriptionTest, ProgressOnlyRisesWithinRange) {
    auto id = job(session("rec-1"));
    ASSERT_TRUE(store_.claimNextPendingTranscriptionJob());
    struct Step {
        int report;
        int stored;
    } steps[] = {{-5, 0}, {50, 50}, {40, 50}, {50, 50}, {150, 100}, {99, 100}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.report);
        EXPECT_TRUE(store_.updateTranscriptionJobProgress(id, step.report));
        EXPECT_EQ(get(id).progress_percent, step.stored);
    }
    auto pending = job(session("rec-2"));
    EXPECT_TRUE(store_.updateTranscriptionJobProgress(pending, 30));
    EXPECT_EQ(get(pending).progress_percent, 0);
    ASSERT_TRUE(store_.markTranscriptionJobDone(pending));
    EXPECT_TRUE(store_.updateTranscriptionJobProgress(pending, 30));
    EXPECT_EQ(get(pending).progress_percent, 100);
}

TEST_F(TranscriptionTest, DoneFailedAndBackToPending) {
    auto id = job(session("rec-1"));
    ASSERT_TRUE(store_.claimNextPendingTranscriptionJob());
    ASSERT_TRUE(store_.updateTranscriptionJobProgress(id, 30));
    ASSERT_TRUE(store_.markTranscriptionJobPending(id));
    auto j = get(id);
    EXPECT_EQ(j.status, "pending");
    EXPECT_EQ(j.progress_percent, 0);
    EXPECT_EQ(j.attempts, 1);
    EXPECT_GT(j.started_at_ms, 0);

    ASSERT_TRUE(store_.claimNextPendingTranscriptionJob());
    ASSERT_TRUE(store_.updateTranscriptionJobProgress(id, 60));
    ASSERT_TRUE(store_.markTranscriptionJobFailed(id, "model crashed", "INFERENCE"));
    j = get(id);
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error_message, "model crashed");
    EXPECT_EQ(j.error_code, "INFERENCE");
    EXPECT_EQ(j.progress_percent, 60);
    EXPECT_GT(j.finished_at_ms, 0);
    EXPECT_EQ(j.attempts, 2);

    // Pending only from in-progress; the job exists, so this is no failure.
    EXPECT_TRUE(store_.markTranscriptionJobPending(id));
    EXPECT_EQ(get(id).status, "failed");

    ASSERT_TRUE(store_.markTranscriptionJobDone(id));
    j = get(id);
    EXPECT_EQ(j.status, "done");
    EXPECT_EQ(j.progress_percent, 100);
    EXPECT_EQ(j.error_message, "");
    EXPECT_EQ(j.error_code, "INFERENCE");
}

// An update of a job that does not exist is not a success.
TEST_F(TranscriptionTest, UpdatesOfAMissingJobFail) {
    job(session("rec-1"));
    EXPECT_FALSE(store_.markTranscriptionJobDone("missing"));
    EXPECT_FALSE(store_.markTranscriptionJobFailed("missing", "m", "c"));
    EXPECT_FALSE(store_.markTranscriptionJobPending("missing"));
    EXPECT_FALSE(store_.updateTranscriptionJobProgress("missing", 10));
    EXPECT_FALSE(store_.getTranscriptionJob("missing"));
}

TEST_F(TranscriptionTest, BootRecoveryReturnsOrFailsInProgressJobs) {
    auto once = job(session("rec-1"), 1000);
    auto thrice = job(session("rec-2"), 2000);
    auto waiting = job(session("rec-3"), 3000);
    ASSERT_TRUE(store_.claimNextPendingTranscriptionJob());
    ASSERT_TRUE(store_.claimNextPendingTranscriptionJob());
    sql("UPDATE transcription_jobs SET attempts = 3, progress_percent = 70 WHERE id = '" + thrice + "'");

    EXPECT_EQ(store_.resetStuckTranscriptionJobs(3), std::make_pair(1, 1));
    auto a = get(once);
    EXPECT_EQ(a.status, "pending");
    EXPECT_EQ(a.progress_percent, 0);
    auto b = get(thrice);
    EXPECT_EQ(b.status, "failed");
    EXPECT_EQ(b.progress_percent, 0);
    EXPECT_EQ(b.finished_at_ms, 0);
    EXPECT_EQ(b.error_code, "");
    EXPECT_EQ(b.error_message.rfind("failed during boot recovery: job reached the attempt limit", 0), 0u);
    EXPECT_EQ(get(waiting).status, "pending");
    EXPECT_EQ(store_.resetStuckTranscriptionJobs(3), std::make_pair(0, 0));
}

TEST_F(TranscriptionTest, ReaperActsOnJobsClaimedBeforeTheCutOff) {
    const long long now = SQLiteState::getCurrentTimestamp();
    struct Case {
        const char* name;
        long long startedAgoMs;  // -1: started_at_ms 0
        int attempts;
        const char* status;      // after the sweep
        const char* errorCode;
    } cases[] = {
        {"old, attempts left", 11 * 60 * 1000, 1, "pending", ""},
        {"old, out of attempts", 11 * 60 * 1000, 3, "failed", "STALE_REAPED"},
        {"recent", 5 * 60 * 1000, 3, "in_progress", ""},
        {"never stamped", -1, 3, "in_progress", ""},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        auto id = job(session(c.name));
        ids.push_back(id);
        long long started = c.startedAgoMs < 0 ? 0 : now - c.startedAgoMs;
        sql("UPDATE transcription_jobs SET status = 'in_progress', progress_percent = 20, attempts = " +
            std::to_string(c.attempts) + ", started_at_ms = " + std::to_string(started) + " WHERE id = '" + id + "'");
    }
    EXPECT_EQ(store_.reapStaleTranscriptionJobs(3, 600000), std::make_pair(1, 1));
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto j = get(ids[i]);
        EXPECT_EQ(j.status, cases[i].status);
        EXPECT_EQ(j.error_code, cases[i].errorCode);
        if (j.status == "failed") {
            EXPECT_GE(j.finished_at_ms, now);
            EXPECT_EQ(j.error_message.rfind("reaped: stuck in_progress past the max age", 0), 0u);
        }
        EXPECT_EQ(j.progress_percent, j.status == "in_progress" ? 20 : 0);
    }
}

TEST_F(TranscriptionTest, RecentJobsAndLiveMicPaths) {
    auto a = job(session("rec-a"), 1000);
    auto b = job(session("rec-b"), 3000);
    auto c = job(session("rec-c"), 2000);
    sql("UPDATE transcription_jobs SET status = 'done' WHERE id = '" + c + "'");
    auto recent = store_.getRecentTranscriptionJobs(10);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].id, b);
    EXPECT_EQ(recent[1].id, c);
    EXPECT_EQ(recent[2].id, a);
    EXPECT_EQ(store_.getRecentTranscriptionJobs(0).size(), 1u);
    EXPECT_EQ(store_.getRecentTranscriptionJobs(-3).size(), 1u);

    ASSERT_TRUE(store_.claimNextPendingTranscriptionJob());
    auto paths = store_.getLiveTranscriptionMicPaths();
    std::vector<std::string> want{get(a).mic_path, get(b).mic_path};
    std::sort(paths.begin(), paths.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(paths, want);
    EXPECT_EQ(store_.getTranscriptionJobForSession(get(c).session_id).value_or(SQLiteState::TranscriptionJob{}).id, c);
}

}  // namespace
