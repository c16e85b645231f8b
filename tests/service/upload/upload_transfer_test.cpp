// From a registered recording to "uploaded" (or to the outcome a fault
// leads to), through the running worker, the local cloud API and the local
// object store, both over TLS with certificate verification on.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "service/upload/uploader_http_callbacks.h"
#include "upload_test_support.h"

namespace {

using corvanta::service::CorvantaUploader;
using corvanta::service::UploaderConfig;
using corvanta_test::CloudApi;
using corvanta_test::ObjectStore;
using corvanta_test::StoreFault;
using corvanta_test::waitFor;
using Kind = StoreFault::Kind;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr size_t kMiB = 1048576;

std::string todayPath() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d", &local);
    return buf;
}

class TransferTest : public upload_test::PeersTest {
protected:
    // Parts small enough that a three-part file is a few MiB; a video below
    // kPartSize (and above the 1 MiB minimum) goes up in one PUT.
    static constexpr size_t kPartSize = 2 * 1048576;
    static constexpr size_t kSingle = 1536 * 1024;
    static upload_test::UploaderTuning smallParts() {
        auto t = upload_test::fastTuning();
        t.partSizeBytes = kPartSize;
        return t;
    }
    // The row changes before the snapshot does; wait for the snapshot.
    bool waitLastError(const std::string& text) {
        return waitFor([&] { return uploader->getStatus().lastError == text; });
    }
    // Stops the uploader from another thread: true when the stop ended within
    // the bounded wait; otherwise `unblock` lets it finish before the test fails.
    bool stopEndsAtOnce(const std::function<void()>& unblock) {
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            uploader->stop();
            stopped = true;
        });
        const bool ended = waitFor([&] { return stopped.load(); });
        if (!ended) unblock();
        stopper.join();
        return ended;
    }
};

TEST_F(TransferTest, ARecordingGoesUpAndItsSessionCompletes) {
    const auto r = registerRecording("happy", 2 * kMiB + 17, 3000);
    startUploader();
    uploader->wakeUp();
    ASSERT_TRUE(waitStatus(r.video, "uploaded"));
    ASSERT_TRUE(waitStatus(r.csv, "uploaded"));

    // The objects hold the files' bytes under the keys the rows name.
    const std::string prefix = upload_test::kUser + "/test-game/" + todayPath() + "/uuid-happy/";
    EXPECT_EQ(store_.getFile(r.video)->s3_key, prefix + "happy.mp4");
    EXPECT_EQ(store_.getFile(r.csv)->s3_key, prefix + "happy_input.csv");
    const auto video = storedObject(r.video);
    const auto csv = storedObject(r.csv);
    ASSERT_TRUE(video && csv);
    EXPECT_TRUE(video->body == r.videoBytes);
    EXPECT_TRUE(csv->body == r.csvBytes);
    EXPECT_EQ(video->contentType, "video/mp4");
    EXPECT_EQ(csv->contentType, "text/csv");
    for (const auto& put : objects->puts()) {
        EXPECT_EQ(put.status, 200) << put.key << " " << put.rejection;
        EXPECT_EQ(put.received, put.contentLength) << put.key;
        EXPECT_TRUE(put.uploadId.empty()) << "small files go up in one PUT";
    }

    // Every registered file is stored, so the session is complete, although
    // no metadata sidecar was ever registered.
    EXPECT_TRUE(
        waitFor([&] { return log_->has("upload.session_uploaded", {{"session_id", r.uuid}, {"game", "Test Game"}}); }));
    EXPECT_EQ(store_.getSession(r.session)->status, "completed");
    EXPECT_EQ(retries(r.video), 1);
    EXPECT_EQ(fileError(r.video), "NULL");

    const auto s = uploader->getStatus();
    EXPECT_FALSE(s.isUploading);
    EXPECT_EQ(s.totalUploaded, 2u);
    EXPECT_EQ(s.bytesUploaded, 2 * kMiB + 17 + 3000);
    EXPECT_EQ(s.pendingSessions, 0);
    EXPECT_EQ(s.currentFile, "happy_input.csv");
    EXPECT_EQ(s.currentSessionId, r.uuid);
    EXPECT_EQ(s.currentFileProgress, 100);
    EXPECT_EQ(s.currentFileBytesUploaded, 3000u);
    EXPECT_NE(s.lastUploadTime.time_since_epoch().count(), 0);
    EXPECT_EQ(s.lastError, "");

    // Neither the sign-in token nor a presigned URL's signature is logged.
    const std::string logText = log_->text();
    EXPECT_TRUE(log_->has("upload.s3_put_ok", {{"file", "happy.mp4"}, {"s3_key", prefix + "happy.mp4"}}));
    EXPECT_EQ(logText.find(upload_test::kToken), std::string::npos);
    EXPECT_EQ(logText.find("X-Signature"), std::string::npos);
}

