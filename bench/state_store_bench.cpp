// The upload queue's hot queries on a well-used database: 10,000 sessions and
// 30,000 files (an mp4, a csv and a json each) in mixed states. Measures the
// store's pick of the next file and its pending count (each call prepares,
// runs and finalizes its statement under the store's lock), and as the
// reference the same SQL through a statement prepared once and reused on a
// plain connection. Prints the query plans first, so a missing index shows.
//
// Two mixes, as benchmark argument 0 and 1:
//   steady   the newest 100 sessions have ended and are in every upload state,
//            1 in 50 older sessions lost its video (its sidecars wait forever),
//            the rest are uploaded, the newest 5 still record;
//   backlog  the same with the newest 2,500 sessions in every upload state
//            (a long time offline).
// The two queries read the upload queue that the store's triggers keep, so
// the cost moves to the writes: two more benchmarks time one upload attempt
// of a video (taken, counted, uploaded, then put back) and pausing and
// resuming every waiting file, each write a transaction of its own as the
// store makes it. They run last, as they leave the tables as they found them.
//
//   build/bench/bench_state_store --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "service/store/sqlite_state.h"
#include "service/store/sqlite_state_queries.h"
#include "util/logger.h"

namespace {

constexpr int kSessions = 10000;
constexpr int kBacklogSessions[] = {100, 2500};
constexpr const char* kMixNames[] = {"steady", "backlog"};

struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path db;
    corvanta::SQLiteState store;
    sqlite3* raw = nullptr;

    explicit Fixture(int backlog) {
        char tmpl[] = "/tmp/corvanta-state-bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir = tmpl;
        db = dir / "upload_state.db";
        util::Logger::getInstance().setLogDirectory((dir / "logs").string());
        std::string err;
        if (!store.initialize(db, err)) {
            std::fprintf(stderr, "bench: %s\n", err.c_str());
            std::abort();
        }
        if (sqlite3_open(db.string().c_str(), &raw) != SQLITE_OK) std::abort();
        populate(backlog);
        // The reference connection gets the store's page cache, so the
        // comparison shows what the store adds per call.
        exec(corvanta::sqlite_state_detail::kCacheSizePragma);
    }
    ~Fixture() {
        sqlite3_close(raw);
        store.shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            std::fprintf(stderr, "bench: %s\n", msg ? msg : "?");
            std::abort();
        }
    }

    // Session i of n: the newest 5 still record; the `backlog` before them
    // have ended with their videos in every upload state (a quarter of them
    // waiting for a back-off) and their sidecars pending; of the older ones,
    // 1 in 50 has a failed video with its sidecars left pending, the rest are
    // uploaded.
    void populate(int backlog) {
        const long long now = static_cast<long long>(std::time(nullptr));
        const int recordingFrom = kSessions - 5;
        const int backlogFrom = recordingFrom - backlog;
        exec("BEGIN");
        exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(kSessions - 1) +
             ") INSERT INTO sessions (id, session_id, owner_id, game_name, status, created_at, "
             "started_at, ended_at) SELECT printf('s%011d', i), printf('rec-%d', i), 'owner', 'Game', "
             "CASE WHEN i >= " + std::to_string(recordingFrom) + " THEN 'recording' "
             "     WHEN i >= " + std::to_string(backlogFrom) + " OR i % 50 = 0 THEN 'uploading' "
             "     ELSE 'completed' END, "
             "1700000000000 + i * 60000, 1700000000000 + i * 60000, "
             "CASE WHEN i < " + std::to_string(recordingFrom) + " THEN 1700000000000 + i * 60000 + 30000 END "
             "FROM n");
        exec("INSERT INTO files (id, session_id, file_type, file_path, filename, size_bytes, is_required, "
             "status, retry_count, uploaded_at, next_attempt_at) "
             "SELECT printf('f%011d', s.i * 3 + t.k), s.id, t.type, "
             "printf('/rec/%s.%s', s.session_id, t.type), printf('%s.%s', s.session_id, t.type), "
             "1000000, t.type = 'mp4', "
             "CASE WHEN s.status = 'completed' THEN 'uploaded' "
             "     WHEN s.status = 'recording' OR t.type != 'mp4' THEN 'pending' "
             "     WHEN s.i < " + std::to_string(backlogFrom) + " THEN 'failed' "
             "     ELSE CASE s.i % 6 WHEN 0 THEN 'pending' WHEN 1 THEN 'uploaded' "
             "          WHEN 2 THEN 'failed' WHEN 3 THEN 'paused' WHEN 4 THEN 'held' ELSE 'uploading' END END, "
             "s.i % 5, "
             "CASE WHEN s.status = 'completed' THEN 1700000000000 END, "
             "CASE WHEN s.i >= " + std::to_string(backlogFrom) + " AND s.i % 4 = 0 THEN " +
             std::to_string(now + 3600) + " ELSE 0 END "
             "FROM (SELECT id, session_id, status, CAST(substr(id, 2) AS INTEGER) AS i FROM sessions) AS s, "
             "(SELECT 0 AS k, 'mp4' AS type UNION ALL SELECT 1, 'csv' UNION ALL SELECT 2, 'json') AS t");
        exec("COMMIT");
    }

    void printPlan(const char* name, const char* sql) {
        std::printf("EXPLAIN QUERY PLAN (%s):\n", name);
        sqlite3_stmt* st = nullptr;
        std::string text = std::string("EXPLAIN QUERY PLAN ") + sql;
        if (sqlite3_prepare_v2(raw, text.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
        }
        sqlite3_finalize(st);
    }

    std::string text(const char* sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, sql, -1, &st, nullptr);
        std::string value;
        if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return value;
    }

    long long count(const char* sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, sql, -1, &st, nullptr);
        long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    }
};

