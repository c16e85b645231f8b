#pragma once
// The companion's media clock and delayed steps on the GLib main loop. Media
// time is GLib's monotonic clock, the GTK frame clock's own base. Main thread
// only.

#include <glib.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/companion/companion_platform.h"

namespace veilpane {

class GLibMediaClock : public IMediaClock {
 public:
  double now() const override;
};

// Steps that fall due together (a main loop that was held up) run in the
// order of their due times, steps due at the same time in the order they were
// scheduled; GLib's own timeouts would run them in the order they were added.
class GLibScheduler : public IScheduler {
 public:
  GLibScheduler();
  ~GLibScheduler() override;
  GLibScheduler(const GLibScheduler&) = delete;
  GLibScheduler& operator=(const GLibScheduler&) = delete;

  void after(double seconds, std::function<void()> task) override;
  size_t pending() const { return tasks_.size(); }

 private:
  struct Task {
    gint64 due;  // monotonic microseconds
    uint64_t seq;
    std::function<void()> run;
  };
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  void arm();

  GSource* source_ = nullptr;
  std::vector<Task> tasks_;  // a heap, earliest first
  uint64_t seq_ = 0;
};

}  // namespace veilpane
