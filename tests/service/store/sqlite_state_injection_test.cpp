// Outside text reaches SQL only as bound values: text that looks like SQL,
// NUL bytes, invalid UTF-8 and very long strings are stored and read back
// unchanged, and never widen a query.
#include <gtest/gtest.h>

#include "service/store/sqlite_state.h"
#include "state_test_support.h"

namespace {

using state_test::RawDb;
using state_test::StoreTest;

std::vector<std::string> hostileTexts() {
    return {
        "'",
        "' OR '1'='1",
        "\"; DROP TABLE files; --",
        "'); DELETE FROM sessions; --",
        "x' UNION SELECT id, session_id FROM sessions --",
        std::string("nul\0inside", 10),
        std::string("\0", 1),
        "%s%n%x",
        "back\\slash\nnew line",
        "\xc3\xbcn\xc3\xaf \xf0\x9f\x8e\xae",
        "\xff\xfe not utf-8",
        std::string(1 << 20, 'x') + "'",
    };
}

std::string label(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 40)) out += (c >= 32 && c < 127) ? c : '?';
    return out + " (" + std::to_string(text.size()) + " bytes)";
}

using InjectionTest = StoreTest;

TEST_F(InjectionTest, HostileTextRoundTripsThroughEveryColumn) {
    int n = 0;
    for (const auto& text : hostileTexts()) {
        SCOPED_TRACE(label(text));
        const std::string recording = "rec-" + std::to_string(n++) + text;
        auto sid = store_.createSession(recording, text, text, text, text, 5, text, text, text);
        ASSERT_EQ(sid.size(), 12u);
        auto s = store_.getSessionByUuid(recording);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->id, sid);
        EXPECT_EQ(s->session_id, recording);
        EXPECT_EQ(s->owner_id, text);
        EXPECT_EQ(s->game_name, text);
        EXPECT_EQ(s->game_slug, text);
        EXPECT_EQ(s->game_store_id, text);
        EXPECT_EQ(s->lobby_id, text);
        EXPECT_EQ(s->lobby_code, text);
        EXPECT_EQ(s->mode, text);
        ASSERT_TRUE(store_.updateSessionStatus(sid, "failed", text));
        EXPECT_EQ(store_.getSession(sid)->error_message, text);

        auto fid = store_.addFile(sid, text, dir_ / ("f" + text), false, "pending");
        ASSERT_EQ(fid.size(), 12u);
        auto f = store_.getFile(fid);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->file_type, text);
        EXPECT_EQ(f->file_path, (dir_ / ("f" + text)).string());
        EXPECT_EQ(f->filename, "f" + text);
        ASSERT_TRUE(store_.updateFileStatus(fid, "failed", "", text));
        EXPECT_EQ(store_.getFile(fid)->error_message, text);
        ASSERT_TRUE(store_.updateFileStatus(fid, "uploaded", text, ""));
        EXPECT_EQ(store_.getFile(fid)->s3_key, text);

        ASSERT_TRUE(store_.setSetting(text, text));
        EXPECT_EQ(store_.getSetting(text).value_or("<none>"), text);

        auto jid = store_.enqueueTranscriptionJob(sid, text, text, text);
        ASSERT_EQ(jid.size(), 12u);
        ASSERT_TRUE(store_.markTranscriptionJobFailed(jid, text, text));
        auto j = store_.getTranscriptionJob(jid);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->mic_path, text);
        EXPECT_EQ(j->transcript_path, text);
        EXPECT_EQ(j->model_id, text);
        EXPECT_EQ(j->error_message, text);
        EXPECT_EQ(j->error_code, text);
    }
    const long long count = static_cast<long long>(hostileTexts().size());
    RawDb raw(dbPath());
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sessions"), count);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM files"), count);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM app_settings"), count);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
}

TEST_F(InjectionTest, HostileTextNeverWidensAQuery) {
    auto a = endedSession("rec-a", 1000);
    auto b = endedSession("rec-b", 2000);
    file(a, "mp4", "a.mp4");
    file(b, "mp4", "b.mp4");
    ASSERT_TRUE(store_.setSetting("ptt.key", "F13"));
    ASSERT_FALSE(store_.enqueueTranscriptionJob(a, "m", "t", "x").empty());

    for (const auto& text : hostileTexts()) {
        SCOPED_TRACE(label(text));
        EXPECT_FALSE(store_.getSession(text));
        EXPECT_FALSE(store_.getSessionByUuid(text));
        EXPECT_FALSE(store_.getFile(text));
        EXPECT_FALSE(store_.getSessionForFile(text));
        EXPECT_TRUE(store_.getFilesForSession(text).empty());
        EXPECT_FALSE(store_.getSetting(text));
        EXPECT_FALSE(store_.getTranscriptionJob(text));
        EXPECT_FALSE(store_.getTranscriptionJobForSession(text));
        EXPECT_EQ(store_.getSessionCountByStatus(text), 0);
        EXPECT_EQ(store_.getFileCountByStatus(text), 0);
        EXPECT_EQ(store_.pauseSessionUploads(text), 0);
        EXPECT_EQ(store_.releaseHeldFiles(text), 0);
        EXPECT_EQ(store_.failPendingSidecarsForSession(text, text), 0);
        EXPECT_FALSE(store_.endSession(text, 0));
        EXPECT_FALSE(store_.updateFileStatus(text, "failed", "", ""));
        EXPECT_FALSE(store_.markTranscriptionJobDone(text));
        EXPECT_FALSE(store_.deleteSession(text));
        EXPECT_FALSE(store_.tableExists(text));
        EXPECT_FALSE(store_.columnExists(text, "id"));
        EXPECT_FALSE(store_.columnExists("files", text));
    }
    EXPECT_FALSE(store_.columnExists("files); DROP TABLE files; --", "id"));
    EXPECT_TRUE(store_.tableExists("files"));
    EXPECT_TRUE(store_.columnExists("files", "next_attempt_at"));

    RawDb raw(dbPath());
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sessions"), 2);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM files WHERE status = 'pending'"), 2);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM transcription_jobs WHERE status = 'pending'"), 1);
    EXPECT_EQ(store_.getSetting("ptt.key").value_or("-"), "F13");
}

TEST_F(InjectionTest, KeysDifferingAfterANulByteStayApart) {
    const std::string plain = "ptt.key";
    const std::string withNul = std::string("ptt.key\0evil", 12);
    ASSERT_TRUE(store_.setSetting(plain, "F13"));
    ASSERT_TRUE(store_.setSetting(withNul, "other"));
    EXPECT_EQ(store_.getSetting(plain).value_or("-"), "F13");
    EXPECT_EQ(store_.getSetting(withNul).value_or("-"), "other");
    EXPECT_FALSE(store_.getSetting(std::string("ptt.key\0", 8)));
}

}  // namespace
