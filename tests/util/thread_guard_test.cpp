// Every way the service starts a thread runs its work under the guard: an
// exception that escapes (a std::exception or anything else) ends that work,
// never the process, is logged with the thread's name, and reaches the
// fault sink that was current where the thread was started, also in the
// threads that thread starts in turn.

#include "util/thread_guard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "util/thread_manager.h"
#include "util/thread_registry.h"
#include "util_test_helpers.h"
#include "util/worker_thread.h"

namespace {

using namespace std::chrono_literals;

// What the sink heard, waited for by the test.
struct Heard {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> reports;

    util::FaultSink sink() {
        return std::make_shared<const std::function<void(const std::string&, const std::string&)>>(
            [this](const std::string& thread, const std::string& what) {
                std::lock_guard<std::mutex> lock(mutex);
                reports.emplace_back(thread, what);
            });
    }
    bool waitForOne() {
        return corvanta_test::waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !reports.empty();
        });
    }
};

class Thrower final : public util::WorkerThread {
public:
    explicit Thrower(std::function<void()> body) : WorkerThread("GuardWorker"), body_(std::move(body)) {}
    ~Thrower() override { stop(); }

protected:
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

struct Starter {
    const char* how;
    const char* name;  // the name the thread runs under
    const char* line;  // what its log says of a std::exception
    // Starts a thread running `work` and waits until it has ended.
    std::function<void(std::function<void()> work)> run;
};

TEST(ThreadGuard, AnExceptionEndsOnlyTheThreadsWorkAndIsReportedWithItsName) {
    util_test::processLogger();
    const Starter starters[] = {
        {"startThread", "GuardPlain",
         R"({"event":"thread.exception","thread":"GuardPlain","work":"thread","error":"disk on fire")",
         [](std::function<void()> work) { util::startThread("GuardPlain", std::move(work)).join(); }},
        {"WorkerThread", "GuardWorker", "Worker thread GuardWorker terminated by exception: disk on fire",
         [](std::function<void()> work) {
             Thrower worker(std::move(work));
             worker.start();
             worker.stop();
         }},
        {"ThreadManager", "GuardManaged", "Thread GuardManaged error: disk on fire",
         [](std::function<void()> work) {
             auto& manager = util::ThreadManager::getInstance();
             ASSERT_TRUE(manager.startThread("GuardManaged", std::move(work), 0));
             corvanta_test::waitFor([&] { return !manager.isThreadRunning("GuardManaged"); });
             manager.stopThread("GuardManaged");
         }},
    };
    struct Escape {
        const char* what;
        std::function<void()> raise;
    };
    const Escape escapes[] = {
        {"a std::exception", [] { throw std::runtime_error("disk on fire"); }},
        {"anything else", [] { throw 42; }},
    };
    for (const Starter& starter : starters) {
        for (const Escape& escape : escapes) {
            SCOPED_TRACE(std::string(starter.how) + ", " + escape.what);
            Heard heard;
            util::FaultScope scope(heard.sink());
            bool after = false;
            starter.run([&] {
                escape.raise();
                after = true;
            });
            EXPECT_FALSE(after);
            ASSERT_TRUE(heard.waitForOne());
            std::lock_guard<std::mutex> lock(heard.mutex);
            ASSERT_EQ(heard.reports.size(), 1u);
            EXPECT_EQ(heard.reports[0].first, starter.name);
            EXPECT_EQ(heard.reports[0].second,
                      std::string(escape.what) == "anything else" ? "an exception of unknown type" : "disk on fire");
        }
        const std::string log = util_test::processLogText();
        EXPECT_NE(log.find(starter.line), std::string::npos) << log;
    }
}

// A thread started by a guarded thread reports to the same owner; a thread
// started where no sink is current reports to nobody, and still lives on.
TEST(ThreadGuard, TheSinkGoesWithTheWorkItStarted) {
    Heard heard;
    {
        util::FaultScope scope(heard.sink());
        util::startThread("GuardParent", [] {
            util::startThread("GuardChild", [] { throw std::logic_error("child failed"); }).join();
        }).join();
    }
    ASSERT_TRUE(heard.waitForOne());
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        ASSERT_EQ(heard.reports.size(), 1u);
        EXPECT_EQ(heard.reports[0].first, "GuardChild");
    }
    EXPECT_EQ(util::currentFaultSink(), nullptr);
    util::startThread("GuardOrphan", [] { throw std::logic_error("nobody listens"); }).join();
    std::lock_guard<std::mutex> lock(heard.mutex);
    EXPECT_EQ(heard.reports.size(), 1u);
}

// A detached thread may start, and name itself, while the process runs its
// static destructors (the X watchdog does when a short program ends): the
// process still ends normally. Each round is a child that starts such
// threads and exits at once.
TEST(ThreadGuard, ThreadsStartingAsTheProcessExitsLeaveItWhole) {
    util::ThreadRegistry::getInstance();
    for (int round = 0; round < 20; ++round) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < 16; ++i) {
                util::startThread("Late" + std::to_string(i), [] {
                    for (;;) util::ThreadRegistry::getInstance().getName(util::currentThreadId());
                }).detach();
            }
            std::exit(0);  // runs the static destructors beside them
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": ended by signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