// Each recording goes to the account of the user who recorded it. With one
// user signed in, their recordings go up under their id, and so do those
// recorded while nobody was signed in (they become theirs); another user's
// wait, as the status and the history say, until that user signs in, and
// then go up under theirs. Every request the cloud API gets names the
// account of the recording it carries, with that user's token.
TEST_F(TransferTest, EachRecordingGoesToTheAccountThatRecordedIt) {
    const std::string other = "user-second-0042";
    const std::string otherToken = "second-token";
    const auto mine = registerRecording("mine", 2 * kMiB);
    const auto theirs = registerRecording("theirs", 2 * kMiB, 0, "test-game", other);
    const auto nobodys = registerRecording("nobodys", 2 * kMiB, 0, "test-game", "");
    startUploader();
    uploader->wakeUp();
    ASSERT_TRUE(waitStatus(mine.video, "uploaded"));
    ASSERT_TRUE(waitStatus(nobodys.video, "uploaded"));
    EXPECT_TRUE(waitFor([&] { return uploader->getStatus().waitingForOwner == 1; }))
        << uploader->getStatus().waitingForOwner;
    EXPECT_EQ(fileStatus(theirs.video), "pending");
    EXPECT_EQ(store_.getSession(nobodys.session)->owner_id, upload_test::kUser);
    const json history = corvanta::service::uploader_http_callbacks_detail::uploadHistoryJson(store_, upload_test::kUser);
    int waiting = 0;
    for (const json& item : history["history"]) {
        EXPECT_EQ(item["owner_id"], item["file_path"] == theirs.videoPath.string() ? other : upload_test::kUser);
        if (item.value("waiting_for_owner", false)) {
            ++waiting;
            EXPECT_EQ(item["file_path"], theirs.videoPath.string());
        }
    }
    EXPECT_EQ(waiting, 1);

    api->setExpectedToken(otherToken);
    api->setUserId(other);
    credentials.set(otherToken, 0, other);
    uploader->wakeUp();
    ASSERT_TRUE(waitStatus(theirs.video, "uploaded"));
    EXPECT_EQ(uploader->getStatus().waitingForOwner, 0);

    const std::string day = todayPath();
    EXPECT_EQ(store_.getFile(mine.video)->s3_key, upload_test::kUser + "/test-game/" + day + "/uuid-mine/mine.mp4");
    EXPECT_EQ(store_.getFile(nobodys.video)->s3_key,
              upload_test::kUser + "/test-game/" + day + "/uuid-nobodys/nobodys.mp4");
    EXPECT_EQ(store_.getFile(theirs.video)->s3_key, other + "/test-game/" + day + "/uuid-theirs/theirs.mp4");
    const auto requests = api->requestsTo("/auth/presigned-url");
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        const std::string key = request.body.value("s3_key", "");
        const bool theirsKey = key.find("/uuid-theirs/") != std::string::npos;
        EXPECT_EQ(key.rfind((theirsKey ? other : upload_test::kUser) + "/", 0), 0u) << key;
        EXPECT_EQ(request.authorization, "Bearer " + (theirsKey ? otherToken : upload_test::kToken)) << key;
    }
}

// A video goes up only while it is its recording, opened where it lies and
// never through a link: a link at its path (to the very recording), another
// recording's file renamed over it, and a file that names its identity
// without its secret fail at once and send nothing; the recording itself,
// and one of an earlier version (no secret issued, none in the file), go up.
TEST_F(TransferTest, AVideoGoesUpOnlyWhileItIsItsRecording) {
    struct Case {
        const char* name;
        const char* secret;                                              // the store issued
        std::function<void(const fs::path& video, const std::string& id)> make;  // what lies at its path
        bool sent;
    };
    const Case cases[] = {
        {"the recording itself", "5ec2e7",
         [](const fs::path& v, const std::string& id) {
             upload_test::writeSettled(v, upload_test::namedHead("corvanta-recording:" + id + ":5ec2e7") +
                                              upload_test::patternBytes(kSingle, 1));
         },
         true},
        {"an earlier version's recording", "",
         [](const fs::path& v, const std::string& id) {
             upload_test::writeSettled(v, upload_test::namedHead("corvanta-recording:" + id) +
                                              upload_test::patternBytes(kSingle, 2));
         },
         true},
        {"a link at its path to the recording", "5ec2e7",
         [](const fs::path& v, const std::string& id) {
             const fs::path real = v.parent_path() / ("real-" + v.filename().string());
             upload_test::writeSettled(real, upload_test::namedHead("corvanta-recording:" + id + ":5ec2e7") +
                                                 upload_test::patternBytes(kSingle, 3));
             fs::remove(v);
             fs::create_symlink(real, v);
         },
         false},
        {"another recording renamed over it", "5ec2e7",
         [](const fs::path& v, const std::string&) {
             upload_test::writeSettled(v, upload_test::namedHead("corvanta-recording:uuid-another:0f0f") +
                                              upload_test::patternBytes(kSingle, 4));
         },
         false},
        {"a file that names it without its secret", "5ec2e7",
         [](const fs::path& v, const std::string& id) {
             upload_test::writeSettled(v, upload_test::namedHead("corvanta-recording:" + id) +
                                              upload_test::patternBytes(kSingle, 5));
         },
         false},
    };
    startUploader(smallParts());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "own" + std::to_string(n++);
        uploader->pause();  // nothing is taken while the case is made
        if (*c.secret != '\0') {
            corvanta::IssuedRecording issued;
            issued.sessionId = "uuid-" + name;
            issued.secret = c.secret;
            std::string err;
            ASSERT_TRUE(store_.issueRecording(issued, err)) << err;
        }
        const auto r = registerRecording(name, kSingle, 100);
        c.make(r.videoPath, r.uuid);
        const std::string sent = corvanta_test::readFile(r.videoPath);
        uploader->resume();
        ASSERT_TRUE(waitStatus(r.video, c.sent ? "uploaded" : "failed")) << fileError(r.video);
        if (c.sent) {
            const auto object = storedObject(r.video);
            ASSERT_TRUE(object.has_value());
            EXPECT_TRUE(object->body == sent);
            continue;
        }
        EXPECT_EQ(fileError(r.video), "file_not_the_recording");
        EXPECT_TRUE(waitStatus(r.csv, "failed")) << "its input log goes nowhere without it";
        for (const auto& put : objects->puts()) EXPECT_EQ(put.key.find("/uuid-" + name + "/"), std::string::npos);
    }
}