Fixture& fixture(int mix) {
    static Fixture steady(kBacklogSessions[0]);
    static Fixture backlog(kBacklogSessions[1]);
    return mix == 0 ? steady : backlog;
}

void BM_StoreNextPendingFile(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto file = f.store.getNextPendingFile();
        if (!file) state.SkipWithError("no pending file");
        benchmark::DoNotOptimize(file);
    }
}

void BM_StorePendingFileCount(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(f.store.getPendingFileCount());
}

// The reference: the same statement prepared once, reset and run again.
void runPrepared(benchmark::State& state, const char* sql) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(f.raw, sql, -1, &st, nullptr) != SQLITE_OK) {
        state.SkipWithError("prepare failed");
        return;
    }
    for (auto _ : state) {
        int rc = sqlite3_step(st);
        benchmark::DoNotOptimize(rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

void BM_ReferenceNextPendingFile(benchmark::State& state) {
    runPrepared(state, corvanta::sqlite_state_detail::kNextPendingFile);
}

void BM_ReferencePendingFileCount(benchmark::State& state) {
    runPrepared(state, corvanta::sqlite_state_detail::kPendingFileCount);
}

// The writes of one upload attempt of the oldest waiting video of an ended
// session; its uploaded state decides whether its sidecars wait.
void BM_StoreUploadAttempt(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    const std::string id = f.text(
        "SELECT f.id FROM files f INNER JOIN sessions s ON f.session_id = s.id WHERE f.file_type = 'mp4'"
        " AND f.status = 'pending' AND s.ended_at IS NOT NULL ORDER BY s.created_at LIMIT 1");
    if (id.empty()) {
        state.SkipWithError("no pending video");
        return;
    }
    for (auto _ : state) {
        f.store.updateFileStatus(id, "uploading", "", "");
        f.store.incrementRetryCount(id);
        f.store.updateFileStatus(id, "uploaded", "key", "");
        f.store.updateFileStatus(id, "pending", "", "");
        f.store.decrementRetryCount(id);
    }
}

void BM_StorePauseResumeAll(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        f.store.pauseSessionUploads("*");
        f.store.resumeSessionUploads("*");
    }
}

BENCHMARK(BM_StoreNextPendingFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceNextPendingFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StorePendingFileCount)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferencePendingFileCount)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreUploadAttempt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StorePauseResumeAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps the median of each benchmark (or its single figure without
// repetitions) for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medianUs;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            double us = run.GetAdjustedRealTime();
            if (run.time_unit == benchmark::kMillisecond) us *= 1000.0;
            if (run.time_unit == benchmark::kNanosecond) us /= 1000.0;
            if (run.aggregate_name == "median" || (run.aggregate_name.empty() && !medianUs.count(name))) {
                medianUs[name] = us;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    for (int mix = 0; mix < 2; ++mix) {
        auto& f = fixture(mix);
        std::printf("mix %d (%s): %d sessions, %lld files, %lld pending, %lld of them counted as pending\n", mix,
                    kMixNames[mix], kSessions, f.count("SELECT COUNT(*) FROM files"),
                    f.count("SELECT COUNT(*) FROM files WHERE status = 'pending'"),
                    f.count(corvanta::sqlite_state_detail::kPendingFileCount));
    }
    fixture(0).printPlan("next pending file", corvanta::sqlite_state_detail::kNextPendingFile);
    fixture(0).printPlan("pending file count", corvanta::sqlite_state_detail::kPendingFileCount);
    std::fflush(stdout);

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto line = [&](const char* what, const char* ours, const char* ref) {
        for (int mix = 0; mix < 2; ++mix) {
            const std::string arg = "/" + std::to_string(mix);
            double a = reporter.medianUs[ours + arg];
            double b = reporter.medianUs[ref + arg];
            std::printf("%-19s %-8s store %9.1f us  reference %9.1f us  ratio %5.2f  (limit 1000 us: %s)\n",
                        what, kMixNames[mix], a, b, b > 0 ? a / b : 0.0, a < 1000.0 ? "met" : "MISSED");
        }
    };
    std::printf("\nmedians:\n");
    line("next pending file", "BM_StoreNextPendingFile", "BM_ReferenceNextPendingFile");
    line("pending file count", "BM_StorePendingFileCount", "BM_ReferencePendingFileCount");
    for (const char* write : {"BM_StoreUploadAttempt", "BM_StorePauseResumeAll"}) {
        for (int mix = 0; mix < 2; ++mix) {
            std::printf("%-26s %-8s store %9.1f us\n", write + 3, kMixNames[mix],
                        reporter.medianUs[std::string(write) + "/" + std::to_string(mix)]);
        }
    }
    benchmark::Shutdown();
    return 0;
}
