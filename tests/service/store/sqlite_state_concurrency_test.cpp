// The store shared: with another program holding the database's write lock,
// and with many of this process's threads writing at once, as the HTTP
// workers and the uploader do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "service/store/sqlite_state.h"
#include "state_test_support.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using state_test::StoreTest;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class StoreSharing : public StoreTest {};

// Another program holds the write lock (a tool, a second process of ours):
// a write waits for it on its own connection for the 5 s busy time and
// then fails as such, while reads from many threads are answered at once;
// once the lock is given back nothing is lost and writes go through again.
TEST_F(StoreSharing, AnOutsideWriteLockHoldsUpOnlyTheWriters) {
    const std::string before = endedSession("rec-before");
    file(before, "mp4", "before.mp4");

    corvanta_test::ChildProcess holder({STATE_CRASH_WRITER, dbPath().string(), "hold", (dir_ / "holder-logs").string()});
    std::string line;
    ASSERT_TRUE(holder.readLine(line, 20s));
    ASSERT_EQ(line, "held");

    const auto writeStart = Clock::now();
    auto writer = std::async(std::launch::async, [&] {
        return store_.createSession("rec-during", "owner", "Game", "", "", 0, "", "", "");
    });
    std::this_thread::sleep_for(300ms);  // the writer is waiting now

    // Eight readers at once, as eight API workers would read.
    std::vector<std::future<double>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(std::async(std::launch::async, [&] {
            const auto start = Clock::now();
            EXPECT_EQ(store_.getPendingFileCount(), 1);
            EXPECT_EQ(store_.getUploadHistory(10).size(), 1u);
            EXPECT_TRUE(store_.getSessionByUuid("rec-before").has_value());
            EXPECT_FALSE(store_.getSetting("held").has_value()) << "the holder's write is not committed";
            return secondsSince(start);
        }));
    }
    for (auto& r : readers) {
        ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
        // Within a second: they never waited behind the writer's 5 s.
        EXPECT_LT(r.get(), 1.0);
    }
    EXPECT_NE(writer.wait_for(0s), std::future_status::ready) << "the writer did not wait for the lock";

    ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(writer.get(), "") << "the write cannot have happened";
    EXPECT_GE(secondsSince(writeStart), 4.5);
    EXPECT_TRUE(log_->has("sqlite.session_create", {{"status", "failed"}, {"session_id", "rec-during"}}));

    ASSERT_TRUE(holder.writeStdin("commit\n"));
    ASSERT_TRUE(holder.readLine(line, 20s));
    EXPECT_EQ(line, "committed");
    EXPECT_EQ(holder.wait(10s), 0);

    EXPECT_EQ(store_.getSetting("held").value_or("-"), "yes");
    EXPECT_FALSE(store_.createSession("rec-after", "owner", "Game", "", "", 0, "", "", "").empty());
    EXPECT_TRUE(store_.getSessionByUuid("rec-before").has_value());
    EXPECT_FALSE(store_.getSessionByUuid("rec-during").has_value());
    EXPECT_EQ(state_test::RawDb(dbPath()).text("PRAGMA integrity_check"), "ok");
}

// Many threads of this process write at once, each on its own connection:
// no write fails on another's lock (transactions begin IMMEDIATE and wait
// their turn), every job is claimed exactly once, nothing is lost.
TEST_F(StoreSharing, WritersOfOneProcessTakeTurns) {
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    for (int i = 0; i < kThreads * kEach; ++i) {
        const std::string s = endedSession("rec-job-" + std::to_string(i));
        ASSERT_FALSE(store_.enqueueTranscriptionJob(s, "/m.aac", "/t.json", "model").empty());
    }
    std::atomic<int> failures{0};
    std::mutex claimedMutex;
    std::multiset<std::string> claimed;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string rec = "rec-" + std::to_string(t) + "-" + std::to_string(i);
                const std::string s = store_.createSession(rec, "owner", "Game", "", "", 0, "", "", "");
                if (s.empty() || store_.addFile(s, "mp4", "/r/" + rec + ".mp4", true, "pending").empty() ||
                    !store_.endSession(s, 0) || !store_.setSetting("last-" + std::to_string(t), rec)) {
                    ++failures;
                }
                if (auto job = store_.claimNextPendingTranscriptionJob()) {
                    std::lock_guard<std::mutex> lock(claimedMutex);
                    claimed.insert(job->id);
                } else {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(claimed.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), claimed.size()) << "a job claimed twice";
    EXPECT_EQ(store_.getPendingFileCount(), kThreads * kEach);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(store_.getSetting("last-" + std::to_string(t)).value_or("-"),
                  "rec-" + std::to_string(t) + "-" + std::to_string(kEach - 1));
    EXPECT_FALSE(log_->has("sqlite.session_create", {{"status", "failed"}}));
}

// The file is in WAL mode from the first open on, and stays so.
TEST_F(StoreSharing, TheFileIsInWalMode) {
    EXPECT_EQ(state_test::RawDb(dbPath()).text("PRAGMA journal_mode"), "wal");
}

}  // namespace
