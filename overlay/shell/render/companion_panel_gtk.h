#pragma once
// The companion's display side on GTK: each companion panel is an overlay
// panel (popup, RGBA, click-through, never focused) that shows one view's
// layer tree drawn with Cairo. One timer on the main loop paces every panel
// together (frame_pacer.h), so that panels due at the same time draw in one
// wake-up, and not at all while what a panel presents stays put (until its
// animations move again, or a layer changes). A due frame is drawn and put
// on the window at once, outside GTK's frame cycle; GTK's own draws
// (exposure, resizing) show the last frame. Media time is GLib's monotonic
// clock (main_loop.h). Main thread only.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

  // Draws a frame at `now` when one is due, and says when the next one can
  // be due (INFINITY: not before a layer changes).
  double frame(double now);
  bool mapped() const { return gtk_widget_get_mapped(area_); }

 private:
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  // Draws the view at `time` into image_, sized to the drawing area.
  bool render(double time);
  // Copies image_ to the window.
  void paint(cairo_t* cr) const;
  // Puts the frame just drawn on the window; `onWindow`, when known, is the
  // frame the window shows now.
  void present(cairo_surface_t* onWindow);
  // With a 32-bit ARGB visual on X11: the pixels that changed, as they are,
  // in one request.
  bool putImage(GdkWindow* window, cairo_surface_t* onWindow);

  std::shared_ptr<anim::Layer> content_;
  OverlayPanel panel_;
  GtkWidget* area_ = nullptr;
  cairo_surface_t* image_ = nullptr;     // the last frame drawn
  cairo_surface_t* previous_ = nullptr;  // the one before, kept to compare with
  bool windowShowsImage_ = false;        // the window holds exactly image_
  void* gc_ = nullptr;                   // the X graphics context of putImage
  int scale_ = 1;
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