TEST_F(TransferTest, NothingMovesWithoutATokenAndEverythingOnceOneArrives) {
    credentials.clear();
    const auto r = registerRecording("later", 2 * kMiB);
    startUploader();
    ASSERT_TRUE(waitFor([&] { return log_->events("uploader.auth_gate", {{"state", "no_token"}}).size() >= 2; }));
    EXPECT_EQ(fileStatus(r.video), "pending");
    EXPECT_EQ(retries(r.video), 0);
    EXPECT_TRUE(api->requests().empty());
    EXPECT_EQ(uploader->getStatus().authState, "no_token");

    credentials.set(upload_test::kToken, 0, upload_test::kUser);
    uploader->wakeUp();
    ASSERT_TRUE(waitStatus(r.video, "uploaded"));
    EXPECT_EQ(uploader->getStatus().authState, "ok");
    EXPECT_EQ(retries(r.video), 1);
}

TEST_F(TransferTest, ASuspendedUserHoldsTheFileWithoutSpendingAttempts) {
    const json refusal{{"error", "User suspended"}, {"code", "USER_SUSPENDED"}};
    api->script("/auth/presigned-url", {403, refusal.dump()});
    api->script("/auth/presigned-url", {403, refusal.dump()});
    const auto r = registerRecording("suspended", 2 * kMiB);
    std::atomic<int> callbacks{0};
    std::string rejectedCode;
    startUploader(upload_test::fastTuning(), [&](CorvantaUploader& u) {
        u.authRejectedCallback = [&](const std::string& code, const std::string&) {
            rejectedCode = code;
            ++callbacks;
        };
    });
    uploader->wakeUp();
    ASSERT_TRUE(waitStatus(r.video, "uploaded"));
    EXPECT_EQ(log_->events("upload.auth_rejected", {{"error_code", "USER_SUSPENDED"},
                                                    {"action", "upload_paused_waiting_for_new_token"}})
                  .size(),
              2u);
    EXPECT_EQ(callbacks.load(), 1) << "one call for a run of rejections";
    EXPECT_EQ(rejectedCode, "USER_SUSPENDED");
    EXPECT_EQ(retries(r.video), 1) << "the two refused attempts were refunded";
    EXPECT_FALSE(log_->has("upload.backoff"));
    EXPECT_EQ(uploader->getStatus().authState, "ok");
}

TEST_F(TransferTest, ForbiddenThreeTimesFailsTheFileWithTheStatus) {
    for (int i = 0; i < 3; ++i) objects->script({Kind::Status, 403});
    const auto r = registerRecording("forbidden", 2 * kMiB);
    startUploader();
    uploader->wakeUp();
    ASSERT_TRUE(waitStatus(r.video, "failed"));
    EXPECT_EQ(fileError(r.video), "s3_put_http_status:403");
    EXPECT_EQ(retries(r.video), 3);
    EXPECT_FALSE(storedObject(r.video));
    const auto puts = objects->puts();
    ASSERT_EQ(puts.size(), 3u);
    for (const auto& p : puts) EXPECT_EQ(p.status, 403);
    EXPECT_TRUE(log_->has("upload.s3_put_failed", {{"http_status", "403"}, {"retry", "1"}, {"final", "false"}}));
    EXPECT_TRUE(log_->has("upload.s3_put_failed", {{"http_status", "403"}, {"retry", "3"}, {"final", "true"}}));
    EXPECT_EQ(log_->events("upload.backoff").size(), 2u) << "no back-off once the file has failed";
    EXPECT_TRUE(waitLastError("S3 upload failed - HTTP 403"));
    EXPECT_EQ(uploader->getStatus().totalFailed, 1u);
}

