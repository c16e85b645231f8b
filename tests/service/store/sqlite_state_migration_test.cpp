// Opening files written by earlier versions: each older layout is built with
// its own SQL and rows, then opened. Rows must survive with their values, the
// schema must equal a fresh version-13 schema, and a second open must change
// nothing.
#include <gtest/gtest.h>

#include "service/store/sqlite_state.h"
#include "state_test_support.h"

namespace {

using corvanta::SQLiteState;
using corvanta::IssuedRecording;
using corvanta::RecordingRegistration;
using state_test::RawDb;

// The `sessions` table as version `v` declared it.
std::string sessionsTable(int v) {
    std::string sql =
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, session_id TEXT UNIQUE NOT NULL, "
        "owner_id TEXT NOT NULL, game_name TEXT, status TEXT NOT NULL DEFAULT 'recording', "
        "created_at INTEGER NOT NULL, started_at INTEGER, ended_at INTEGER, "
        "peer_interacted INTEGER DEFAULT 0, error_message TEXT";
    if (v >= 4) sql += ", game_store_id TEXT, igdb_id INTEGER DEFAULT 0, game_slug TEXT";
    if (v >= 5) sql += ", lobby_id TEXT, lobby_code TEXT";
    if (v >= 6) sql += ", detected_resolution TEXT";
    if (v >= 11) sql += ", mode TEXT NOT NULL DEFAULT 'quest'";
    return sql + ");\n";
}

const char* kFileColumns =
    "file_type TEXT NOT NULL, file_path TEXT NOT NULL, filename TEXT NOT NULL, "
    "size_bytes INTEGER DEFAULT 0, ";
const char* kFileStateColumns =
    "is_required INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
    "retry_count INTEGER DEFAULT 0, uploaded_at INTEGER, s3_key TEXT, error_message TEXT";

// The `files` table (and, for version 1, `triplets`) as version `v` declared it.
std::string filesTables(int v) {
    if (v == 1) {
        return "CREATE TABLE triplets (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, created_at INTEGER);\n"
               "CREATE TABLE files (id TEXT PRIMARY KEY, triplet_id TEXT NOT NULL, " +
               std::string(kFileColumns) + kFileStateColumns +
               ", FOREIGN KEY (triplet_id) REFERENCES triplets(id) ON DELETE CASCADE);\n"
               "CREATE INDEX idx_files_triplet ON files(triplet_id);\n"
               "CREATE INDEX idx_files_status ON files(status);\n";
    }
    std::string sql = "CREATE TABLE files (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, " +
                      std::string(kFileColumns) + (v == 2 ? "bytes_uploaded INTEGER DEFAULT 0, " : "") +
                      kFileStateColumns;
    if (v >= 12) sql += ", next_attempt_at INTEGER NOT NULL DEFAULT 0";
    return sql + ", FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE);\n"
                 "CREATE INDEX idx_files_session ON files(session_id);\n"
                 "CREATE INDEX idx_files_status ON files(status);\n";
}

std::string otherTables(int v) {
    std::string sql = "CREATE INDEX idx_sessions_status ON sessions(status);\n";
    if (v >= 7) sql += "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);\n";
    if (v >= 8) {
        sql += "CREATE TABLE transcription_jobs (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, "
               "mic_path TEXT NOT NULL, transcript_path TEXT NOT NULL, model_id TEXT NOT NULL, "
               "status TEXT NOT NULL DEFAULT 'pending', attempts INTEGER NOT NULL DEFAULT 0, "
               "enqueued_at_ms INTEGER NOT NULL, started_at_ms INTEGER DEFAULT 0, "
               "finished_at_ms INTEGER DEFAULT 0, error_message TEXT, "
               "progress_percent INTEGER NOT NULL DEFAULT 0";
        if (v >= 9) sql += ", error_code TEXT NOT NULL DEFAULT ''";
        if (v >= 10) sql += ", progress_updated_at_ms INTEGER NOT NULL DEFAULT 0";
        sql += ", UNIQUE(session_id), FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE);\n"
               "CREATE INDEX idx_transcription_jobs_status ON transcription_jobs(status, enqueued_at_ms);\n";
    }
    return sql;
}

// Two sessions (one ended), three files, a setting and a job, in the columns
// that version `v` had.
std::string rows(int v) {
    std::string sql;
    std::string cols = "id, session_id, owner_id, game_name, status, created_at, started_at, ended_at, "
                       "peer_interacted, error_message";
    std::string a = "'sessAAAAAAAA', 'rec-A', 'owner-1', 'Game A', 'uploading', 1000, 1000, 2000, 1, NULL";
    std::string b = "'sessBBBBBBBB', 'rec-B', 'owner-2', NULL, 'recording', 3000, 3000, NULL, 0, 'oops'";
    if (v >= 4) {
        cols += ", game_store_id, igdb_id, game_slug";
        a += ", 'store-1', 77, 'game-a'";
        b += ", NULL, 0, NULL";
    }
    if (v >= 5) {
        cols += ", lobby_id, lobby_code";
        a += ", 'lobby-1', 'ABC123'";
        b += ", NULL, NULL";
    }
    if (v >= 11) {
        cols += ", mode";
        a += ", 'free_play'";
        b += ", 'quest'";
    }
    sql += "INSERT INTO sessions (" + cols + ") VALUES (" + a + "), (" + b + ");\n";

    std::string owner = v == 1 ? "triplet_id" : "session_id";
    std::string ownerA = v == 1 ? "'tripAAAAAAAA'" : "'sessAAAAAAAA'";
    std::string ownerB = v == 1 ? "'tripBBBBBBBB'" : "'sessBBBBBBBB'";
    if (v == 1) {
        sql += "INSERT INTO triplets VALUES ('tripAAAAAAAA', 'sessAAAAAAAA', 1), ('tripBBBBBBBB', 'sessBBBBBBBB', 2);\n";
    }
    std::string fcols = "id, " + owner + ", file_type, file_path, filename, size_bytes, is_required, status, "
                        "retry_count, uploaded_at, s3_key, error_message" + (v == 2 ? ", bytes_uploaded" : "");
    std::string extra = v == 2 ? ", 99" : "";
    sql += "INSERT INTO files (" + fcols + ") VALUES "
           "('fileAAAAAAA1', " + ownerA + ", 'mp4', '/r/a.mp4', 'a.mp4', 1234, 1, 'uploaded', 1, 5000, 'k/a.mp4', NULL" + extra + "), "
           "('fileAAAAAAA2', " + ownerA + ", 'csv', '/r/a_input.csv', 'a_input.csv', 55, 0, 'pending', 2, NULL, NULL, 'timeout'" + extra + "), "
           "('fileBBBBBBB1', " + ownerB + ", 'mp4', '/r/b.mp4', 'b.mp4', 0, 1, 'failed', 3, NULL, NULL, 'gone'" + extra + ");\n";
    if (v >= 7) sql += "INSERT INTO app_settings VALUES ('ptt.key', 'F13', 111);\n";
    if (v >= 8) {
        std::string jcols = "id, session_id, mic_path, transcript_path, model_id, status, attempts, "
                            "enqueued_at_ms, started_at_ms, finished_at_ms, error_message, progress_percent";
        std::string jvals = "'jobAAAAAAAAA', 'sessAAAAAAAA', '/r/mic.aac', '/r/t.json', 'base', 'in_progress', 2, "
                            "100, 200, 0, '', 35";
        if (v >= 9) {
            jcols += ", error_code";
            jvals += ", 'E1'";
        }
        if (v >= 10) {
            jcols += ", progress_updated_at_ms";
            jvals += ", 300";
        }
        sql += "INSERT INTO transcription_jobs (" + jcols + ") VALUES (" + jvals + ");\n";
    }
    return sql;
}

std::string legacyFile(int v, bool withVersionRow) {
    std::string sql = sessionsTable(v) + filesTables(v) + otherTables(v) + rows(v);
    if (withVersionRow) {
        sql += "CREATE TABLE schema_version (version INTEGER NOT NULL);\n"
               "INSERT INTO schema_version VALUES (" + std::to_string(v) + ");\n";
    }
    return sql;
}

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<state_test::LogCapture>(dir_ / "logs");
        SQLiteState fresh;
        std::string err;
        ASSERT_TRUE(fresh.initialize(dir_ / "fresh.db", err)) << err;
        fresh.shutdown();
        freshSchema_ = state_test::describeSchema(dir_ / "fresh.db");
    }
    std::filesystem::path build(const std::string& name, const std::string& sql) {
        auto path = dir_ / name;
        RawDb(path).exec(sql);
        return path;
    }
    bool open(const std::filesystem::path& path, std::string& err) {
        SQLiteState store;
        return store.initialize(path, err);
    }
    // Opens, checks the result is a sound version-13 file, and checks that a
    // second open changes nothing.
    void openAndCheck(const std::filesystem::path& path) {
        std::string err;
        ASSERT_TRUE(open(path, err)) << err;
        EXPECT_EQ(state_test::describeSchema(path), freshSchema_);
        RawDb raw(path);
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(raw.text("SELECT group_concat(version) FROM schema_version"), "13");
        std::string first = state_test::dumpDatabase(path);
        ASSERT_TRUE(open(path, err)) << err;
        EXPECT_EQ(state_test::dumpDatabase(path), first);
    }

    corvanta_test::TempDir dir_;
    std::unique_ptr<state_test::LogCapture> log_;
    std::string freshSchema_;
};

