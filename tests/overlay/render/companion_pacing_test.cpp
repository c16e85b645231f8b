// The companion's panels paced as the GTK panels pace them, on a fake clock:
// a panel whose picture stays put is not drawn again, and what it shows
// then is exactly what a fresh frame at that moment would show.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <nlohmann/json.hpp>

#include "../companion/companion_fakes.h"
#include "core/companion/companion_surface_controller.h"
#include "shell/render/frame_pacer.h"
#include "shell/render/layer_renderer.h"

namespace veilpane {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::FakePanel;
using testing::FakePanelFactory;
using testing::FakeScheduler;

class Image {
 public:
  Image(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {}
  ~Image() { cairo_surface_destroy(surface_); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  cairo_surface_t* surface() const { return surface_; }
  bool operator==(const Image& other) const {
    const int h = cairo_image_surface_get_height(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    return h == cairo_image_surface_get_height(other.surface_) && stride == cairo_image_surface_get_stride(other.surface_) &&
           std::memcmp(cairo_image_surface_get_data(surface_), cairo_image_surface_get_data(other.surface_),
                       static_cast<size_t>(h) * stride) == 0;
  }

 private:
  cairo_surface_t* surface_;
};

// One panel as the GTK side paces it: a frame clock ticking at 60 Hz, the
// pacer deciding which ticks draw.
struct PacedPanel {
  PacedPanel(std::string name, const FakePanel* panel) : name(std::move(name)), panel(panel) {}
  std::string name;
  const FakePanel* panel;
  std::unique_ptr<Image> shown;
  render::FramePacer pacer;
  double stillUntil = -INFINITY;
  int ticks = 0, drawn = 0, compared = 0, differing = 0;

  void tick(double t) {
    const anim::Layer& root = *panel->content();
    const Rect frame = panel->frame();
    const int w = std::max(1, static_cast<int>(std::lround(frame.width)));
    const int h = std::max(1, static_cast<int>(std::lround(frame.height)));
    ++ticks;
    if (!shown || cairo_image_surface_get_width(shown->surface()) != w ||
        cairo_image_surface_get_height(shown->surface()) != h) {
      shown = std::make_unique<Image>(w, h);
      pacer.invalidate();
    }
    const anim::Activity activity = root.activity(t);
    const bool bursting = activity == anim::Activity::Idle && root.bursting(t);
    if (pacer.shouldDraw(t, activity, anim::Layer::revision(), bursting)) {
      render::drawView(shown->surface(), root, t);
      stillUntil = root.stillUntil(t);
      pacer.drew(t, anim::Layer::revision(), stillUntil);
      ++drawn;
      return;
    }
    // Skipped while the picture stays put: it must be the picture of now.
    // (Skips between the frames of moving idle loops are no such promise.)
    if (t < stillUntil && ticks % 3 == 0) {
      Image fresh(w, h);
      render::drawView(fresh.surface(), root, t);
      ++compared;
      if (!(fresh == *shown)) ++differing;
    }
  }
};

class CompanionPacingTest : public ::testing::Test {
 protected:
  CompanionPacingTest() : scheduler(clock) {
    controller = std::make_unique<CompanionSurfaceController>(Rect{100, 100, 900, 500}, panels, clock, scheduler);
    controller->setHostVisible(true);
    controller->cancelTransition();
    controller->updateVisibility();
  }
  void push(json frame) { controller->apply(&frame); }
  const FakePanel* fake(ICompanionPanel& panel) { return static_cast<const FakePanel*>(&panel); }

  // Ticks every panel at 60 Hz for `seconds`, running due steps on the way.
  void run(std::vector<PacedPanel>& paced, double seconds) {
    const double end = clock.now() + seconds;
    while (clock.now() < end) {
      scheduler.advance(1.0 / 60);
      for (auto& p : paced) p.tick(clock.now());
    }
  }

  FakeClock clock;
  FakeScheduler scheduler;
  FakePanelFactory panels;
  std::unique_ptr<CompanionSurfaceController> controller;
};

TEST_F(CompanionPacingTest, TrimPanelsRedrawOnlyWhileTheirPictureMoves) {
  auto& c = *controller;
  std::vector<PacedPanel> paced;
  for (EdgeRole role : kAllEdgeRoles) paced.emplace_back("edge " + std::to_string(rawValue(role)), fake(c.edgePanel(role)));
  for (CornerRole role : kAllCornerRoles) paced.emplace_back("corner " + std::to_string(rawValue(role)), fake(c.cornerPanel(role)));
  // The trim grows in, then idles for one whole cycle of the edge waves.
  push({{"v", 1}, {"surface", "trim"}, {"seq", 1}, {"speed", "fast"}});
  run(paced, 43);
  for (const auto& p : paced) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.differing, 0) << "of " << p.compared << " skipped frames";
  }
  // An edge shows nothing but the few seconds of its waves in each cycle.
  for (int i = 0; i < 4; ++i) {
    EXPECT_LT(paced[i].drawn * 5, paced[i].ticks) << paced[i].name << ": drawn " << paced[i].drawn;
    EXPECT_GT(paced[i].compared, 0) << paced[i].name;
  }
}

TEST_F(CompanionPacingTest, IdleWispDrawsAboutFifteenFramesASecond) {
  auto& c = *controller;
  std::vector<PacedPanel> paced;
  paced.emplace_back("wisp", fake(c.wispPanel()));
  push({{"v", 1}, {"surface", "wisp"}, {"seq", 1}, {"speed", "fast"}});
  run(paced, 2);  // grown in
  const int before = paced[0].drawn;
  run(paced, 8.4);  // one blink cycle
  const int idle = paced[0].drawn - before;
  // 15 a second for 8.4 s (126), a few more while it blinks; not 30 a second.
  EXPECT_GE(idle, 124);
  EXPECT_LE(idle, 136) << "drawn " << idle;
}

}  // namespace
}  // namespace veilpane