TEST_F(TransferTest, ThreePartUploadWithOneRetriedPart) {
    objects->script({Kind::Status, 500, 0, 2});
    const size_t size = 2 * kPartSize + 1000;
    const auto r = registerRecording("parts", size);
    startUploader(smallParts());
    uploader->wakeUp();
    ASSERT_TRUE(waitStatus(r.video, "uploaded"));

    const auto object = storedObject(r.video);
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->body == r.videoBytes) << "the parts joined give the file back";
    EXPECT_EQ(object->partNumbers, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(object->contentType, "video/mp4");
    std::vector<int> sent;
    for (const auto& p : objects->puts()) {
        sent.push_back(p.part);
        EXPECT_EQ(p.contentType, "application/octet-stream");
        EXPECT_EQ(p.received, p.part == 3 ? 1000u : kPartSize);
    }
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 2, 3}));
    EXPECT_EQ(objects->connections(), 1) << "one kept-alive connection serves every part and attempt";
    EXPECT_TRUE(log_->has("upload.part_put_failed", {{"part", "2"}, {"attempt", "1"}, {"http_status", "500"}}));
    EXPECT_TRUE(log_->has("upload.part_retry", {{"part", "2"}, {"attempt", "2"}, {"backoff_sec", "2"}}));
    // The store says "uploaded" a moment before the log does.
    EXPECT_TRUE(waitFor([&] { return log_->has("upload.multipart_ok", {{"parts", "3"}}); }));
    EXPECT_EQ(api->requestsTo("/auth/multipart/create").at(0).body["content_type"], "video/mp4");
    EXPECT_EQ(retries(r.video), 1) << "a retried part is not a new attempt of the file";
    EXPECT_TRUE(waitFor([&] { return uploader->getStatus().currentFileProgress == 100; }));
}

TEST_F(TransferTest, StorageFaultsAreRetriedUntilTheFileIsStored) {
    struct Case {
        const char* name;
        size_t size;
        StoreFault fault;
        std::string event;  // a log event the fault must leave
        std::pair<std::string, std::string> field;
    } cases[] = {
        {"single, 500", kSingle, {Kind::Status, 500}, "upload.s3_put_failed", {"http_status", "500"}},
        {"single, dropped connection", kSingle, {Kind::Drop, 0, 4096}, "upload.s3_put_failed",
         {"reason", "no_http_response"}},
        {"single, stalled read", kSingle, {Kind::Stall, 0, 4096}, "upload.s3_put_failed",
         {"reason", "no_http_response"}},
        {"part without ETag", 3 * kPartSize, {Kind::NoEtag, 0, 0, 1}, "upload.part_no_etag", {"part", "1"}},
        {"part dropped", 3 * kPartSize, {Kind::Drop, 0, 1000, 3}, "upload.part_put_failed",
         {"reason", "no_http_response"}},
        {"part stalled", 3 * kPartSize, {Kind::Stall, 0, 1000, 2}, "upload.part_put_failed",
         {"reason", "no_http_response"}},
    };
    auto tuning = smallParts();
    tuning.putReadTimeout = std::chrono::milliseconds(500);
    tuning.putWriteTimeout = std::chrono::milliseconds(500);
    startUploader(tuning);
    int n = 0;
    for (const auto& c : cases) {
        objects->script(c.fault);
        const auto r = registerRecording("fault" + std::to_string(n++), c.size);
        uploader->wakeUp();
        ASSERT_TRUE(waitStatus(r.video, "uploaded")) << c.name << ": " << fileStatus(r.video);
        const auto object = storedObject(r.video);
        ASSERT_TRUE(object) << c.name;
        EXPECT_TRUE(object->body == r.videoBytes) << c.name;
        EXPECT_TRUE(log_->has(c.event, {c.field})) << c.name;
    }
}

TEST_F(TransferTest, APauseDuringAPutCostsNoAttempt) {
    struct Case {
        const char* name;
        bool multipart;
        enum { Pause, SessionPause, Recording } how;
        std::string heldStatus;
    } cases[] = {
        {"pause, one PUT", false, Case::Pause, "pending"},
        {"session pause, one PUT", false, Case::SessionPause, "paused"},
        {"recording starts, one PUT", false, Case::Recording, "pending"},
        {"pause, during part 2", true, Case::Pause, "pending"},
        {"session pause, during part 2", true, Case::SessionPause, "paused"},
        {"recording starts, during part 2", true, Case::Recording, "pending"},
    };
    startUploader(smallParts());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        objects->script({Kind::Hold, 0, 65536, c.multipart ? 2 : 0});
        const auto r = registerRecording("held" + std::to_string(n++), c.multipart ? 5 * kPartSize : kSingle);
        const std::string lastError = uploader->getStatus().lastError;
        const size_t aborted = objects->abortedUploads().size();
        uploader->wakeUp();
        ASSERT_TRUE(objects->waitHeld());
        switch (c.how) {
        case Case::Pause:
            uploader->pause();
            break;
        case Case::SessionPause:
            store_.pauseSessionUploads(r.session);
            uploader->onSessionPaused(r.session);
            break;
        case Case::Recording:
            uploader->setRecordingActive(true);
            break;
        }
        objects->release();
        ASSERT_TRUE(waitStatus(r.video, c.heldStatus));
        ASSERT_TRUE(waitFor([&] { return !uploader->getStatus().isUploading; }));
        EXPECT_EQ(retries(r.video), 0) << "the interrupted attempt was refunded";
        // One PUT leaves the last error alone; a multipart upload says why it stopped.
        EXPECT_EQ(uploader->getStatus().lastError, c.multipart ? "Upload paused" : lastError);
        if (c.multipart) {
            EXPECT_TRUE(log_->has("upload.multipart_cancelled", {{"reason", "paused"}}));
            EXPECT_EQ(objects->abortedUploads().size(), aborted + 1) << "the upload was abandoned";
        }
        switch (c.how) {
        case Case::Pause:
            uploader->resume();
            break;
        case Case::SessionPause:
            EXPECT_TRUE(log_->has("upload.session_pause_inflight", {{"scope", r.session}}));
            store_.resumeSessionUploads(r.session);
            break;
        case Case::Recording:
            EXPECT_TRUE(uploader->getStatus().pausedForRecording);
            uploader->setRecordingActive(false);  // wakes the worker itself
            break;
        }
        if (c.how != Case::Recording) uploader->wakeUp();
        ASSERT_TRUE(waitStatus(r.video, "uploaded"));
        EXPECT_TRUE(storedObject(r.video)->body == r.videoBytes);
        EXPECT_EQ(retries(r.video), 1);
    }
    EXPECT_FALSE(log_->has("upload.backoff")) << "pauses never back off";
}