TEST_F(MigrationTest, EveryOlderLayoutKeepsItsRows) {
    for (int v = 1; v <= 12; ++v) {
        for (bool withVersionRow : {true, false}) {
            SCOPED_TRACE("version " + std::to_string(v) + (withVersionRow ? " recorded" : " detected"));
            auto path = build("v" + std::to_string(v) + (withVersionRow ? "r" : "d") + ".db",
                              legacyFile(v, withVersionRow));
            openAndCheck(path);
            EXPECT_TRUE(log_->has("sqlite.migration",
                                  {{"current_version", withVersionRow ? std::to_string(v) : "0"},
                                   {"target_version", "13"}}));

            SQLiteState store;
            std::string err;
            ASSERT_TRUE(store.initialize(path, err)) << err;
            auto a = store.getSession("sessAAAAAAAA");
            ASSERT_TRUE(a);
            EXPECT_EQ(a->session_id, "rec-A");
            EXPECT_EQ(a->owner_id, "owner-1");
            EXPECT_EQ(a->game_name, "Game A");
            EXPECT_EQ(a->status, "uploading");
            EXPECT_EQ(a->created_at, 1000);
            EXPECT_EQ(a->ended_at, 2000);
            EXPECT_TRUE(a->peer_interacted);
            EXPECT_EQ(a->game_slug, v >= 4 ? "game-a" : "");
            EXPECT_EQ(a->igdb_id, v >= 4 ? 77 : 0);
            EXPECT_EQ(a->lobby_code, v >= 5 ? "ABC123" : "");
            EXPECT_EQ(a->mode, v >= 11 ? "free_play" : "quest");
            auto b = store.getSessionByUuid("rec-B");
            ASSERT_TRUE(b);
            EXPECT_EQ(b->error_message, "oops");
            EXPECT_EQ(b->ended_at, 0);

            auto f1 = store.getFile("fileAAAAAAA1");
            ASSERT_TRUE(f1);
            EXPECT_EQ(f1->session_id, "sessAAAAAAAA");
            EXPECT_EQ(f1->size_bytes, 1234);
            EXPECT_EQ(f1->status, "uploaded");
            EXPECT_EQ(f1->uploaded_at, 5000);
            EXPECT_EQ(f1->s3_key, "k/a.mp4");
            EXPECT_EQ(f1->retry_count, 1);
            auto f2 = store.getFile("fileAAAAAAA2");
            ASSERT_TRUE(f2);
            EXPECT_FALSE(f2->is_required);
            EXPECT_EQ(f2->error_message, "timeout");
            EXPECT_EQ(store.getFilesForSession("sessBBBBBBBB").size(), 1u);
            EXPECT_EQ(RawDb(path).integer("SELECT SUM(next_attempt_at) FROM files"), 0);
            // The migrated queue works: the CSV of the ended session is due now.
            auto next = store.getNextPendingFile();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->id, "fileAAAAAAA2");

            // The recordings it registered are known by their identities, as
            // issued: without a secret, as their files carry none.
            for (const auto& [id, owner] : {std::pair{"rec-A", "owner-1"}, std::pair{"rec-B", "owner-2"}}) {
                const auto issued = store.issuedRecording(id);
                ASSERT_TRUE(issued.has_value()) << id;
                EXPECT_EQ(issued->secret, "") << id;
                EXPECT_EQ(issued->ownerId, owner) << id;
                EXPECT_EQ(issued->deletedAtMs, 0) << id;
            }
            EXPECT_EQ(store.issuedRecording("rec-A")->gameName, "Game A");
            EXPECT_FALSE(store.issuedRecording("rec-never").has_value());

            EXPECT_EQ(store.getSetting("ptt.key").value_or("<none>"), v >= 7 ? "F13" : "<none>");
            auto job = store.getTranscriptionJob("jobAAAAAAAAA");
            EXPECT_EQ(job.has_value(), v >= 8);
            if (job) {
                EXPECT_EQ(job->status, "in_progress");
                EXPECT_EQ(job->attempts, 2);
                EXPECT_EQ(job->progress_percent, 35);
                EXPECT_EQ(job->error_code, v >= 9 ? "E1" : "");
                EXPECT_EQ(job->progress_updated_at_ms, v >= 10 ? 300 : 0);
            }
            // Foreign keys are on again after any rebuild: deleting cascades.
            EXPECT_TRUE(store.deleteSession("sessAAAAAAAA"));
            EXPECT_FALSE(store.getFile("fileAAAAAAA1"));
            EXPECT_FALSE(store.getTranscriptionJob("jobAAAAAAAAA"));
        }
    }
}

