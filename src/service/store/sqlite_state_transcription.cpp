// The transcription-job queue: one job per session, claimed oldest first,
// with progress, completion and the two recovery sweeps.
#include <sqlite3.h>

#include <algorithm>

#include "service/store/sqlite_state.h"
#include "service/store/sqlite_statement.h"
#include "util/logger.h"

namespace corvanta {

namespace sqlite_state_detail {

#define CORVANTA_JOB_COLUMNS                                                                   \
    "id, session_id, mic_path, transcript_path, model_id, status, attempts, enqueued_at_ms, " \
    "started_at_ms, finished_at_ms, error_message, progress_percent, error_code, "            \
    "progress_updated_at_ms"

constexpr const char* kJobForSession =
    "SELECT " CORVANTA_JOB_COLUMNS " FROM transcription_jobs WHERE session_id = ?";
constexpr const char* kJobById = "SELECT " CORVANTA_JOB_COLUMNS " FROM transcription_jobs WHERE id = ?";
constexpr const char* kOldestPendingJob =
    "SELECT " CORVANTA_JOB_COLUMNS
    " FROM transcription_jobs WHERE status = 'pending' ORDER BY enqueued_at_ms ASC LIMIT 1";
constexpr const char* kRecentJobs =
    "SELECT " CORVANTA_JOB_COLUMNS " FROM transcription_jobs ORDER BY enqueued_at_ms DESC LIMIT ?";

#undef CORVANTA_JOB_COLUMNS

SQLiteState::TranscriptionJob bindTranscriptionJobRow(const Statement& st) {
    SQLiteState::TranscriptionJob job;
    job.id = st.text(0);
    job.session_id = st.text(1);
    job.mic_path = st.text(2);
    job.transcript_path = st.text(3);
    job.model_id = st.text(4);
    job.status = st.text(5);
    job.attempts = st.int32(6);
    job.enqueued_at_ms = st.int64(7);
    job.started_at_ms = st.int64(8);
    job.finished_at_ms = st.int64(9);
    job.error_message = st.text(10);
    job.progress_percent = st.int32(11);
    job.error_code = st.text(12);
    job.progress_updated_at_ms = st.int64(13);
    return job;
}

}  // namespace sqlite_state_detail

using sqlite_state_detail::bindTranscriptionJobRow;
using sqlite_state_detail::Statement;
using util::LogLevel;
using Job = SQLiteState::TranscriptionJob;

std::string SQLiteState::enqueueTranscriptionJob(const std::string& sessionId,
                                                  const std::string& micPath,
                                                  const std::string& transcriptPath,
                                                  const std::string& modelId) {
    if (sessionId.empty() || micPath.empty() || transcriptPath.empty() || modelId.empty()) {
        return {};
    }
    Use db_(*this);
    const std::string id = generateUUID12();
    const int64_t now = getCurrentTimestamp();
    Statement st(db_,
                 "INSERT INTO transcription_jobs (id, session_id, mic_path, transcript_path, "
                 "model_id, status, attempts, enqueued_at_ms, started_at_ms, finished_at_ms, "
                 "error_message, progress_percent) "
                 "VALUES (?, ?, ?, ?, ?, 'pending', 0, ?, 0, 0, '', 0) "
                 "ON CONFLICT(session_id) DO UPDATE SET mic_path = excluded.mic_path, "
                 "transcript_path = excluded.transcript_path, model_id = excluded.model_id, "
                 "status = 'pending', attempts = 0, enqueued_at_ms = excluded.enqueued_at_ms, "
                 "started_at_ms = 0, finished_at_ms = 0, error_message = '', progress_percent = 0");
    if (!st.prepared()) {
        LOG_EVENT(LogLevel::ERROR, "sqlite.prepare_failed",
                  {{"func", "enqueueTranscriptionJob"}, {"error", st.error()}});
        return {};
    }
    st.bindText(1, id);
    st.bindText(2, sessionId);
    st.bindText(3, micPath);
    st.bindText(4, transcriptPath);
    st.bindText(5, modelId);
    st.bindInt64(6, now);
    if (!st.run()) {
        LOG_EVENT(LogLevel::ERROR, "sqlite.step_failed",
                  {{"func", "enqueueTranscriptionJob"}, {"error", st.error()}});
        return {};
    }
    auto job = getTranscriptionJobForSession(sessionId);
    return job ? job->id : id;
}

std::optional<Job> SQLiteState::getTranscriptionJobForSession(const std::string& sessionId) {
    Use db_(*this);
    Statement st(db_, sqlite_state_detail::kJobForSession);
    if (!st.prepared()) return std::nullopt;
    st.bindText(1, sessionId);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return bindTranscriptionJobRow(st);
}

std::optional<Job> SQLiteState::claimNextPendingTranscriptionJob() {
    Use db_(*this);
    std::string err;
    if (!executeSQL("BEGIN IMMEDIATE", err)) return std::nullopt;
    auto rollback = [this] {
        std::string ignored;
        executeSQL("ROLLBACK", ignored);
    };

    std::optional<Job> job;
    {
        Statement select(db_, sqlite_state_detail::kOldestPendingJob);
        if (select.prepared() && select.step() == SQLITE_ROW) job = bindTranscriptionJobRow(select);
    }
    if (!job) {
        rollback();
        return std::nullopt;
    }

    const int64_t now = getCurrentTimestamp();
    {
        Statement update(db_,
                         "UPDATE transcription_jobs SET status = 'in_progress', "
                         "attempts = attempts + 1, started_at_ms = ?, progress_percent = 0, "
                         "progress_updated_at_ms = ?, error_message = '' "
                         "WHERE id = ? AND status = 'pending'");
        if (!update.prepared()) {
            rollback();
            return std::nullopt;
        }
        update.bindInt64(1, now);
        update.bindInt64(2, now);
        update.bindText(3, job->id);
        if (!update.run() || update.changes() == 0) {
            rollback();
            return std::nullopt;
        }
    }
    if (!executeSQL("COMMIT", err)) {
        rollback();
        return std::nullopt;
    }
    job->status = "in_progress";
    job->attempts += 1;
    job->started_at_ms = now;
    job->progress_updated_at_ms = now;
    job->progress_percent = 0;
    job->error_message.clear();
    return job;
}

bool SQLiteState::transcriptionJobExists(const std::string& jobId) {
    Use db_(*this);
    Statement st(db_, "SELECT 1 FROM transcription_jobs WHERE id = ?");
    if (!st.prepared()) return false;
    st.bindText(1, jobId);
    return st.step() == SQLITE_ROW;
}

// The updates below succeed when their statement ran and the job exists: an
// update that matched no row because the job is in another state is still a
// success (nothing to do), but one for a job that does not exist is not.

bool SQLiteState::updateTranscriptionJobProgress(const std::string& jobId, int32_t percent) {
    Use db_(*this);
    const int32_t clamped = std::clamp(percent, 0, 100);
    Statement st(db_,
                 "UPDATE transcription_jobs SET progress_percent = ?, progress_updated_at_ms = ? "
                 "WHERE id = ? AND status = 'in_progress' AND progress_percent < ?");
    if (!st.prepared()) return false;
    st.bindInt(1, clamped);
    st.bindInt64(2, getCurrentTimestamp());
    st.bindText(3, jobId);
    st.bindInt(4, clamped);
    if (!st.run()) return false;
    return st.changes() > 0 || transcriptionJobExists(jobId);
}

bool SQLiteState::markTranscriptionJobDone(const std::string& jobId) {
    Use db_(*this);
    Statement st(db_,
                 "UPDATE transcription_jobs SET status = 'done', progress_percent = 100, "
                 "finished_at_ms = ?, error_message = '' WHERE id = ?");
    if (!st.prepared()) return false;
    st.bindInt64(1, getCurrentTimestamp());
    st.bindText(2, jobId);
    return st.run() && st.changes() > 0;
}

bool SQLiteState::markTranscriptionJobFailed(const std::string& jobId, const std::string& message,
                                             const std::string& code) {
    Use db_(*this);
    Statement st(db_,
                 "UPDATE transcription_jobs SET status = 'failed', finished_at_ms = ?, "
                 "error_message = ?, error_code = ? WHERE id = ?");
    if (!st.prepared()) return false;
    st.bindInt64(1, getCurrentTimestamp());
    st.bindText(2, message);
    st.bindText(3, code);
    st.bindText(4, jobId);
    return st.run() && st.changes() > 0;
}

bool SQLiteState::markTranscriptionJobPending(const std::string& jobId) {
    Use db_(*this);
    Statement st(db_,
                 "UPDATE transcription_jobs SET status = 'pending', progress_percent = 0 "
                 "WHERE id = ? AND status = 'in_progress'");
    if (!st.prepared()) return false;
    st.bindText(1, jobId);
    if (!st.run()) return false;
    return st.changes() > 0 || transcriptionJobExists(jobId);
}

std::pair<int32_t, int32_t> SQLiteState::recoverTranscriptionJobs(const char* failSql,
                                                                  const char* pendingSql,
                                                                  int32_t attemptLimit,
                                                                  int64_t nowMsValue,
                                                                  int64_t cutoffMs,
                                                                  bool withCutoff) {
    Use db_(*this);
    // Both updates or neither: no other caller sees a job between them.
    std::string err;
    const bool outermost = sqlite3_get_autocommit(db_) != 0;
    if (outermost && !executeSQL("BEGIN IMMEDIATE", err)) return {0, 0};
    int32_t failed = 0;
    {
        Statement st(db_, failSql);
        if (st.prepared()) {
            int index = 1;
            if (withCutoff) {
                st.bindInt64(index++, nowMsValue);
                st.bindInt64(index++, cutoffMs);
            }
            st.bindInt(index, attemptLimit);
            if (st.run()) failed = st.changes();
        }
    }
    int32_t pending = 0;
    {
        Statement st(db_, pendingSql);
        if (st.prepared()) {
            if (withCutoff) st.bindInt64(1, cutoffMs);
            if (st.run()) pending = st.changes();
        }
    }
    if (outermost && !executeSQL("COMMIT", err)) {
        executeSQL("ROLLBACK", err);
        return {0, 0};
    }
    return {pending, failed};
}

std::pair<int32_t, int32_t> SQLiteState::resetStuckTranscriptionJobs(int32_t attemptLimit) {
    Use db_(*this);
    return recoverTranscriptionJobs(
        "UPDATE transcription_jobs SET status = 'failed', progress_percent = 0, "
        "error_message = 'failed during boot recovery: job reached the attempt limit while still "
        "in_progress, which indicates it crashed the transcription process before it could be "
        "marked failed (suspected native CUDA/ggml abort)' "
        "WHERE status = 'in_progress' AND attempts >= ?",
        "UPDATE transcription_jobs SET status = 'pending', progress_percent = 0 "
        "WHERE status = 'in_progress'",
        attemptLimit, 0, 0, false);
}

std::pair<int32_t, int32_t> SQLiteState::reapStaleTranscriptionJobs(int32_t attemptLimit,
                                                                    int64_t maxAgeMs) {
    Use db_(*this);
    const int64_t now = getCurrentTimestamp();
    return recoverTranscriptionJobs(
        "UPDATE transcription_jobs SET status = 'failed', progress_percent = 0, "
        "finished_at_ms = ?, error_code = 'STALE_REAPED', "
        "error_message = 'reaped: stuck in_progress past the max age and out of retries "
        "(suspected deterministic inference crash)' "
        "WHERE status = 'in_progress' AND started_at_ms > 0 AND started_at_ms < ? "
        "AND attempts >= ?",
        "UPDATE transcription_jobs SET status = 'pending', progress_percent = 0 "
        "WHERE status = 'in_progress' AND started_at_ms > 0 AND started_at_ms < ?",
        attemptLimit, now, now - maxAgeMs, true);
}

std::optional<Job> SQLiteState::getTranscriptionJob(const std::string& jobId) {
    Use db_(*this);
    Statement st(db_, sqlite_state_detail::kJobById);
    if (!st.prepared()) return std::nullopt;
    st.bindText(1, jobId);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return bindTranscriptionJobRow(st);
}

std::vector<Job> SQLiteState::getRecentTranscriptionJobs(int32_t limit) {
    Use db_(*this);
    std::vector<Job> jobs;
    Statement st(db_, sqlite_state_detail::kRecentJobs);
    if (!st.prepared()) return jobs;
    st.bindInt(1, limit < 1 ? 1 : limit);
    while (st.step() == SQLITE_ROW) jobs.push_back(bindTranscriptionJobRow(st));
    return jobs;
}

std::vector<std::string> SQLiteState::getLiveTranscriptionMicPaths() {
    Use db_(*this);
    std::vector<std::string> paths;
    Statement st(db_,
                 "SELECT mic_path FROM transcription_jobs "
                 "WHERE status IN ('pending', 'in_progress') AND mic_path != ''");
    if (!st.prepared()) return paths;
    while (st.step() == SQLITE_ROW) paths.push_back(st.text(0));
    return paths;
}

}  // namespace corvanta
