#include "shell/render/main_loop.h"

#include <algorithm>
#include <cmath>

namespace veilpane {

namespace main_loop_detail {

struct SchedulerSource {
  GSource base;
  GLibScheduler* owner;
};

GSourceFuncs schedulerFuncs{};

// Earliest first on a max-heap: a comes out after b.
template <typename T>
bool later(const T& a, const T& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

}  // namespace main_loop_detail

using namespace main_loop_detail;

double GLibMediaClock::now() const { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

GLibScheduler::GLibScheduler() {
  schedulerFuncs.dispatch = dispatch;
  source_ = g_source_new(&schedulerFuncs, sizeof(SchedulerSource));
  reinterpret_cast<SchedulerSource*>(source_)->owner = this;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_ready_time(source_, -1);
  g_source_attach(source_, nullptr);
}

GLibScheduler::~GLibScheduler() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

void GLibScheduler::after(double seconds, std::function<void()> task) {
  const gint64 delay = seconds > 0 && std::isfinite(seconds) ? static_cast<gint64>(std::llround(seconds * 1e6)) : 0;
  tasks_.push_back({g_get_monotonic_time() + delay, seq_++, std::move(task)});
  std::push_heap(tasks_.begin(), tasks_.end(), later<Task>);
  arm();
}

void GLibScheduler::arm() { g_source_set_ready_time(source_, tasks_.empty() ? -1 : tasks_.front().due); }

gboolean GLibScheduler::dispatch(GSource* source, GSourceFunc, gpointer) {
  GLibScheduler* self = reinterpret_cast<SchedulerSource*>(source)->owner;
  const gint64 now = g_get_monotonic_time();
  while (!self->tasks_.empty() && self->tasks_.front().due <= now) {
    std::pop_heap(self->tasks_.begin(), self->tasks_.end(), later<Task>);
    Task task = std::move(self->tasks_.back());
    self->tasks_.pop_back();
    task.run();
  }
  self->arm();
  return G_SOURCE_CONTINUE;
}

}  // namespace veilpane
