#pragma once
// The companion's display side on GTK: each companion panel is an overlay
// panel (popup, RGBA, click-through, never focused) whose drawing area draws
// one view's layer tree with Cairo, paced by the GTK frame clock (every frame
// while a transition runs, 30 frames a second while only idle loops run,
// nothing while still). Media time and delayed steps: main_loop.h. Main
// thread only.

#include <gtk/gtk.h>

#include <memory>

#include "core/companion/companion_platform.h"
#include "core/companion/companion_surface_controller.h"
#include "shell/overlay_panel.h"
#include "shell/render/frame_pacer.h"
#include "shell/render/main_loop.h"

namespace veilpane {

class GtkCompanionPanel : public ICompanionPanel {
 public:
  GtkCompanionPanel(std::shared_ptr<anim::Layer> content, const Rect& frame);
  ~GtkCompanionPanel() override;

  void setFrame(const Rect& frame) override;
  Rect frame() const override { return panel_.frame(); }
  void orderFront() override;
  void orderOut() override;
  bool isVisible() const override { return panel_.visible(); }

 private:
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean onTick(GtkWidget* widget, GdkFrameClock* clock, gpointer self);
  double frameTime() const;

  std::shared_ptr<anim::Layer> content_;
  OverlayPanel panel_;
  GtkWidget* area_ = nullptr;
  guint tick_ = 0;
  cairo_surface_t* image_ = nullptr;
  render::FramePacer pacer_;
  double lastPrune_ = 0;
};

class GtkCompanionPanelFactory : public ICompanionPanelFactory {
 public:
  std::unique_ptr<ICompanionPanel> createPanel(std::shared_ptr<anim::Layer> content, const Rect& frame) override;
};

namespace companion_panel_gtk_detail {
// Built before the controller that uses them, destroyed after it.
struct ShellCompanionParts {
  GLibMediaClock clock;
  GLibScheduler scheduler;
  GtkCompanionPanelFactory panels;
};
}  // namespace companion_panel_gtk_detail

// The program's one companion controller with its GTK panels.
class ShellCompanion : private companion_panel_gtk_detail::ShellCompanionParts, public CompanionSurfaceController {
 public:
  explicit ShellCompanion(const Rect& rect) : CompanionSurfaceController(rect, panels, clock, scheduler) {}
};

}  // namespace veilpane
