#include "shell/render/companion_panel_gtk.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <gdk/gdkx.h>
// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "shell/render/layer_renderer.h"

namespace veilpane {

namespace companion_panel_gtk_detail {

double monotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

// While a transition runs, frames come this often.
constexpr double kFrameInterval = 1.0 / 60.0;

// The one timer that paces every companion panel.
class Frames {
 public:
  static Frames& instance() {
    static Frames frames;
    return frames;
  }
  void add(GtkCompanionPanel* panel) {
    panels_.push_back(panel);
    wake();
  }
  void remove(GtkCompanionPanel* panel) { panels_.erase(std::remove(panels_.begin(), panels_.end(), panel), panels_.end()); }
  // A frame may be due at once (a layer changed, a panel was shown).
  void wake() {
    if (woken_) return;
    woken_ = true;
    g_source_set_ready_time(source_, 0);
  }
  static void layerChanged() { instance().wake(); }

 private:
  struct Source {
    GSource base;
    Frames* owner;
  };
  Frames() {
    funcs_.dispatch = dispatch;
    source_ = g_source_new(&funcs_, sizeof(Source));
    reinterpret_cast<Source*>(source_)->owner = this;
    // Below input and the main loop's own work, as GTK's redraws are.
    g_source_set_priority(source_, GDK_PRIORITY_REDRAW);
    g_source_attach(source_, nullptr);
    anim::Layer::setChangeObserver(layerChanged);
  }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    Frames& self = *reinterpret_cast<Source*>(source)->owner;
    self.woken_ = false;
    const double now = monotonicSeconds();
    double next = INFINITY;
    for (GtkCompanionPanel* panel : self.panels_) {
      if (panel->mapped()) next = std::min(next, panel->frame(now));
    }
    if (next <= now) next = now + kFrameInterval;
    gdk_display_flush(gdk_display_get_default());
    if (!self.woken_) {
      g_source_set_ready_time(source, std::isfinite(next) ? static_cast<gint64>(std::ceil(next * 1e6)) : -1);
    }
    return G_SOURCE_CONTINUE;
  }

  GSourceFuncs funcs_{};
  GSource* source_ = nullptr;
  std::vector<GtkCompanionPanel*> panels_;
  bool woken_ = false;
};

}  // namespace companion_panel_gtk_detail

using namespace companion_panel_gtk_detail;

GtkCompanionPanel::GtkCompanionPanel(std::shared_ptr<anim::Layer> content, const Rect& frame)
    : content_(std::move(content)), panel_(frame) {
  area_ = gtk_drawing_area_new();
  gtk_widget_set_app_paintable(area_, TRUE);
  g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
  panel_.setContent(area_);
  // Mapped late (a compositor started): the picture on it is not known.
  panel_.onMapped = [this] {
    pacer_.invalidate();
    windowShowsImage_ = false;
    Frames::instance().wake();
  };
  Frames::instance().add(this);
}

GtkCompanionPanel::~GtkCompanionPanel() {
  Frames::instance().remove(this);
  if (gc_) {
    if (GdkWindow* window = gtk_widget_get_window(panel_.window())) {
      XFreeGC(GDK_WINDOW_XDISPLAY(window), static_cast<GC>(gc_));
    }
  }
  g_signal_handlers_disconnect_by_data(area_, this);
  if (image_) cairo_surface_destroy(image_);
  if (previous_) cairo_surface_destroy(previous_);
}

void GtkCompanionPanel::setFrame(const Rect& frame) {
  panel_.setFrame(frame);
  windowShowsImage_ = false;
}

void GtkCompanionPanel::orderFront() {
  const bool wasVisible = panel_.visible();
  panel_.orderFront();
  if (!wasVisible) {
    pacer_.invalidate();
    Frames::instance().wake();
  }
}

void GtkCompanionPanel::orderOut() {
  panel_.orderOut();
  windowShowsImage_ = false;
}

bool GtkCompanionPanel::render(double time) {
  const int scale = gtk_widget_get_scale_factor(area_);
  const int w = gtk_widget_get_allocated_width(area_) * scale;
  const int h = gtk_widget_get_allocated_height(area_) * scale;
  if (w <= 0 || h <= 0) return false;
  if (!image_ || cairo_image_surface_get_width(image_) != w || cairo_image_surface_get_height(image_) != h) {
    if (image_) cairo_surface_destroy(image_);
    image_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  }
  scale_ = scale;
  render::drawView(image_, *content_, time, scale);
  pacer_.drew(time, anim::Layer::revision(), content_->stillUntil(time));
  return true;
}

