// Thread display names: Main, Worker-<n>, explicit names, reused ids.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/thread_registry.h"

namespace {

using util::ThreadRegistry;

class ThreadRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { registry.clear(); }
    // Runs `fn` on a fresh thread and returns what it returned.
    template <typename Fn>
    auto onThread(Fn fn) {
        decltype(fn()) result{};
        std::thread t([&] { result = fn(); });
        t.join();
        return result;
    }
    ThreadRegistry& registry = ThreadRegistry::getInstance();
};

TEST_F(ThreadRegistryTest, MainAndWorkersInOrderOfFirstSight) {
    const uint32_t self = util::currentThreadId();
    EXPECT_EQ(registry.getName(self), "Main");
    EXPECT_TRUE(registry.hasExplicitName(self));

    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    uint32_t idA = 0, idB = 0;
    auto step = [&](int wait, int next) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stage == wait; });
        stage = next;
        cv.notify_all();
    };
    // Both threads stay alive, so their ids are distinct.
    std::thread a([&] {
        idA = util::currentThreadId();
        step(0, 1);
        step(2, 3);
    });
    std::thread b([&] {
        idB = util::currentThreadId();
        step(1, 2);
        step(3, 4);
    });
    a.join();
    b.join();
    EXPECT_EQ(registry.getName(idB), "Worker-0");
    EXPECT_EQ(registry.getName(idA), "Worker-1");
    EXPECT_EQ(registry.getName(idB), "Worker-0");
    EXPECT_FALSE(registry.hasExplicitName(idB));
    EXPECT_FALSE(registry.hasExplicitName(12345678));
}

TEST_F(ThreadRegistryTest, FirstExplicitNameStays) {
    const uint32_t id = 0x7fff0001;  // an id no live thread has here
    EXPECT_EQ(registry.getName(id), "Worker-0");
    registry.setName(id, "A");
    EXPECT_EQ(registry.getName(id), "A");
    EXPECT_TRUE(registry.hasExplicitName(id));
    registry.setName(id, "B");
    EXPECT_EQ(registry.getName(id), "A");
    registry.setName(id, "A");
    EXPECT_EQ(registry.getName(id), "A");

    registry.setName(util::currentThreadId(), "NotMain");
    EXPECT_EQ(registry.getName(util::currentThreadId()), "Main");
}

TEST_F(ThreadRegistryTest, ClearMakesTheCallerMain) {
    const uint32_t oldMain = util::currentThreadId();
    uint32_t newMain = 0;
    std::string nameOnThread = onThread([&] {
        newMain = util::currentThreadId();
        registry.clear();
        return registry.getName(newMain);
    });
    EXPECT_EQ(nameOnThread, "Main");
    EXPECT_EQ(registry.getName(oldMain), "Worker-0");
}

// Linux hands a dead thread's id to a new thread: the newcomer must not
// inherit the old name, explicit or not.
TEST_F(ThreadRegistryTest, ReusedIdDoesNotInheritAName) {
    struct Result {
        std::string first, named;
    };
    std::mutex m;
    std::condition_variable cv;
    uint32_t id = 0;
    bool planted = false;
    Result result;
    std::thread t([&] {
        std::unique_lock<std::mutex> lock(m);
        id = util::currentThreadId();
        cv.notify_all();
        cv.wait(lock, [&] { return planted; });
        result.first = registry.getName(id);
        registry.setName(id, "Fresh");
        result.named = registry.getName(id);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return id != 0; });
        // What a dead thread with the same id would have left behind.
        registry.setName(id, "Ghost");
        planted = true;
        cv.notify_all();
    }
    t.join();
    EXPECT_EQ(result.first, "Worker-0");
    EXPECT_EQ(result.named, "Fresh");
}

// Standard output belongs to the program (the window listing, the local
// recorder's protocol): the registry writes nothing there, also at exit.
TEST(ThreadRegistryExitTest, NothingOnStandardOutputAtExit) {
    ThreadRegistry::getInstance();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(stdout);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        std::exit(0);  // a normal exit runs the static destructors
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(out, "");
}

}  // namespace
