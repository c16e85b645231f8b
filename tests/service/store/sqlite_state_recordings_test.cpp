// Registering a finished recording in one step: the session with the
// recording's own times, its video and input log, ended together; and on a
// full disk, nothing of it at all, until there is room again.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "service/store/sqlite_state.h"
#include "support/full_disk.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

corvanta::RecordingRegistration recordingIn(const fs::path& folder, const std::string& id) {
    corvanta::RecordingRegistration r;
    r.sessionId = id;
    r.ownerId = "user-1";
    r.gameName = "Hero Quest";
    r.gameSlug = "hero-quest";
    r.igdbId = 7;
    r.mode = "free_play";
    r.startedAtMs = 1'700'000'000'000;
    r.endedAtMs = 1'700'000'060'000;
    r.video = folder / (id + ".mp4");
    r.inputLog = folder / (id + "_input.csv");
    return r;
}

TEST(SQLiteStateRecordings, ARecordingIsRegisteredWholeWithItsOwnTimes) {
    corvanta_test::TempDir dir;
    corvanta::SQLiteState state;
    std::string err;
    ASSERT_TRUE(state.initialize(dir / "upload_state.db", err)) << err;
    const corvanta::RecordingRegistration r = recordingIn(dir.path(), "rec-1");
    corvanta_test::writeFile(r.video, "video");
    const std::string id = state.registerRecording(r, err);
    ASSERT_FALSE(id.empty()) << err;

    const auto session = state.getSession(id);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->session_id, "rec-1");
    EXPECT_EQ(session->game_name, "Hero Quest");
    EXPECT_EQ(session->mode, "free_play");
    EXPECT_EQ(session->status, "uploading");
    EXPECT_EQ(session->started_at, r.startedAtMs);
    EXPECT_EQ(session->ended_at, r.endedAtMs);
    EXPECT_GT(session->created_at, r.endedAtMs);  // registered now
    const auto files = state.getFilesForSession(id);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].file_type, "mp4");
    EXPECT_EQ(files[0].size_bytes, 5);
    EXPECT_EQ(files[1].file_type, "csv");
    EXPECT_FALSE(files[1].is_required);
    EXPECT_TRUE(state.isFileRegistered(r.video.string()));
    EXPECT_TRUE(state.isFileRegistered(r.inputLog.string()));
    EXPECT_FALSE(state.isFileRegistered((dir / "other.mp4").string()));
    ASSERT_TRUE(state.getNextPendingFile().has_value());

    // The same recording again is refused and adds nothing.
    EXPECT_TRUE(state.registerRecording(r, err).empty());
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(state.getFileCountByStatus("pending"), 2);

    state.shutdown();
    EXPECT_TRUE(state.registerRecording(recordingIn(dir.path(), "rec-2"), err).empty());
    EXPECT_EQ(err, "Database not initialized");
}

// On a full disk the store refuses the recording and keeps no part of it (no
// session without its files, no file without its end); with room again, the
// same registration goes through.
TEST(SQLiteStateRecordings, AFullDiskRefusesAWholeRecordingAndNothingLessTillThereIsRoom) {
    corvanta_test::TempDir dir;
    const fs::path folder = dir / "store";
    fs::create_directories(folder);
    const corvanta_test::FullDiskRun run = corvanta_test::runOnFullDisk(folder, [](const fs::path& at, auto fill) {
        corvanta::SQLiteState state;
        std::string err;
        if (!state.initialize(at / "upload_state.db", err)) return "no store: " + err;
        // A first one fits.
        if (state.registerRecording(recordingIn(at, "rec-0"), err).empty()) return "first refused: " + err;
        fill();
        std::string out;
        for (int i = 1; i <= 3; ++i) {
            const std::string id = state.registerRecording(recordingIn(at, "rec-" + std::to_string(i)), err);
            out += id.empty() ? "refused;" : "taken;";
        }
        out += "sessions=" + std::to_string(state.getSessionCountByStatus("uploading") +
                                           state.getSessionCountByStatus("recording")) +
               ";files=" + std::to_string(state.getFileCountByStatus("pending")) + ";";
        std::error_code ec;
        fs::remove(at / "filler", ec);
        if (ec) return out + "limit";  // the file-size limit way has no filler: it stays full
        out += state.registerRecording(recordingIn(at, "rec-1"), err).empty() ? "later refused: " + err : "later taken";
        out += ";files=" + std::to_string(state.getFileCountByStatus("pending"));
        return out;
    });
    if (!run.ran) GTEST_SKIP() << run.why;
    if (run.how == "tmpfs") {
        EXPECT_EQ(run.result, "refused;refused;refused;sessions=1;files=2;later taken;files=4");
    } else {
        EXPECT_EQ(run.result.rfind("refused;refused;refused;sessions=1;files=2;", 0), 0u) << run.result;
    }
}

