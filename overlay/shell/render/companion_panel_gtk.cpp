#include "shell/render/companion_panel_gtk.h"

#include "shell/render/layer_renderer.h"

namespace veilpane {

GtkCompanionPanel::GtkCompanionPanel(std::shared_ptr<anim::Layer> content, const Rect& frame)
    : content_(std::move(content)), panel_(frame) {
  area_ = gtk_drawing_area_new();
  gtk_widget_set_app_paintable(area_, TRUE);
  g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
  panel_.setContent(area_);
  tick_ = gtk_widget_add_tick_callback(area_, onTick, this, nullptr);
}

GtkCompanionPanel::~GtkCompanionPanel() {
  if (tick_) gtk_widget_remove_tick_callback(area_, tick_);
  g_signal_handlers_disconnect_by_data(area_, this);
  if (image_) cairo_surface_destroy(image_);
}

void GtkCompanionPanel::setFrame(const Rect& frame) { panel_.setFrame(frame); }

void GtkCompanionPanel::orderFront() {
  const bool wasVisible = panel_.visible();
  panel_.orderFront();
  if (!wasVisible) pacer_.invalidate();
}

void GtkCompanionPanel::orderOut() { panel_.orderOut(); }

double GtkCompanionPanel::frameTime() const {
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(area_)) {
    return static_cast<double>(gdk_frame_clock_get_frame_time(clock)) / 1e6;
  }
  return static_cast<double>(g_get_monotonic_time()) / 1e6;
}

gboolean GtkCompanionPanel::onTick(GtkWidget* widget, GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<GtkCompanionPanel*>(data);
  const double t = static_cast<double>(gdk_frame_clock_get_frame_time(clock)) / 1e6;
  if (t - self->lastPrune_ > 1) {
    self->content_->pruneFinished(t);
    self->lastPrune_ = t;
  }
  if (self->pacer_.shouldDraw(t, self->content_->activity(t), anim::Layer::revision())) gtk_widget_queue_draw(widget);
  return G_SOURCE_CONTINUE;
}

gboolean GtkCompanionPanel::onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkCompanionPanel*>(data);
  const int scale = gtk_widget_get_scale_factor(widget);
  const int w = gtk_widget_get_allocated_width(widget) * scale;
  const int h = gtk_widget_get_allocated_height(widget) * scale;
  if (w <= 0 || h <= 0) return TRUE;
  if (!self->image_ || cairo_image_surface_get_width(self->image_) != w ||
      cairo_image_surface_get_height(self->image_) != h) {
    if (self->image_) cairo_surface_destroy(self->image_);
    self->image_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  }
  const double t = self->frameTime();
  render::drawView(self->image_, *self->content_, t, scale);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_scale(cr, 1.0 / scale, 1.0 / scale);
  cairo_set_source_surface(cr, self->image_, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  self->pacer_.drew(t, anim::Layer::revision());
  return TRUE;
}

std::unique_ptr<ICompanionPanel> GtkCompanionPanelFactory::createPanel(std::shared_ptr<anim::Layer> content,
                                                                      const Rect& frame) {
  return std::make_unique<GtkCompanionPanel>(std::move(content), frame);
}

}  // namespace veilpane