TEST_F(MigrationTest, RecordedVersionAboveThirteenIsRewritten) {
    auto path = build("v14.db", legacyFile(12, false) +
                                    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
                                    "INSERT INTO schema_version VALUES (14);");
    openAndCheck(path);
    EXPECT_TRUE(log_->has("sqlite.migration", {{"current_version", "14"}}));
}

// A version-12 file (the layout before identities) that an earlier version
// kept using after a newer one opened it: its recordings are known by their
// identities once it opens again, what the newer one issued or was told the
// user deleted stays so, and a deleted recording's identity is never
// registered again.
TEST_F(MigrationTest, IdentitiesCarryOverAndStayDeleted) {
    auto path = build("v12.db", legacyFile(12, true));
    {
        SQLiteState store;
        std::string err;
        ASSERT_TRUE(store.initialize(path, err)) << err;
        IssuedRecording issued;
        issued.sessionId = "rec-C";
        issued.secret = "5ec2e7";
        issued.ownerId = "owner-3";
        ASSERT_TRUE(store.issueRecording(issued, err)) << err;
        EXPECT_FALSE(store.issueRecording(issued, err)) << "issued once";
        ASSERT_TRUE(store.markRecordingDeleted("rec-A", 7, 8, err)) << err;
    }
    // An earlier version registers a recording of its own meanwhile.
    RawDb(path).exec("INSERT INTO sessions (id, session_id, owner_id, created_at) VALUES "
                     "('sessDDDDDDDD', 'rec-D', 'owner-4', 4000);");
    openAndCheck(path);
    SQLiteState store;
    std::string err;
    ASSERT_TRUE(store.initialize(path, err)) << err;
    EXPECT_EQ(store.issuedRecording("rec-C")->secret, "5ec2e7");
    EXPECT_EQ(store.issuedRecording("rec-D")->ownerId, "owner-4");
    const auto deleted = store.issuedRecording("rec-A");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_GT(deleted->deletedAtMs, 0);
    EXPECT_EQ(deleted->deletedDevice, 7u);
    EXPECT_EQ(deleted->deletedInode, 8u);
    RecordingRegistration again;
    again.sessionId = "rec-A";
    again.video = dir_.path() / "a.mp4";
    ASSERT_TRUE(store.deleteSession("sessAAAAAAAA"));
    EXPECT_EQ(store.registerRecording(again, err), "");
    EXPECT_EQ(err, "the recording rec-A was deleted");
}

