// Named threads by the manager: start, refuse, restart, stop, exceptions.
#include <atomic>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "util/thread_manager.h"
#include "util_test_helpers.h"

namespace {

using util::ThreadManager;
using util_test::processLogText;
using corvanta_test::waitFor;

class ThreadManagerTest : public ::testing::Test {
protected:
    void SetUp() override { util_test::processLogger().setLogLevel(util::LogLevel::DEBUG); }
    void TearDown() override {
        release = true;
        manager.stopAllThreads();
    }
    // A function that runs until the test releases it.
    std::function<void()> blocking() {
        return [this] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    std::atomic<bool> release{false};
    ThreadManager manager;
};

TEST_F(ThreadManagerTest, SecondStartOfARunningNameIsRefused) {
    ASSERT_TRUE(manager.startThread("Dup", blocking(), 0));
    EXPECT_FALSE(manager.startThread("Dup", blocking(), 5));
    EXPECT_EQ(manager.getActiveThreadCount(), 1u);
    EXPECT_NE(processLogText().find("[WARN]"), std::string::npos);
    EXPECT_NE(processLogText().find("[thread_manager.cpp:"), std::string::npos);
    EXPECT_NE(processLogText().find("] Thread Dup is already running, cannot start new instance\n"),
              std::string::npos);
}

TEST_F(ThreadManagerTest, RestartAfterTheFunctionReturned) {
    std::atomic<int> runs{0};
    ASSERT_TRUE(manager.startThread("Once", [&] { ++runs; }, 0));
    ASSERT_TRUE(waitFor([&] { return !manager.isThreadRunning("Once"); }));
    ASSERT_TRUE(manager.startThread("Once", [&] { ++runs; }, -3));
    ASSERT_TRUE(waitFor([&] { return runs == 2; }));
    EXPECT_NE(processLogText().find("[DEBUG]"), std::string::npos);
    EXPECT_NE(processLogText().find("] Joining old thread Once before starting new one\n"), std::string::npos);
}

TEST_F(ThreadManagerTest, StopByNameAndTheTables) {
    const std::string before = processLogText();
    EXPECT_FALSE(manager.stopThread("Unknown"));
    EXPECT_EQ(processLogText(), before);

    std::atomic<bool> stopSeen{false};
    std::mutex nameMutex;
    std::string nameSeen;
    auto seen = [&] {
        std::lock_guard<std::mutex> lock(nameMutex);
        return nameSeen;
    };
    ASSERT_TRUE(manager.startThread("Poll", [&] {
        {
            std::lock_guard<std::mutex> lock(nameMutex);
            nameSeen = util::Logger::getInstance().getCurrentThreadName();
        }
        while (manager.isThreadRunning("Poll")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopSeen = true;
    }, 0));
    ASSERT_TRUE(manager.startThread("Other", blocking(), 1));
    ASSERT_TRUE(waitFor([&] { return !seen().empty(); }));
    EXPECT_EQ(seen(), "Poll");
    auto names = manager.getActiveThreadNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Other", "Poll"}));

    // The function may still ask the manager while it is being stopped.
    EXPECT_TRUE(manager.stopThread("Poll"));
    EXPECT_TRUE(stopSeen);
    EXPECT_FALSE(manager.isThreadRunning("Poll"));
    EXPECT_EQ(manager.getActiveThreadNames(), std::vector<std::string>{"Other"});
    EXPECT_FALSE(manager.stopThread("Poll"));

    release = true;
    EXPECT_TRUE(manager.stopAllThreads());
    EXPECT_EQ(manager.getActiveThreadCount(), 0u);
}

TEST_F(ThreadManagerTest, ExceptionsAreLoggedAndClearTheFlag) {
    ASSERT_TRUE(manager.startThread("Job", [] { throw std::runtime_error("boom"); }, 0));
    ASSERT_TRUE(manager.startThread("Empty", std::function<void()>(), 0));
    ASSERT_TRUE(waitFor([&] { return manager.getActiveThreadCount() == 0; }));
    std::string text = processLogText();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[ERROR\]\[T:\d+:Job\]\[thread_manager\.cpp:\d+\] Thread Job error: boom\n)")))
        << text;
    EXPECT_NE(text.find("] Thread Empty error: bad_function_call"), std::string::npos) << text;
    EXPECT_FALSE(manager.isThreadRunning("Job"));
}

TEST_F(ThreadManagerTest, AThreadMayStopItself) {
    std::atomic<bool> stopped{false};
    ASSERT_TRUE(manager.startThread("Self", [&] { stopped = manager.stopThread("Self"); }, 0));
    ASSERT_TRUE(waitFor([&] { return stopped.load(); }));
    EXPECT_FALSE(manager.isThreadRunning("Self"));
    // Detached, not joined: a new start of the name works at once.
    ASSERT_TRUE(manager.startThread("Self", [] {}, 0));
}

}  // namespace