TEST_F(TransferTest, AStopEndsAPutStuckOnASilentStore) {
    struct Case {
        const char* name;
        bool multipart;
    } cases[] = {{"one PUT", false}, {"a part", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Timeouts far beyond the test's limit: only the stop can end the PUT.
        auto tuning = smallParts();
        tuning.putReadTimeout = std::chrono::minutes(10);
        tuning.putWriteTimeout = std::chrono::minutes(10);
        objects->script({Kind::Stall, 0, 4096, c.multipart ? 1 : 0});
        const auto r = registerRecording(std::string("silent-") + (c.multipart ? "parts" : "one"),
                                         c.multipart ? 3 * kPartSize : kSingle);
        const uint64_t before = objects->bodyBytesReceived();
        startUploader(tuning);
        uploader->wakeUp();
        ASSERT_TRUE(waitFor([&] { return objects->bodyBytesReceived() >= before + 4096; }));
        ASSERT_TRUE(stopEndsAtOnce([&] { objects.reset(); })) << "stop waited for the network timeout";
        EXPECT_EQ(fileStatus(r.video), "pending");
        EXPECT_EQ(retries(r.video), 0) << "a stop costs no attempt";
        uploader->shutdown();
        store_.updateFileStatus(r.video, "uploaded", "", "");  // out of the next case's way
    }
}

TEST_F(TransferTest, AFileThatShrinksWhileSentEndsTheAttemptAndGoesUpAsItNowIs) {
    // The cut must come before the sender has read the bytes it removes:
    // the socket buffers of a loopback connection hold a few MiB, so the
    // one PUT sends 32 MiB (with a part size above that).
    struct Case {
        const char* name;
        bool multipart;
        size_t size, shrinkTo;
        std::string event;
    } cases[] = {
        {"one PUT", false, 32 * kMiB, kMiB + 100, "upload.s3_put_failed"},
        {"during the parts", true, 5 * kPartSize, 3 * kMiB, "upload.multipart_part_failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tuning = smallParts();
        if (!c.multipart) tuning.partSizeBytes = 64 * kMiB;
        startUploader(tuning);
        objects->script({Kind::Hold, 0, 65536, c.multipart ? 2 : 0});
        const auto r = registerRecording("shrink" + std::to_string(n++), c.size);
        uploader->wakeUp();
        ASSERT_TRUE(objects->waitHeld());
        fs::resize_file(r.videoPath, c.shrinkTo);
        upload_test::settle(r.videoPath);
        objects->release();
        ASSERT_TRUE(waitStatus(r.video, "uploaded"));
        EXPECT_TRUE(log_->has(c.event, {{"reason", "file_truncated"}}));
        EXPECT_EQ(retries(r.video), 2) << "the cut attempt counted, once";
        const auto object = storedObject(r.video);
        ASSERT_TRUE(object);
        EXPECT_TRUE(object->body == r.videoBytes.substr(0, c.shrinkTo));
        EXPECT_EQ(store_.getFile(r.video)->size_bytes, static_cast<int64_t>(c.shrinkTo))
            << "the size sent counts, not the size registered";
        uploader->shutdown();
    }
}

// Once every byte has gone, the storage's answer alone decides: a file
// deleted or cut while (or after) it was read is stored as it was read, and
// its session completes. (An open file that is deleted still reads whole.)
TEST_F(TransferTest, AFileDeletedOrCutWhileSentIsStoredAsItWasRead) {
    struct Case {
        const char* name;
        size_t size;
        StoreFault hold;           // where the storage waits while the file changes
        std::optional<size_t> cutTo;  // none: deleted
    } cases[] = {
        {"one PUT, deleted once every byte went", kSingle, {Kind::Hold, 0, kSingle, 0}, std::nullopt},
        {"one PUT, cut once every byte went", kSingle, {Kind::Hold, 0, kSingle, 0}, 10},
        {"one PUT, deleted in the middle", kSingle, {Kind::Hold, 0, 65536, 0}, std::nullopt},
        {"last part, deleted once every byte went", 2 * kPartSize + 1000, {Kind::Hold, 0, 1000, 3}, std::nullopt},
        {"last part, cut once every byte went", 2 * kPartSize + 1000, {Kind::Hold, 0, 1000, 3}, kPartSize},
    };
    startUploader(smallParts());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        objects->script(c.hold);
        const auto r = registerRecording("changed" + std::to_string(n++), c.size);
        const uint64_t bytesBefore = uploader->getStatus().bytesUploaded;
        uploader->wakeUp();
        ASSERT_TRUE(objects->waitHeld());
        if (c.cutTo) {
            fs::resize_file(r.videoPath, *c.cutTo);
        } else {
            fs::remove(r.videoPath);
        }
        objects->release();
        ASSERT_TRUE(waitStatus(r.video, "uploaded")) << fileStatus(r.video) << " " << fileError(r.video);
        const auto object = storedObject(r.video);
        ASSERT_TRUE(object);
        EXPECT_TRUE(object->body == r.videoBytes) << "the object holds the file as it was read";
        EXPECT_EQ(retries(r.video), 1);
        EXPECT_EQ(store_.getFile(r.video)->size_bytes, static_cast<int64_t>(c.size));
        EXPECT_EQ(uploader->getStatus().bytesUploaded, bytesBefore + c.size) << "the bytes sent count";
        EXPECT_TRUE(waitFor([&] { return store_.getSession(r.session)->status == "completed"; }))
            << "the session is not left uploading";
        EXPECT_FALSE(log_->has("upload.file_missing", {{"file_id", r.video}}));
    }
    EXPECT_TRUE(objects->openUploads().empty());
}

// A file gone before its bytes are sent is missing, and a multipart upload
// it had begun is abandoned.
TEST_F(TransferTest, AFileGoneBeforeItsBytesWentFailsAsMissing) {
    struct Case {
        const char* name;
        bool multipart;
    } cases[] = {
        {"while the cloud API names the URL", false},
        {"between parts", true},
    };
    startUploader(smallParts());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t aborted = objects->abortedUploads().size();
        if (c.multipart) {
            objects->script({Kind::Hold, 0, 65536, 2});
        } else {
            api->hold("/auth/presigned-url");
        }
        const auto r = registerRecording("vanish" + std::to_string(n++), c.multipart ? 5 * kPartSize : kSingle);
        uploader->wakeUp();
        ASSERT_TRUE(c.multipart ? objects->waitHeld() : api->waitHeld());
        fs::remove(r.videoPath);
        if (c.multipart) {
            objects->release();
        } else {
            api->release();
        }
        ASSERT_TRUE(waitStatus(r.video, "failed"));
        EXPECT_EQ(fileError(r.video), "file_missing");
        EXPECT_TRUE(log_->has("upload.file_missing", {{"file_id", r.video}}));
        EXPECT_TRUE(waitLastError("File does not exist: " + r.videoPath.string()));
        EXPECT_FALSE(storedObject(r.video));
        if (c.multipart) {
            EXPECT_EQ(objects->abortedUploads().size(), aborted + 1) << "the begun upload was abandoned";
        }
    }
    EXPECT_TRUE(objects->openUploads().empty());
}

