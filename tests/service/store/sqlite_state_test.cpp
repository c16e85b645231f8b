// Opening and closing the store, sessions and files, and settings, against a
// real database file in a temporary directory.
#include "service/store/sqlite_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "state_test_support.h"

namespace {

using corvanta::SQLiteState;
using state_test::LogCapture;
using state_test::RawDb;
using state_test::StoreTest;

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST(SQLiteStateOpen, FreshFileInMissingDirectoryGetsSchema13) {
    corvanta_test::TempDir dir;
    LogCapture log(dir / "logs");
    auto path = dir / "a" / "b" / "upload_state.db";
    SQLiteState store;
    EXPECT_FALSE(store.isInitialized());
    std::string err;
    ASSERT_TRUE(store.initialize(path, err)) << err;
    EXPECT_TRUE(store.isInitialized());
    EXPECT_EQ(store.getSchemaVersion(), 13);

    EXPECT_TRUE(log.has("sqlite.migration", {{"current_version", "0"}, {"target_version", "13"}}));
    EXPECT_TRUE(log.has("sqlite.migration", {{"action", "fresh_install"}}));

    RawDb raw(path);
    EXPECT_EQ(state_test::joinRows(raw.rows(
                  "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' "
                  "ORDER BY type, name")),
              "index|idx_files_filename\nindex|idx_files_session\nindex|idx_files_session_type_status\n"
              "index|idx_files_status\n"
              "index|idx_sessions_status\n"
              "index|idx_transcription_jobs_status\n"
              "index|idx_upload_queue_order\nindex|idx_upload_queue_retry\n"
              "table|app_settings\ntable|files\ntable|recording_identities\ntable|schema_version\ntable|sessions\n"
              "table|transcription_jobs\ntable|upload_queue\n"
              "trigger|upload_queue_file_delete\ntrigger|upload_queue_file_insert\n"
              "trigger|upload_queue_file_update\ntrigger|upload_queue_session_delete\n"
              "trigger|upload_queue_session_insert\ntrigger|upload_queue_session_update\n"
              "trigger|upload_queue_video_delete\ntrigger|upload_queue_video_insert\n"
              "trigger|upload_queue_video_update\n");
    EXPECT_EQ(raw.text("SELECT group_concat(version) FROM schema_version"), "13");
}

// A database an earlier version left readable by every local user (0644,
// and its -wal and -shm beside it, another connection still open) is
// narrowed to its owner when the store opens it.
TEST(SQLiteStateOpen, AFileReadableByOthersIsNarrowedToItsOwner) {
    corvanta_test::TempDir dir;
    const auto path = dir / "upload_state.db";
    std::string err;
    {
        SQLiteState store;
        ASSERT_TRUE(store.initialize(path, err)) << err;
    }
    RawDb raw(path);
    raw.exec("CREATE TABLE IF NOT EXISTS earlier (x); INSERT INTO earlier VALUES (1)");
    const std::vector<std::string> files = {path.string(), path.string() + "-wal", path.string() + "-shm"};
    for (const std::string& file : files) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        std::filesystem::permissions(file, std::filesystem::perms(0644));
    }
    SQLiteState store;
    ASSERT_TRUE(store.initialize(path, err)) << err;
    for (const std::string& file : files) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
    EXPECT_EQ(raw.text("SELECT x FROM earlier"), "1");
}

TEST(SQLiteStateOpen, ReopenKeepsEverythingAndOneVersionRow) {
    corvanta_test::TempDir dir;
    auto path = dir / "upload_state.db";
    std::string err;
    {
        SQLiteState store;
        ASSERT_TRUE(store.initialize(path, err)) << err;
        auto s = store.createSession("rec-1", "owner", "Game", "", "", 0, "", "", "");
        ASSERT_FALSE(store.addFile(s, "mp4", dir / "x.mp4", true, "pending").empty());
        ASSERT_TRUE(store.setSetting("ptt.enabled", "true"));
    }
    std::string before = state_test::dumpDatabase(path);
    {
        SQLiteState store;
        ASSERT_TRUE(store.initialize(path, err)) << err;
    }
    EXPECT_EQ(state_test::dumpDatabase(path), before);
    EXPECT_EQ(RawDb(path).integer("SELECT COUNT(*) FROM schema_version"), 1);
}

