// Delayed steps on a GLib main loop of the test's own: they run in the order
// they fall due, also when the loop comes late to all of them at once.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell/render/main_loop.h"

namespace veilpane {
namespace {

// Runs the default main context until `done` holds (at most 10 s).
template <typename Done>
void iterateUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  guint guard = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(guard);
}

TEST(GLibSchedulerTest, StepsRunInTheOrderTheyFallDueEvenWhenAllAreLate) {
  struct Case {
    const char* what;
    std::chrono::milliseconds heldUp;  // the loop does not run for this long after scheduling
    std::vector<std::string> expected;
  } cases[] = {
      {"loop on time", std::chrono::milliseconds(0),
       {"at once", "switch-over", "switch-over, scheduled second", "follow-up", "reveal"}},
      // The follow-up falls due when the late switch-over runs, after the reveal was due.
      {"loop held up past every step", std::chrono::milliseconds(1200),
       {"at once", "switch-over", "switch-over, scheduled second", "reveal", "follow-up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GLibScheduler scheduler;
    std::vector<std::string> ran;
    // Scheduled as a relocation schedules them: the later step first.
    scheduler.after(1.0, [&] { ran.push_back("reveal"); });
    scheduler.after(0.15, [&] {
      ran.push_back("switch-over");
      // A step scheduled by a step falls due from when that one ran.
      scheduler.after(0, [&] { ran.push_back("follow-up"); });
    });
    scheduler.after(0.15, [&] { ran.push_back("switch-over, scheduled second"); });
    scheduler.after(0, [&] { ran.push_back("at once"); });
    std::this_thread::sleep_for(c.heldUp);
    iterateUntil([&] { return ran.size() == 5; });
    EXPECT_EQ(ran, c.expected);
    EXPECT_EQ(scheduler.pending(), 0u);
  }
}

TEST(GLibSchedulerTest, NothingRunsBeforeItIsDue) {
  GLibMediaClock clock;
  GLibScheduler scheduler;
  const double scheduledAt = clock.now();
  double ranAt = 0;
  scheduler.after(0.2, [&] { ranAt = clock.now(); });
  iterateUntil([&] { return ranAt > 0; });
  EXPECT_GE(ranAt - scheduledAt, 0.2);
}

}  // namespace
}  // namespace veilpane