// A stop ends a call blocked on any silent peer at once, whatever its
// time-outs, and costs the file no attempt: the cloud API that takes the
// request and never answers, a peer that never finishes the TLS handshake,
// the storage that stops reading (above). A multipart upload begun is still
// abandoned, within a second when the cloud API is silent for that too.
TEST_F(TransferTest, AStopEndsACallStuckOnASilentPeer) {
    struct Case {
        const char* name;
        bool multipart;
        std::vector<std::string> held;  // cloud API operations that get no answer
        enum { None, ApiSilent, StorageSilent } silence;
        enum { NoUpload, Abandoned, LeftOpen } upload;
    } cases[] = {
        {"the URL request", false, {"/auth/presigned-url"}, Case::None, Case::NoUpload},
        {"the cloud API's handshake", false, {}, Case::ApiSilent, Case::NoUpload},
        {"the storage's handshake", false, {}, Case::StorageSilent, Case::NoUpload},
        {"the multipart create", true, {"/auth/multipart/create"}, Case::None, Case::NoUpload},
        {"a part URL", true, {"/auth/multipart/part-url"}, Case::None, Case::Abandoned},
        {"a part URL, and the abort", true, {"/auth/multipart/part-url", "/auth/multipart/abort"}, Case::None,
         Case::LeftOpen},
        {"the complete", true, {"/auth/multipart/complete"}, Case::None, Case::Abandoned},
    };
    // Time-outs far beyond the test's limit: only the stop can end a call.
    auto tuning = smallParts();
    tuning.apiTimeoutSeconds = 600;
    tuning.putConnectTimeout = std::chrono::minutes(10);
    tuning.putReadTimeout = std::chrono::minutes(10);
    tuning.putWriteTimeout = std::chrono::minutes(10);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvanta_test::SilentPeer silent;  // one per case: its queue keeps every connection
        ASSERT_TRUE(silent.ok());
        const std::string silentOrigin = "https://127.0.0.1:" + std::to_string(silent.port());
        for (const auto& op : c.held) api->hold(op);
        if (c.silence == Case::StorageSilent) {
            api->script("/auth/presigned-url", {200, json{{"presigned_url", silentOrigin + "/bucket/k?X-Sig=s"}}.dump()});
        }
        const auto r = registerRecording("quiet" + std::to_string(n++), c.multipart ? kPartSize + 1000 : kSingle);
        const auto openBefore = objects->openUploads();
        const size_t abortedBefore = objects->abortedUploads().size();
        startUploader(tuning, {}, c.silence == Case::ApiSilent ? silentOrigin + "/v1" : "");
        uploader->wakeUp();
        if (c.held.empty()) {
            ASSERT_TRUE(silent.waitConnected());
        } else {
            ASSERT_TRUE(api->waitHeld());
        }
        ASSERT_TRUE(stopEndsAtOnce([&] { api->release(); })) << "stop waited for a silent peer";
        EXPECT_EQ(fileStatus(r.video), "pending");
        EXPECT_EQ(retries(r.video), 0) << "a stop costs no attempt";
        const auto open = objects->openUploads();
        switch (c.upload) {
        case Case::NoUpload:
            EXPECT_EQ(open, openBefore);
            EXPECT_EQ(objects->abortedUploads().size(), abortedBefore);
            break;
        case Case::Abandoned:
            EXPECT_EQ(open, openBefore);
            EXPECT_EQ(objects->abortedUploads().size(), abortedBefore + 1);
            EXPECT_TRUE(log_->has("upload.multipart_cancelled", {{"reason", "stopping"}}));
            break;
        case Case::LeftOpen:
            EXPECT_EQ(open.size(), openBefore.size() + 1) << "the abort got no answer";
            EXPECT_TRUE(log_->has("upload.multipart_abort_failed"));
            break;
        }
        api->release();
        uploader->shutdown();
        store_.updateFileStatus(r.video, "uploaded", "", "");  // out of the next case's way
    }
}