TEST(SQLiteStateOpen, SecondInitializeFailsAndStoreStaysUsable) {
    corvanta_test::TempDir dir;
    SQLiteState store;
    std::string err;
    ASSERT_TRUE(store.initialize(dir / "one.db", err)) << err;
    err.clear();
    EXPECT_FALSE(store.initialize(dir / "two.db", err));
    EXPECT_EQ(err, "Database already initialized");
    EXPECT_FALSE(std::filesystem::exists(dir / "two.db"));
    EXPECT_TRUE(store.setSetting("k", "v"));
    EXPECT_EQ(store.getSetting("k").value_or("-"), "v");
}

TEST(SQLiteStateOpen, ShutdownIsIdempotentAndStoreReopens) {
    corvanta_test::TempDir dir;
    SQLiteState never;
    never.shutdown();
    never.shutdown();
    EXPECT_FALSE(never.isInitialized());

    SQLiteState store;
    std::string err;
    ASSERT_TRUE(store.initialize(dir / "s.db", err)) << err;
    store.shutdown();
    store.shutdown();
    EXPECT_FALSE(store.isInitialized());
    ASSERT_TRUE(store.initialize(dir / "s.db", err)) << err;
    EXPECT_TRUE(store.isInitialized());
}

TEST(SQLiteStateOpen, FailuresLeaveTheStoreClosed) {
    corvanta_test::TempDir dir;
    corvanta_test::writeFile(dir / "blocker", "not a directory");
    corvanta_test::writeFile(dir / "garbage.db", std::string(4096, 'G'));
    std::filesystem::create_directory(dir / "a_directory.db");
    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* errorPrefix;
    } cases[] = {
        {"parent cannot be created", dir / "blocker" / "sub" / "s.db", "Failed to create directory: "},
        {"path is a directory", dir / "a_directory.db", "Failed to open database: "},
        {"not a database", dir / "garbage.db", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SQLiteState store;
        std::string err;
        EXPECT_FALSE(store.initialize(c.path, err));
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(err.rfind(c.errorPrefix, 0), 0u) << err;
        EXPECT_FALSE(store.isInitialized());
    }
    // A file that is not a database is refused, not overwritten.
    EXPECT_EQ(corvanta_test::readFile(dir / "garbage.db"), std::string(4096, 'G'));
}

TEST(SQLiteStateOpen, ClosedStoreAnswersNeutrally) {
    corvanta_test::TempDir dir;
    LogCapture log(dir / "logs");
    SQLiteState store;
    EXPECT_EQ(store.createSession("r", "o", "g", "", "", 0, "", "", ""), "");
    EXPECT_FALSE(store.getSession("x"));
    EXPECT_FALSE(store.getSessionByUuid("r"));
    EXPECT_FALSE(store.endSession("x", 0));
    EXPECT_EQ(store.addFile("x", "mp4", dir / "a.mp4", true, "pending"), "");
    EXPECT_FALSE(store.getNextPendingFile());
    EXPECT_EQ(store.getPendingFileCount(), 0);
    EXPECT_TRUE(store.getUploadHistory(10).empty());
    EXPECT_EQ(store.pauseSessionUploads("*"), 0);
    EXPECT_EQ(store.resetFailedUploads(), 0);
    EXPECT_EQ(store.getTotalUploadedBytes(), 0);
    EXPECT_FALSE(store.setSetting("k", "v"));
    EXPECT_FALSE(store.getSetting("k"));
    EXPECT_EQ(store.enqueueTranscriptionJob("s", "m", "t", "model"), "");
    EXPECT_FALSE(store.claimNextPendingTranscriptionJob());

    EXPECT_TRUE(log.has("sqlite.prepare_failed", {{"func", "createSession"}}));
    EXPECT_TRUE(log.has("sqlite.prepare_failed", {{"func", "getNextPendingFile"}}));
    EXPECT_FALSE(log.has("sqlite.prepare_failed", {{"func", "getSessionByUuid"}}));
    EXPECT_FALSE(log.has("sqlite.prepare_failed", {{"func", "setSetting"}}));
    EXPECT_FALSE(log.has("sqlite.prepare_failed", {{"func", "getSetting"}}));
}

