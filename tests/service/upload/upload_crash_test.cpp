// The uploading process killed with SIGKILL in the middle of a multipart
// upload, then started again: the file ends uploaded with every part once in
// the final object, and the store keeps everything it held.
#include <signal.h>

#include "support/child_process.h"
#include "upload_test_support.h"

namespace {

using corvanta_test::ChildProcess;
using corvanta_test::StoreFault;
namespace fs = std::filesystem;

constexpr size_t kPart = 1048576;

class UploadCrashTest : public upload_test::PeersTest {
protected:
    std::vector<std::string> driverArgs() {
        return {UPLOAD_DRIVER,     dbPath().string(), api->endpoint(), upload_test::kToken, upload_test::kUser,
                driverLogs.string(), "--part-size",   std::to_string(kPart), "--fast", "--timeout", "60"};
    }
    std::string allDriverLogs() {
        std::string text;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(driverLogs, ec)) text += corvanta_test::readFile(entry.path());
        return text;
    }
    fs::path driverLogs = dir_ / "driver-logs";
};

TEST_F(UploadCrashTest, KilledDuringAPartThenStartedAgain) {
    const auto r = registerRecording("crash", 3 * kPart + 4321, 2000);  // four parts
    store_.shutdown();  // the driver owns the database while it runs
    objects->script({StoreFault::Kind::Hold, 0, 65536, 2});
    {
        ChildProcess first(driverArgs());
        ASSERT_TRUE(first.started());
        std::string line;
        ASSERT_TRUE(first.readLine(line, std::chrono::seconds(20)));
        ASSERT_EQ(line.rfind("ready", 0), 0u) << line;
        ASSERT_TRUE(objects->waitHeld()) << "part 2 never arrived";
        ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
        EXPECT_EQ(first.wait(std::chrono::seconds(10)), 128 + SIGKILL);
    }
    objects->release();

    // What the killed run left behind: the row in the middle of its attempt,
    // part 1 of an upload that nobody will complete, no object.
    std::string error;
    ASSERT_TRUE(store_.initialize(dbPath(), error)) << error;
    EXPECT_EQ(fileStatus(r.video), "uploading");
    EXPECT_EQ(retries(r.video), 1);
    EXPECT_EQ(fileStatus(r.csv), "pending");
    const auto abandoned = objects->openUploads();
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_TRUE(objects->objectKeys().empty());
    store_.shutdown();

    {
        ChildProcess second(driverArgs());
        std::string line;
        ASSERT_TRUE(second.readLine(line, std::chrono::seconds(20)));
        ASSERT_TRUE(second.readLine(line, std::chrono::seconds(60)));
        EXPECT_EQ(line.rfind("done 2 0 ", 0), 0u) << line;
        EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
    }

    ASSERT_TRUE(store_.initialize(dbPath(), error)) << error;
    state_test::RawDb raw(dbPath());
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM files"), 2);
    EXPECT_EQ(fileStatus(r.video), "uploaded");
    EXPECT_EQ(fileStatus(r.csv), "uploaded");
    EXPECT_EQ(retries(r.video), 2) << "the killed attempt counted";
    EXPECT_EQ(store_.getSession(r.session)->status, "completed");

    const auto video = storedObject(r.video);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->partNumbers, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(video->size, r.videoBytes.size());
    EXPECT_TRUE(video->body == r.videoBytes) << "every part once, in order, nothing of the killed upload";
    EXPECT_TRUE(storedObject(r.csv)->body == r.csvBytes);
    EXPECT_EQ(objects->openUploads(), abandoned) << "the new attempt started its own upload";

    const std::string logs = allDriverLogs();
    EXPECT_NE(logs.find("\"event\":\"sqlite.reset_stuck\""), std::string::npos);
    EXPECT_EQ(logs.find(upload_test::kToken), std::string::npos);
    EXPECT_EQ(logs.find("X-Signature"), std::string::npos);
}

}  // namespace