// An exception in the middle of a multipart upload (here: the sign-in cannot
// be read for a part URL) reaches the worker, which goes on; the upload id it
// had opened is aborted, not left open on the storage side.
TEST_F(TransferTest, AnExceptionAfterTheMultipartCreateAbortsTheUpload) {
    objects->script({Kind::Hold, 0, 65536, 1});
    const auto r = registerRecording("thrown", 3 * kPartSize);
    startUploader(smallParts());
    uploader->wakeUp();
    ASSERT_TRUE(objects->waitHeld());
    const auto begun = objects->openUploads();
    ASSERT_EQ(begun.size(), 1u);
    credentials.throwOnNextRead();  // the next part URL request reads it
    objects->release();
    ASSERT_TRUE(waitStatus(r.video, "uploaded"));
    EXPECT_TRUE(log_->has("upload.exception", {{"file", "thrown.mp4"}, {"error", "sign-in could not be read"}}));
    EXPECT_TRUE(objects->abortedUploads().count(*begun.begin())) << "the first upload id was aborted";
    EXPECT_TRUE(objects->openUploads().empty());
    EXPECT_EQ(retries(r.video), 2) << "the attempt that threw counted";
    EXPECT_TRUE(storedObject(r.video)->body == r.videoBytes);
}

TEST_F(TransferTest, AStoreWithACertificateOfAnotherCaGetsNoBytes) {
    ObjectStore foreign(pki.otherServerPem, pki.otherServerKey);
    ASSERT_TRUE(foreign.ok());
    api->setStore(&foreign);
    const auto r = registerRecording("foreign", 2 * kMiB);
    startUploader();
    uploader->wakeUp();
    ASSERT_TRUE(waitStatus(r.video, "failed"));
    EXPECT_EQ(fileError(r.video), "s3_put_no_http_response");
    EXPECT_EQ(foreign.bodyBytesReceived(), 0u);
    EXPECT_TRUE(foreign.puts().empty());
    EXPECT_TRUE(waitLastError("HTTP request failed during upload"));
}