TEST(SQLiteStateOpen, MoveTransfersTheConnection) {
    corvanta_test::TempDir dir;
    SQLiteState a;
    std::string err;
    ASSERT_TRUE(a.initialize(dir / "a.db", err)) << err;
    ASSERT_TRUE(a.setSetting("who", "a"));

    SQLiteState b(std::move(a));
    EXPECT_FALSE(a.isInitialized());  // NOLINT(bugprone-use-after-move): moved-from is closed
    EXPECT_EQ(b.getSetting("who").value_or("-"), "a");

    SQLiteState c;
    ASSERT_TRUE(c.initialize(dir / "c.db", err)) << err;
    c = std::move(b);
    EXPECT_FALSE(b.isInitialized());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.getSetting("who").value_or("-"), "a");
    // c's own connection was closed, so another store can open its file.
    SQLiteState d;
    ASSERT_TRUE(d.initialize(dir / "c.db", err)) << err;
}

// Another connection (a second process, a tool, a test looking at the file)
// holds the write lock for a moment: the store waits for it, opening and
// writing, instead of failing with "database is locked".
TEST(SQLiteStateOpen, WaitsForALockAnotherConnectionHolds) {
    corvanta_test::TempDir dir;
    const auto path = dir / "upload_state.db";
    SQLiteState writer;
    std::string err;
    ASSERT_TRUE(writer.initialize(path, err)) << err;

    RawDb other(path);
    other.exec("BEGIN EXCLUSIVE");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        other.exec("COMMIT");
    });
    SQLiteState reader;
    const bool opened = reader.initialize(path, err);
    const std::string id = writer.createSession("rec-1", "owner", "Game", "", "", 0, "", "", "quest");
    release.join();
    EXPECT_TRUE(opened) << err;
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(reader.getSession(id).has_value());
}

TEST(SQLiteStateIds, TwelveCharactersFromTheAlphabetAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::vector<std::vector<std::string>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&results, t] {
            for (int i = 0; i < kPerThread; ++i) results[t].push_back(SQLiteState::generateUUID12());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& list : results) {
        for (const auto& id : list) {
            ASSERT_EQ(id.size(), 12u);
            ASSERT_EQ(id.find_first_not_of(kAlphabet), std::string::npos) << id;
            all.insert(id);
        }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

using SessionsTest = StoreTest;

TEST_F(SessionsTest, CreateStoresNullsForEmptyTextsAndDefaultsTheMode) {
    auto before = SQLiteState::getCurrentTimestamp();
    auto id = store_.createSession("rec-1", "", "Game", "", "", 42, "", "", "");
    ASSERT_EQ(id.size(), 12u);
    EXPECT_TRUE(log_->has("sqlite.session_create",
                          {{"db_id", id}, {"session_id", "rec-1"}, {"igdb_id", "42"}, {"mode", "quest"}}));

    RawDb raw(dbPath());
    EXPECT_EQ(state_test::joinRows(raw.rows(
                  "SELECT owner_id, game_slug, game_store_id, lobby_id, lobby_code, mode, status, "
                  "ended_at, created_at = started_at FROM sessions")),
              "|NULL|NULL|NULL|NULL|quest|recording|NULL|1\n");

    auto s = store_.getSession(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->session_id, "rec-1");
    EXPECT_EQ(s->game_name, "Game");
    EXPECT_EQ(s->game_slug, "");
    EXPECT_EQ(s->igdb_id, 42);
    EXPECT_EQ(s->mode, "quest");
    EXPECT_EQ(s->status, "recording");
    EXPECT_GE(s->created_at, before);
    EXPECT_EQ(s->ended_at, 0);
    EXPECT_FALSE(s->peer_interacted);

    auto full = store_.createSession("rec-2", "u", "G", "slug", "store", 7, "lobby", "ABC123", "free_play");
    auto f = store_.getSession(full);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->game_slug, "slug");
    EXPECT_EQ(f->game_store_id, "store");
    EXPECT_EQ(f->lobby_id, "lobby");
    EXPECT_EQ(f->lobby_code, "ABC123");
    EXPECT_EQ(f->mode, "free_play");
    EXPECT_EQ(store_.getSessionByUuid("rec-2").value_or(corvanta::Session{}).id, full);
    EXPECT_FALSE(store_.getSessionByUuid("rec-3"));
}

TEST_F(SessionsTest, DuplicateRecordingIdIsRefused) {
    ASSERT_FALSE(store_.createSession("rec-1", "o", "G", "", "", 0, "", "", "").empty());
    EXPECT_EQ(store_.createSession("rec-1", "o", "G", "", "", 0, "", "", ""), "");
    EXPECT_TRUE(log_->has("sqlite.session_create", {{"status", "failed"}, {"session_id", "rec-1"}}));
    EXPECT_EQ(store_.getSessionCountByStatus("recording"), 1);
}