TEST_F(MigrationTest, EmptyVersionTableMeansDetection) {
    auto path = build("noversionrow.db", legacyFile(2, false) + "CREATE TABLE schema_version (version INTEGER NOT NULL);");
    openAndCheck(path);
    EXPECT_EQ(RawDb(path).text("SELECT sql FROM sqlite_master WHERE name = 'files'").find("bytes_uploaded"),
              std::string::npos);
}

TEST_F(MigrationTest, UnreadableVersionFailsTheOpen) {
    auto path = build("badversion.db", legacyFile(12, false) + "CREATE TABLE schema_version (v INTEGER);");
    std::string before = state_test::dumpDatabase(path);
    std::string err;
    EXPECT_FALSE(open(path, err));
    EXPECT_EQ(err, "Failed to get schema version");
    EXPECT_TRUE(log_->has("sqlite.prepare_failed", {{"func", "getSchemaVersion"}}));
    EXPECT_TRUE(log_->has("sqlite.migration", {{"status", "failed"}, {"error", "cannot_read_schema_version"}}));
    EXPECT_EQ(state_test::dumpDatabase(path), before);
}

TEST_F(MigrationTest, VersionOneCarriesOnlyFilesOfKnownTriplets) {
    auto path = build("v1orphan.db", legacyFile(1, false) +
                                         "INSERT INTO files (id, triplet_id, file_type, file_path, filename, is_required) "
                                         "VALUES ('fileNOTRIPLET', 'tripMISSING', 'mp4', '/r/x.mp4', 'x.mp4', 1);");
    openAndCheck(path);
    RawDb raw(path);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM files"), 3);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM files WHERE id = 'fileNOTRIPLET'"), 0);
    EXPECT_TRUE(log_->has("sqlite.migration", {{"step", "v1_to_v2"}, {"status", "files_without_triplet_dropped"},
                                               {"count", "1"}}));
}

