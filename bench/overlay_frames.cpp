// Renders veilpane's companion panels at fixed media times into PNG files,
// so that two builds can be compared picture by picture (cmp the folders):
// the trim growing in, the edge waves and breathing corners over two cycles,
// a relocation's blobs and tunnels, the wisp growing in and idling.
//   overlay_frames <folder>
// The clock and the scheduler are the program's own stand-ins: every run
// draws the same frames.

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/companion/companion_surface_controller.h"
#include "shell/render/layer_renderer.h"

namespace {

using namespace veilpane;

struct Clock : IMediaClock {
  double now() const override { return time; }
  double time = 1000;
};

// Runs due steps in the order they fall due as the clock is moved on.
struct Scheduler : IScheduler {
  explicit Scheduler(Clock& clock) : clock(clock) {}
  void after(double seconds, std::function<void()> task) override {
    tasks.push_back({clock.time + seconds, seq++, std::move(task)});
  }
  void advance(double seconds) {
    const double end = clock.time + seconds;
    for (;;) {
      auto next = tasks.end();
      for (auto it = tasks.begin(); it != tasks.end(); ++it) {
        if (next == tasks.end() || it->due < next->due || (it->due == next->due && it->seq < next->seq)) next = it;
      }
      if (next == tasks.end() || next->due > end) break;
      Task task = std::move(*next);
      tasks.erase(next);
      clock.time = std::max(clock.time, task.due);
      task.run();
    }
    clock.time = end;
  }
  struct Task {
    double due;
    long seq;
    std::function<void()> run;
  };
  Clock& clock;
  std::vector<Task> tasks;
  long seq = 0;
};

struct Panel : ICompanionPanel {
  Panel(std::shared_ptr<anim::Layer> content, const Rect& frame) : content(std::move(content)), place(frame) {}
  void setFrame(const Rect& frame) override { place = frame; }
  Rect frame() const override { return place; }
  void orderFront() override { shown = true; }
  void orderOut() override { shown = false; }
  bool isVisible() const override { return shown; }
  std::shared_ptr<anim::Layer> content;
  Rect place;
  bool shown = false;
};

struct Panels : ICompanionPanelFactory {
  std::unique_ptr<ICompanionPanel> createPanel(std::shared_ptr<anim::Layer> content, const Rect& frame) override {
    return std::make_unique<Panel>(std::move(content), frame);
  }
};

std::filesystem::path folder;
int written = 0;

void shoot(const std::string& name, ICompanionPanel& panel, double time) {
  const auto& p = static_cast<const Panel&>(panel);
  const int w = std::max(1, static_cast<int>(std::lround(p.place.width)));
  const int h = std::max(1, static_cast<int>(std::lround(p.place.height)));
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  render::drawView(image, *p.content, time);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%09.3f", time);
  cairo_surface_write_to_png(image, (folder / (name + "_" + stamp + ".png")).c_str());
  cairo_surface_destroy(image);
  ++written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: overlay_frames <folder>\n");
    return 2;
  }
  folder = argv[1];
  std::filesystem::create_directories(folder);
  Clock clock;
  Scheduler scheduler(clock);
  Panels panels;
  CompanionSurfaceController c({320, 180, 1280, 720}, panels, clock, scheduler);
  c.setHostVisible(true);
  c.cancelTransition();
  c.updateVisibility();
  auto push = [&](nlohmann::json frame) { c.apply(&frame); };
  auto trim = [&](const char* tag, double time) {
    for (EdgeRole r : kAllEdgeRoles) shoot(std::string(tag) + "_edge" + std::to_string(rawValue(r)), c.edgePanel(r), time);
    for (CornerRole r : kAllCornerRoles) {
      shoot(std::string(tag) + "_corner" + std::to_string(rawValue(r)), c.cornerPanel(r), time);
    }
  };

  push({{"v", 1}, {"surface", "trim"}, {"seq", 1}, {"hue", 185}, {"arousal", 0.7}});
  const double grown = clock.now();
  for (double dt : {0.05, 0.2, 0.5}) trim("reveal", grown + dt);
  scheduler.advance(2);
  // Every edge's events, in two cycles of the waves.
  const double epoch = c.animationEpoch();
  for (double dt : {1.0, 1.6, 2.4, 9.6, 10.2, 10.9, 20.5, 21.4, 30.1, 31.0, 36.5, 37.3}) {
    for (double cycle : {0.0, 41.0}) trim("idle", epoch + cycle + dt);
  }
  // A move far away: the trim retracts, blobs and tunnels travel.
  c.setGameRect({100, 100, 500, 300});
  const double moved = clock.now();
  for (double dt : {0.1, 0.35, 0.6}) {
    shoot("move_departure", c.transitPanel(), moved + dt);
    shoot("move_arrival", c.arrivalPanel(), moved + dt);
    for (int i = 0; i < 4; ++i) {
      if (c.tunnelPanel(i).isVisible()) shoot("move_tunnel" + std::to_string(i), c.tunnelPanel(i), moved + dt);
    }
    trim("move", moved + dt);
  }
  scheduler.advance(3);
  push({{"v", 1}, {"surface", "wisp"}, {"seq", 2}, {"hue", 285}, {"arousal", 0.8}, {"observing", true}});
  const double wisp = clock.now();
  for (double dt : {0.1, 0.3, 0.45, 0.7, 1.0}) shoot("towisp", c.wispPanel(), wisp + dt);
  scheduler.advance(2);
  for (double dt : {2.5, 3.3, 5.0, 8.35, 10.4, 13.9}) shoot("wisp", c.wispPanel(), wisp + dt);
  std::printf("overlay_frames: %d frames in %s\n", written, folder.c_str());
  return 0;
}