TEST_F(SessionsTest, EndAndStatusUpdates) {
    auto id = store_.createSession("rec-1", "o", "G", "", "", 0, "", "", "");
    auto before = SQLiteState::getCurrentTimestamp();
    EXPECT_TRUE(store_.endSession(id, 0));
    auto s = store_.getSession(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, "uploading");
    EXPECT_GE(s->ended_at, before);
    EXPECT_TRUE(log_->has("sqlite.session_end", {{"session_id", id}, {"ok", "true"}}));

    EXPECT_TRUE(store_.endSession(id, 1234));
    EXPECT_EQ(store_.getSession(id)->ended_at, 1234);

    EXPECT_FALSE(store_.endSession("nope", 0));
    EXPECT_TRUE(log_->has("sqlite.session_end", {{"session_id", "nope"}, {"ok", "false"}}));

    EXPECT_TRUE(store_.updateSessionStatus(id, "failed", "too small"));
    EXPECT_TRUE(store_.updateSessionStatus(id, "completed", ""));
    s = store_.getSession(id);
    EXPECT_EQ(s->status, "completed");
    EXPECT_EQ(s->error_message, "too small");  // an empty reason keeps the earlier one
    EXPECT_FALSE(store_.updateSessionStatus("nope", "completed", ""));

    EXPECT_EQ(store_.getIncompleteSessions().size(), 0u);
    auto open = store_.createSession("rec-2", "o", "G", "", "", 0, "", "", "");
    auto incomplete = store_.getIncompleteSessions();
    ASSERT_EQ(incomplete.size(), 1u);
    EXPECT_EQ(incomplete[0].id, open);
}

TEST_F(SessionsTest, AddFileRecordsSizeNameAndInitialStatus) {
    auto s = store_.createSession("rec-1", "o", "G", "", "", 0, "", "", "");
    corvanta_test::writeFile(dir_ / "clip.mp4", std::string(1500, 'v'));
    struct Case {
        const char* initial;
        const char* stored;
    } cases[] = {{"pending", "pending"}, {"held", "held"}, {"paused", "pending"}, {"HELD", "pending"},
                 {"", "pending"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        auto id = store_.addFile(s, "mp4", dir_ / "clip.mp4", true, c.initial);
        ASSERT_EQ(id.size(), 12u);
        auto f = store_.getFile(id);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->status, c.stored);
        EXPECT_EQ(f->size_bytes, 1500);
        EXPECT_EQ(f->filename, "clip.mp4");
        EXPECT_EQ(f->file_path, (dir_ / "clip.mp4").string());
        EXPECT_TRUE(f->is_required);
        EXPECT_EQ(f->retry_count, 0);
        EXPECT_TRUE(log_->has("sqlite.file_add", {{"db_id", id}, {"size_bytes", "1500"},
                                                  {"required", "true"}, {"upload_status", c.stored}}));
    }

    auto missing = store_.addFile(s, "csv", dir_ / "gone_input.csv", false, "pending");
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(store_.getFile(missing)->size_bytes, 0);
    EXPECT_FALSE(store_.getFile(missing)->is_required);
    EXPECT_EQ(store_.getFilesForSession(s).size(), 6u);

    EXPECT_EQ(store_.addFile("no-such-session", "mp4", dir_ / "clip.mp4", true, "pending"), "");
    EXPECT_TRUE(log_->has("sqlite.file_add", {{"status", "failed"}, {"session", "no-such-session"}}));
    EXPECT_FALSE(store_.getFile("no-such-file"));
    EXPECT_TRUE(store_.getFilesForSession("no-such-session").empty());
}

// An operation that turns foreign keys off (as a table rebuild does) or
// leaves a transaction open does not hand that to the next operation on the
// same pooled connection: a file still needs its session.
TEST_F(SessionsTest, APooledConnectionComesBackAsItWasOpened) {
    std::string err;
    ASSERT_TRUE(store_.executeSQL("PRAGMA foreign_keys = OFF", err)) << err;
    ASSERT_TRUE(store_.executeSQL("BEGIN", err)) << err;
    EXPECT_EQ(store_.addFile("no-such-session", "mp4", dir_ / "clip.mp4", true, "pending"), "");
    EXPECT_TRUE(store_.getFilesForSession("no-such-session").empty());
    const std::string s = store_.createSession("rec-1", "owner", "Game", "", "", 0, "", "", "");
    ASSERT_FALSE(s.empty());
    EXPECT_FALSE(store_.addFile(s, "mp4", dir_ / "clip.mp4", true, "pending").empty());
}