TEST_F(MigrationTest, VersionOneWithoutTripletsTableLeavesNoFiles) {
    std::string sql = legacyFile(1, true);
    sql += "DROP TABLE triplets;";
    auto path = build("v1notriplets.db", sql);
    openAndCheck(path);
    RawDb raw(path);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sessions"), 2);
}

// Rebuilds run with foreign keys off, so files whose session is missing (or
// a file without any `sessions` table) no longer make the copy fail; such
// rows are kept and reported, and the file opens on every later start.
TEST_F(MigrationTest, RebuildKeepsFilesWhoseSessionIsMissing) {
    struct Case {
        const char* name;
        std::string sql;
        long long files;
        const char* step;
        const char* orphans;
    } cases[] = {
        {"version 1 without sessions", filesTables(1) + [] {
             std::string r = rows(1);
             return r.substr(r.find("INSERT INTO triplets"));
         }(), 3, "v1_to_v2", "3"},
        {"version 2 with a file of a deleted session",
         legacyFile(2, true) + "DELETE FROM sessions WHERE id = 'sessBBBBBBBB';", 3, "v2_to_v3", "1"},
        {"version 2 without sessions",
         filesTables(2) + [] {
             std::string r = rows(2);
             return r.substr(r.find("INSERT INTO files"));
         }(), 3, "v2_to_v3", "3"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = build("orphans" + std::to_string(n++) + ".db", c.sql);
        openAndCheck(path);
        RawDb raw(path);
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM files"), c.files);
        EXPECT_EQ(raw.text("SELECT file_path FROM files WHERE id = 'fileAAAAAAA2'"), "/r/a_input.csv");
        EXPECT_TRUE(log_->has("sqlite.migration", {{"step", c.step}, {"status", "files_without_session_kept"},
                                                   {"count", c.orphans}}));
    }
}

// An old file with one of the two core tables missing gets it created empty
// instead of failing on every start.
TEST_F(MigrationTest, MissingCoreTableIsCreated) {
    struct Case {
        const char* name;
        std::string sql;
        const char* table;
    } cases[] = {
        {"sessions without files", sessionsTable(3) + "INSERT INTO sessions (id, session_id, owner_id, created_at) "
                                                      "VALUES ('sessAAAAAAAA', 'rec-A', '', 1);", "files"},
        {"sessions without files, version 5 recorded",
         sessionsTable(5) + "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (5);",
         "files"},
        {"files without sessions", filesTables(3), "sessions"},
        {"files without sessions, version 5 recorded",
         filesTables(3) + "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (5);",
         "sessions"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = build("missing" + std::to_string(n++) + ".db", c.sql);
        openAndCheck(path);
        EXPECT_TRUE(log_->has("sqlite.migration", {{"action", "create_missing_table"}, {"table", c.table}}));
    }
    EXPECT_EQ(RawDb(dir_ / "missing0.db").text("SELECT session_id FROM sessions"), "rec-A");
}

// A rebuild that fails rolls back: the file is left exactly as it was. This
// old table allowed a NULL file name, which the rebuilt one refuses.
TEST_F(MigrationTest, FailedRebuildLeavesTheFileUntouched) {
    auto path = build("badrow.db",
                      sessionsTable(2) +
                          "CREATE TABLE files (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, file_type TEXT, "
                          "file_path TEXT, filename TEXT, size_bytes INTEGER DEFAULT 0, "
                          "bytes_uploaded INTEGER DEFAULT 0, is_required INTEGER, status TEXT, "
                          "retry_count INTEGER DEFAULT 0, uploaded_at INTEGER, s3_key TEXT, error_message TEXT);"
                          "INSERT INTO sessions (id, session_id, owner_id, created_at) VALUES ('s1', 'r1', '', 1);"
                          "INSERT INTO files (id, session_id, file_type, file_path, filename, is_required, status) "
                          "VALUES ('f1', 's1', 'mp4', '/r/a.mp4', 'a.mp4', 1, 'pending'),"
                          " ('f2', 's1', 'mp4', '/r/b.mp4', NULL, 1, 'pending');");
    std::string before = state_test::dumpDatabase(path);
    std::string err;
    SQLiteState store;
    EXPECT_FALSE(store.initialize(path, err));
    EXPECT_NE(err.find("NOT NULL constraint failed: files_new.filename"), std::string::npos) << err;
    EXPECT_FALSE(store.isInitialized());
    EXPECT_EQ(state_test::dumpDatabase(path), before);
    EXPECT_FALSE(log_->has("sqlite.migration", {{"step", "v2_to_v3"}}));
}

}  // namespace