// A recording found elsewhere keeps its session, its rows and their upload
// state; only where its files lie changes, for the queue too. Its input log
// stays where it was when it did not come along.
TEST(SQLiteStateRecordings, AMovedRecordingIsTheSameRecordingWhereItLiesNow) {
    corvanta_test::TempDir dir;
    corvanta::SQLiteState state;
    std::string err;
    ASSERT_TRUE(state.initialize(dir / "upload_state.db", err)) << err;
    const corvanta::RecordingRegistration r = recordingIn(dir.path(), "rec-1");
    corvanta_test::writeFile(r.video, "video");
    const std::string id = state.registerRecording(r, err);
    ASSERT_FALSE(id.empty()) << err;
    ASSERT_EQ(state.videosNamed("rec-1.mp4").size(), 1u);
    EXPECT_EQ(state.videosNamed("rec-1.mp4")[0].session_id, id);
    EXPECT_EQ(state.videosNamed("rec-1.mp4")[0].size_bytes, 5);
    EXPECT_TRUE(state.videosNamed("rec-1_input.csv").empty()) << "videos only";

    struct Step {
        const char* what;
        fs::path video, inputLog;  // an empty input log: it stayed
        fs::path logLies;
    };
    const Step steps[] = {
        {"folder renamed", dir / "renamed" / "rec-1.mp4", dir / "renamed" / "rec-1_input.csv",
         dir / "renamed" / "rec-1_input.csv"},
        {"the video alone moved on", dir / "alone" / "rec-1.mp4", {}, dir / "renamed" / "rec-1_input.csv"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(state.moveRecording(id, step.video, step.inputLog, err)) << err;
        EXPECT_EQ(state.getSessionCountByStatus("uploading"), 1);
        const auto files = state.getFilesForSession(id);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].file_path, step.video.string());
        EXPECT_EQ(files[0].filename, "rec-1.mp4");
        EXPECT_EQ(files[0].status, "pending");
        EXPECT_EQ(files[1].file_path, step.logLies.string());
        EXPECT_FALSE(state.isFileRegistered(r.video.string()));
        const auto next = state.getNextPendingFile();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->file_path, step.video.string());
    }
    EXPECT_FALSE(state.moveRecording("no-such-row", dir / "x.mp4", {}, err));
    EXPECT_EQ(err, "no recording no-such-row is registered");
}

// A recording withdrawn from upload leaves the queue whole: each file not
// uploaded yet goes, and its session with them when nothing of it was
// uploaded; what was uploaded stays on the books.
TEST(SQLiteStateRecordings, AWithdrawnRecordingLeavesTheQueueAndKeepsWhatWasUploaded) {
    struct Case {
        const char* what;
        const char* videoState;  // "pending", "paused", "failed", "uploaded"
        int32_t removed;
        bool sessionStays;
    };
    const Case cases[] = {
        {"waiting", "pending", 2, false},
        {"paused", "paused", 2, false},
        {"failed", "failed", 2, false},
        {"video uploaded, input log waiting", "uploaded", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corvanta_test::TempDir dir;
        corvanta::SQLiteState state;
        std::string err;
        ASSERT_TRUE(state.initialize(dir / "upload_state.db", err)) << err;
        const std::string kept = state.registerRecording(recordingIn(dir.path(), "other"), err);
        const std::string id = state.registerRecording(recordingIn(dir.path(), "rec-1"), err);
        ASSERT_FALSE(kept.empty() || id.empty()) << err;
        const auto files = state.getFilesForSession(id);
        ASSERT_EQ(files.size(), 2u);
        if (std::string(c.videoState) == "uploaded") {
            ASSERT_TRUE(state.markFileUploaded(files[0].id, "key", 5));
        } else {
            ASSERT_TRUE(state.updateFileStatus(files[0].id, c.videoState, "", "why"));
        }
        EXPECT_EQ(state.videosAwaitingUpload().size(), 2u) << "each has a file to upload";

        EXPECT_EQ(state.withdrawRecording(id, err), c.removed) << err;
        EXPECT_EQ(state.getSession(id).has_value(), c.sessionStays);
        EXPECT_EQ(state.getFilesForSession(id).size(), c.sessionStays ? 1u : 0u);
        // Only the other recording is left to upload.
        EXPECT_EQ(state.getPendingFileCount(), 1);
        const auto next = state.getNextPendingFile();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->session_id, kept);
        EXPECT_EQ(state.getFilesForSession(kept).size(), 2u);
    }
}

}  // namespace