TEST_F(SessionsTest, FileStatusSetsTheColumnsTiedToIt) {
    auto s = store_.createSession("rec-1", "o", "G", "", "", 0, "", "", "");
    auto id = file(s, "mp4", "a.mp4");

    struct Step {
        const char* status;
        const char* key;
        const char* reason;
        const char* wantError;  // stored error_message
        const char* wantKey;    // stored s3_key
        bool wantUploadedAt;
    } steps[] = {
        {"failed", "", "", "upload_failed_missing_reason", "", false},
        {"pending", "", "ignored", "", "", false},
        {"failed", "", "network down", "network down", "", false},
        {"paused", "", "ignored", "network down", "", false},
        {"uploading", "", "", "", "", false},
        {"uploaded", "k/1", "", "", "k/1", true},
        {"uploaded", "", "", "", "k/1", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.status) + "/" + step.reason);
        EXPECT_TRUE(store_.updateFileStatus(id, step.status, step.key, step.reason));
        auto f = store_.getFile(id);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->status, step.status);
        EXPECT_EQ(f->error_message, step.wantError);
        EXPECT_EQ(f->s3_key, step.wantKey);
        EXPECT_EQ(f->uploaded_at > 0, step.wantUploadedAt);
    }
    EXPECT_TRUE(log_->has("sqlite.file_status", {{"file_id", id}, {"status", "failed"},
                                                 {"reason", "upload_failed_missing_reason"}, {"ok", "true"}}));
    EXPECT_FALSE(store_.updateFileStatus("nope", "uploaded", "k", ""));
    EXPECT_TRUE(log_->has("sqlite.file_status", {{"file_id", "nope"}, {"ok", "false"}}));
}

// The size a file had when it went up replaces the one it was registered
// with, so the uploaded-bytes counter adds what was sent.
TEST_F(SessionsTest, MarkUploadedRecordsTheSizeSent) {
    auto s = store_.createSession("rec-1", "o", "G", "", "", 0, "", "", "");
    corvanta_test::writeFile(dir_ / "grown.mp4", std::string(100, 'v'));
    auto grown = store_.addFile(s, "mp4", dir_ / "grown.mp4", true, "pending");
    auto other = file(s, "csv", "other.csv");
    ASSERT_TRUE(store_.updateFileStatus(other, "uploaded", "k/other", ""));
    const int64_t before = store_.getTotalUploadedBytes();
    ASSERT_TRUE(store_.updateFileStatus(grown, "failed", "", "earlier failure"));

    ASSERT_TRUE(store_.markFileUploaded(grown, "k/grown", 5000));
    auto f = store_.getFile(grown);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, "uploaded");
    EXPECT_EQ(f->s3_key, "k/grown");
    EXPECT_EQ(f->size_bytes, 5000);
    EXPECT_EQ(f->error_message, "");
    EXPECT_GT(f->uploaded_at, 0);
    EXPECT_EQ(store_.getTotalUploadedBytes(), before + 5000);
    EXPECT_TRUE(log_->has("sqlite.file_status", {{"file_id", grown}, {"status", "uploaded"},
                                                 {"size_bytes", "5000"}, {"ok", "true"}}));
    EXPECT_FALSE(store_.markFileUploaded("nope", "k", 1));
}