void GtkCompanionPanel::paint(cairo_t* cr) const {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_scale(cr, 1.0 / scale_, 1.0 / scale_);
  cairo_set_source_surface(cr, image_, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

double GtkCompanionPanel::frame(double now) {
  // Nothing to look at while the last frame is still what is presented.
  if (auto until = pacer_.restingUntil(now, anim::Layer::revision())) return *until;
  if (now - lastPrune_ > 1) {
    content_->pruneFinished(now);
    lastPrune_ = now;
  }
  const anim::Activity activity = content_->activity(now);
  const bool bursting = activity == anim::Activity::Idle && content_->bursting(now);
  if (pacer_.shouldDraw(now, activity, anim::Layer::revision(), bursting)) {
    // The frame on the window becomes the one to compare the new one with.
    const bool windowKnown = windowShowsImage_;
    std::swap(image_, previous_);
    if (render(now)) present(windowKnown ? previous_ : nullptr);
  }
  return pacer_.nextFrameAt(activity, bursting);
}

void GtkCompanionPanel::present(cairo_surface_t* onWindow) {
  GdkWindow* window = gtk_widget_get_window(panel_.window());
  if (!window) return;
  // Straight onto the window: no intermediate pixmap and no round trip.
  if (GDK_IS_X11_WINDOW(window) && putImage(window, onWindow)) return;
  const cairo_rectangle_int_t all{0, 0, gdk_window_get_width(window), gdk_window_get_height(window)};
  cairo_region_t* region = cairo_region_create_rectangle(&all);
  if (GdkDrawingContext* context = gdk_window_begin_draw_frame(window, region)) {
    paint(gdk_drawing_context_get_cairo_context(context));
    gdk_window_end_draw_frame(window, context);
    windowShowsImage_ = true;
  }
  cairo_region_destroy(region);
}

bool GtkCompanionPanel::putImage(GdkWindow* window, cairo_surface_t* onWindow) {
  GdkVisual* gvisual = gdk_window_get_visual(window);
  Visual* visual = GDK_VISUAL_XVISUAL(gvisual);
  if (gdk_visual_get_depth(gvisual) != 32 || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
      visual->blue_mask != 0xff) {
    return false;
  }
  const int w = cairo_image_surface_get_width(image_), h = cairo_image_surface_get_height(image_);
  const int scale = gdk_window_get_scale_factor(window);
  if (w != gdk_window_get_width(window) * scale || h != gdk_window_get_height(window) * scale) return false;
  cairo_surface_flush(image_);
  const int stride = cairo_image_surface_get_stride(image_);
  const unsigned char* now = cairo_image_surface_get_data(image_);

  // Only the box of the pixels that differ from what the window shows.
  int x0 = 0, y0 = 0, x1 = w, y1 = h;
  if (onWindow && cairo_image_surface_get_width(onWindow) == w && cairo_image_surface_get_height(onWindow) == h &&
      cairo_image_surface_get_stride(onWindow) == stride) {
    const unsigned char* before = cairo_image_surface_get_data(onWindow);
    x0 = w, y0 = h, x1 = 0, y1 = 0;
    for (int y = 0; y < h; ++y) {
      const auto* a = reinterpret_cast<const uint32_t*>(now + y * stride);
      const auto* b = reinterpret_cast<const uint32_t*>(before + y * stride);
      if (std::memcmp(a, b, static_cast<size_t>(w) * 4) == 0) continue;
      int first = 0, last = w;
      while (a[first] == b[first]) ++first;
      while (a[last - 1] == b[last - 1]) --last;
      x0 = std::min(x0, first), x1 = std::max(x1, last);
      y0 = std::min(y0, y), y1 = y + 1;
    }
    if (x0 >= x1) {
      windowShowsImage_ = true;
      return true;
    }
  }
  Display* display = GDK_WINDOW_XDISPLAY(window);
  const ::Window xid = GDK_WINDOW_XID(window);
  XImage image{};
  image.width = w;
  image.height = h;
  image.format = ZPixmap;
  image.data = reinterpret_cast<char*>(const_cast<unsigned char*>(now));
  image.byte_order = LSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = LSBFirst;
  image.bitmap_pad = 32;
  image.depth = 32;
  image.bytes_per_line = stride;
  image.bits_per_pixel = 32;
  image.red_mask = visual->red_mask;
  image.green_mask = visual->green_mask;
  image.blue_mask = visual->blue_mask;
  if (!XInitImage(&image)) return false;
  if (!gc_) gc_ = XCreateGC(display, xid, 0, nullptr);
  XPutImage(display, xid, static_cast<GC>(gc_), &image, x0, y0, x0, y0, x1 - x0, y1 - y0);
  windowShowsImage_ = true;
  return true;
}

gboolean GtkCompanionPanel::onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkCompanionPanel*>(data);
  // The last frame while it still fits the window; a fresh one otherwise.
  const int scale = gtk_widget_get_scale_factor(self->area_);
  const bool fits = self->image_ &&
                    cairo_image_surface_get_width(self->image_) == gtk_widget_get_allocated_width(self->area_) * scale &&
                    cairo_image_surface_get_height(self->image_) == gtk_widget_get_allocated_height(self->area_) * scale;
  if (!fits && !self->render(monotonicSeconds())) return TRUE;
  self->paint(cr);
  // Only a draw of the whole window tells what all of it shows.
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip) ||
      (clip.x <= 0 && clip.y <= 0 && clip.x + clip.width >= gtk_widget_get_allocated_width(self->area_) &&
       clip.y + clip.height >= gtk_widget_get_allocated_height(self->area_))) {
    self->windowShowsImage_ = true;
  }
  return TRUE;
}

std::unique_ptr<ICompanionPanel> GtkCompanionPanelFactory::createPanel(std::shared_ptr<anim::Layer> content,
                                                                      const Rect& frame) {
  return std::make_unique<GtkCompanionPanel>(std::move(content), frame);
}

}  // namespace veilpane
