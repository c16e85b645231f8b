// SIGTERM and SIGINT reach the callback on the watcher's thread; once the
// watcher stops, the handlers that were there before are back.

#include "platform/termination_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/test_env.h"

namespace {

std::atomic<int> g_previous_calls{0};
void previous_handler(int) { ++g_previous_calls; }

TEST(TerminationSignals, SignalsBecomeCallsOnTheWatcherThread) {
    struct sigaction prior {};
    prior.sa_handler = previous_handler;
    sigemptyset(&prior.sa_mask);
    struct sigaction saved[2];
    ASSERT_EQ(sigaction(SIGTERM, &prior, &saved[0]), 0);
    ASSERT_EQ(sigaction(SIGINT, &prior, &saved[1]), 0);

    std::mutex m;
    std::vector<int> seen;
    std::vector<std::string> threadNames;
    platform::TerminationSignals watcher([&](int signal) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(signal);
        threadNames.push_back(name);
    });
    std::string err;
    ASSERT_TRUE(watcher.start(err)) << err;

    platform::TerminationSignals second([](int) {});
    EXPECT_FALSE(second.start(err));
    EXPECT_EQ(err, "another signal watcher is running");

    raise(SIGTERM);
    raise(SIGINT);
    ASSERT_TRUE(corvanta_test::waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_EQ(threadNames, (std::vector<std::string>{"SignalWatcher", "SignalWatcher"}));
    EXPECT_EQ(g_previous_calls.load(), 0);

    watcher.stop();
    raise(SIGTERM);
    EXPECT_EQ(g_previous_calls.load(), 1);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(seen.size(), 2u);
    }

    // The slot is free again.
    EXPECT_TRUE(second.start(err)) << err;
    second.stop();
    sigaction(SIGTERM, &saved[0], nullptr);
    sigaction(SIGINT, &saved[1], nullptr);
}

}  // namespace