TEST_F(TransferTest, CloudApiRefusalsAndMalformedUrls) {
    struct Case {
        const char* name;
        CloudApi::Reply reply;
        std::string finalStatus;
        std::string finalError;
    } cases[] = {
        {"refused three times", {500, R"({"error":"boom","code":"INTERNAL"})"}, "failed", "presigned_url_failed:INTERNAL"},
        {"refused without a code", {503, R"({"error":"down"})"}, "failed", "presigned_url_failed:HTTP_503"},
        // A port that does not parse: the URL is malformed, the attempt
        // counts, and the fourth pick fails the file.
        {"port 0 in the URL", {200, R"({"presigned_url":"https://127.0.0.1:0/bucket/k?X-Signature=abc"})"}, "failed",
         "max_retries_on_pick"},
        {"no query", {200, R"({"presigned_url":"https://127.0.0.1/bucket/k"})"}, "failed", "max_retries_on_pick"},
    };
    startUploader();
    int n = 0;
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i) api->script("/auth/presigned-url", c.reply);
        const auto r = registerRecording("api" + std::to_string(n++), 2 * kMiB);
        uploader->wakeUp();
        ASSERT_TRUE(waitStatus(r.video, c.finalStatus)) << c.name;
        EXPECT_EQ(fileError(r.video), c.finalError) << c.name;
    }
    EXPECT_TRUE(objects->puts().empty());
    const auto invalid = log_->events("upload.invalid_presigned_url");
    ASSERT_FALSE(invalid.empty());
    for (const auto& line : invalid) {
        EXPECT_EQ(line.find("X-Signature"), std::string::npos) << line;
    }
    EXPECT_TRUE(log_->has("upload.max_retries", {{"detected", "on_pick"}}));
}

TEST_F(TransferTest, ASmallVideoFailsAtOnceWithItsSidecars) {
    const auto r = registerRecording("tiny", 1000, 500);
    startUploader();
    uploader->wakeUp();
    ASSERT_TRUE(waitStatus(r.video, "failed"));
    EXPECT_EQ(fileError(r.video), "mp4_too_small");
    EXPECT_TRUE(waitStatus(r.csv, "failed"));
    EXPECT_EQ(fileError(r.csv), "mp4_too_small");
    EXPECT_EQ(retries(r.video), 1);
    EXPECT_TRUE(api->requests().empty());
    EXPECT_TRUE(waitLastError("Discarded small video file"));
}

TEST_F(TransferTest, AFileWrittenTooRecentlyWaitsWithoutSpendingAttempts) {
    const auto r = registerRecording("fresh", 2 * kMiB);
    fs::last_write_time(r.videoPath, fs::file_time_type::clock::now());
    startUploader(upload_test::fastTuning(), [](CorvantaUploader& u) {
        UploaderConfig c = u.getConfig();
        c.fileStabilitySeconds = 1;
        u.updateConfig(c);
    });
    uploader->wakeUp();
    ASSERT_TRUE(waitStatus(r.video, "uploaded"));
    EXPECT_TRUE(log_->has("upload.file_not_ready", {{"reason", "File modified too recently"}, {"required", "1"}}));
    EXPECT_EQ(retries(r.video), 1);
}

TEST_F(TransferTest, AnExceptionWhileHandlingAFileDoesNotEndTheWorker) {
    api->script("/auth/presigned-url", {403, R"({"error":"who?","code":"USER_NOT_FOUND"})"});
    const auto first = registerRecording("throws", 2 * kMiB);
    std::atomic<int> done{0};
    startUploader(upload_test::fastTuning(), [&](CorvantaUploader& u) {
        u.authRejectedCallback = [](const std::string&, const std::string&) {
            throw std::runtime_error("callback failed");
        };
        u.fileDoneCallback = [&](const std::string&, const std::string&, bool) {
            if (++done == 2) throw std::logic_error("done callback failed");
        };
    });
    uploader->wakeUp();
    ASSERT_TRUE(waitStatus(first.video, "uploaded"));
    EXPECT_TRUE(log_->has("upload.exception", {{"file", "throws.mp4"}, {"error", "callback failed"}}));
    EXPECT_TRUE(waitFor(
        [&] { return log_->has("uploader.worker", {{"status", "exception"}, {"error", "done callback failed"}}); }));

    const auto second = registerRecording("after", 2 * kMiB);
    uploader->wakeUp();
    EXPECT_TRUE(waitStatus(second.video, "uploaded")) << "the worker went on";
}

// The on-disk size decides between one PUT and parts of 100 MiB.
TEST_F(TransferTest, ProductionPartSizeAtItsBoundaries) {
    ObjectStore counting(pki.serverPem, pki.serverKey, ObjectStore::Retention::CountOnly);
    api->setStore(&counting);
    struct Case {
        uint64_t size;
        std::vector<int> parts;  // part numbers of the PUTs; {0}: one PUT
        std::vector<uint64_t> sizes;
    } cases[] = {
        {104857599, {0}, {104857599}},
        {104857600, {1}, {104857600}},
        {104857601, {1, 2}, {104857600, 1}},
    };
    startUploader(upload_test::fastTuning());
    int n = 0;
    for (const auto& c : cases) {
        const auto r = registerRecording("edge" + std::to_string(n), 16);
        // Registered small, grown to its size on disk before the pick.
        upload_test::writeSparse(r.videoPath, c.size);
        const size_t before = counting.puts().size();
        uploader->wakeUp();
        ASSERT_TRUE(waitStatus(r.video, "uploaded", std::chrono::seconds(60))) << c.size;
        const auto puts = counting.puts();
        std::vector<int> parts;
        std::vector<uint64_t> sizes;
        for (size_t i = before; i < puts.size(); ++i) {
            parts.push_back(puts[i].part);
            sizes.push_back(puts[i].received);
        }
        EXPECT_EQ(parts, c.parts) << c.size;
        EXPECT_EQ(sizes, c.sizes) << c.size;
        EXPECT_EQ(counting.object(store_.getFile(r.video)->s3_key)->size, c.size);
        ++n;
    }
}

}  // namespace