TEST_F(SessionsTest, FailPendingSidecarsTouchesOnlyWaitingSidecars) {
    auto s = endedSession("rec-1");
    auto other = endedSession("rec-2");
    auto mp4 = file(s, "mp4", "a.mp4");
    auto csvPending = file(s, "csv", "a_input.csv");
    auto jsonUploading = file(s, "json", "a_meta.json");
    auto csvUploaded = file(s, "csv", "b_input.csv");
    auto csvHeld = store_.addFile(s, "csv", dir_ / "c_input.csv", false, "held");
    auto otherCsv = file(other, "csv", "o_input.csv");
    store_.updateFileStatus(jsonUploading, "uploading", "", "");
    store_.updateFileStatus(csvUploaded, "uploaded", "k", "");

    EXPECT_EQ(store_.failPendingSidecarsForSession(s, "video_too_small"), 2);
    EXPECT_TRUE(log_->has("sqlite.sidecars_failed", {{"session_id", s}, {"count", "2"}, {"reason", "video_too_small"}}));
    EXPECT_EQ(store_.getFile(csvPending)->status, "failed");
    EXPECT_EQ(store_.getFile(csvPending)->error_message, "video_too_small");
    EXPECT_EQ(store_.getFile(jsonUploading)->status, "failed");
    EXPECT_EQ(store_.getFile(mp4)->status, "pending");
    EXPECT_EQ(store_.getFile(csvUploaded)->status, "uploaded");
    EXPECT_EQ(store_.getFile(csvHeld)->status, "held");
    EXPECT_EQ(store_.getFile(otherCsv)->status, "pending");

    EXPECT_EQ(store_.failPendingSidecarsForSession(s, "again"), 0);
    EXPECT_TRUE(log_->has("sqlite.sidecars_failed", {{"session_id", s}, {"count", "0"}}));
}

TEST_F(SessionsTest, RetryCountNeverGoesBelowZero) {
    auto s = endedSession("rec-1");
    auto id = file(s, "mp4", "a.mp4");
    EXPECT_TRUE(store_.decrementRetryCount(id));
    EXPECT_EQ(store_.getFile(id)->retry_count, 0);
    EXPECT_TRUE(store_.incrementRetryCount(id));
    EXPECT_TRUE(store_.incrementRetryCount(id));
    EXPECT_EQ(store_.getFile(id)->retry_count, 2);
    EXPECT_TRUE(store_.decrementRetryCount(id));
    EXPECT_EQ(store_.getFile(id)->retry_count, 1);
    EXPECT_FALSE(store_.incrementRetryCount("nope"));
    EXPECT_FALSE(store_.decrementRetryCount("nope"));
    EXPECT_FALSE(store_.setNextAttemptAt("nope", 1));
}

TEST_F(SessionsTest, DeleteCascadesToFilesAndTranscriptionJob) {
    auto s = endedSession("rec-1");
    auto keep = endedSession("rec-2");
    auto f1 = file(s, "mp4", "a.mp4");
    file(s, "csv", "a_input.csv");
    auto kept = file(keep, "mp4", "b.mp4");
    ASSERT_FALSE(store_.enqueueTranscriptionJob(s, "mic.wav", "t.txt", "model").empty());
    EXPECT_EQ(store_.getSessionForFile(f1).value_or(corvanta::Session{}).id, s);

    EXPECT_TRUE(store_.deleteSession(s));
    EXPECT_TRUE(log_->has("sqlite.session_delete", {{"session_id", s}, {"ok", "true"}}));
    EXPECT_FALSE(store_.getSession(s));
    EXPECT_TRUE(store_.getFilesForSession(s).empty());
    EXPECT_FALSE(store_.getSessionForFile(f1));
    EXPECT_FALSE(store_.getTranscriptionJobForSession(s));
    EXPECT_TRUE(store_.getFile(kept));

    EXPECT_FALSE(store_.deleteSession(s));
    EXPECT_TRUE(log_->has("sqlite.session_delete", {{"session_id", s}, {"ok", "false"}}));
}

using SettingsTest = StoreTest;

TEST_F(SettingsTest, WritesReplaceAndReadsAreExact) {
    EXPECT_FALSE(store_.getSetting("ptt.key"));
    EXPECT_TRUE(store_.setSetting("ptt.key", ""));
    EXPECT_EQ(store_.getSetting("ptt.key").value_or("-"), "");

    EXPECT_TRUE(store_.setSetting("auto_upload_enabled", "true"));
    RawDb raw(dbPath());
    auto firstAt = raw.integer("SELECT updated_at FROM app_settings WHERE key = 'auto_upload_enabled'");
    EXPECT_TRUE(store_.setSetting("auto_upload_enabled", "false"));
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM app_settings WHERE key = 'auto_upload_enabled'"), 1);
    EXPECT_GE(raw.integer("SELECT updated_at FROM app_settings WHERE key = 'auto_upload_enabled'"), firstAt);
    EXPECT_EQ(store_.getSetting("auto_upload_enabled").value_or("-"), "false");
    EXPECT_FALSE(store_.getSetting("AUTO_UPLOAD_ENABLED"));  // keys are case-sensitive
}

}  // namespace
