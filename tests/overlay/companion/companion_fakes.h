#pragma once
// A fake media clock, a scheduler that runs due tasks as the clock advances,
// and panels that record their frame and visibility.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/companion/companion_platform.h"

namespace veilpane::testing {

class FakeClock : public IMediaClock {
 public:
  double now() const override { return now_; }
  double now_ = 1000;
};

class FakeScheduler : public IScheduler {
 public:
  explicit FakeScheduler(FakeClock& clock) : clock_(clock) {}
  void after(double seconds, std::function<void()> task) override {
    tasks_.push_back({clock_.now_ + seconds, seq_++, std::move(task)});
    delays_.push_back(seconds);
  }
  // Moves the clock forward, running every task that falls due on the way at its own time.
  void advance(double seconds) {
    const double end = clock_.now_ + seconds;
    for (;;) {
      auto it = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      if (it == tasks_.end() || it->due > end + 1e-9) break;
      Task task = std::move(*it);
      tasks_.erase(it);
      clock_.now_ = std::max(clock_.now_, task.due);
      task.run();
    }
    clock_.now_ = end;
  }
  size_t pending() const { return tasks_.size(); }
  const std::vector<double>& delays() const { return delays_; }

 private:
  struct Task {
    double due;
    long seq;
    std::function<void()> run;
  };
  FakeClock& clock_;
  std::vector<Task> tasks_;
  std::vector<double> delays_;
  long seq_ = 0;
};

// What every panel did, shared by the panels and kept by the test.
struct PanelLog {
  long calls = 0;
};

class FakePanel : public ICompanionPanel {
 public:
  FakePanel(std::shared_ptr<anim::Layer> content, const Rect& frame, std::shared_ptr<PanelLog> log)
      : content_(std::move(content)), frame_(frame), log_(std::move(log)) {}
  void setFrame(const Rect& frame) override {
    ++log_->calls;
    frame_ = frame;
  }
  Rect frame() const override { return frame_; }
  void orderFront() override {
    ++log_->calls;
    visible_ = true;
  }
  void orderOut() override {
    ++log_->calls;
    visible_ = false;
  }
  bool isVisible() const override { return visible_; }
  const std::shared_ptr<anim::Layer>& content() const { return content_; }

 private:
  std::shared_ptr<anim::Layer> content_;
  Rect frame_;
  bool visible_ = false;
  std::shared_ptr<PanelLog> log_;
};

class FakePanelFactory : public ICompanionPanelFactory {
 public:
  std::unique_ptr<ICompanionPanel> createPanel(std::shared_ptr<anim::Layer> content, const Rect& frame) override {
    return std::make_unique<FakePanel>(std::move(content), frame, log);
  }
  std::shared_ptr<PanelLog> log = std::make_shared<PanelLog>();
};

}  // namespace veilpane::testing
