#include "shell/overlay_panel.h"

#include "core/line_writer.h"
#include "shell/screens.h"

namespace veilpane {
namespace overlay_panel_detail {

// Whether the screen was last found composited, as far as the log has said:
// the reason a panel stays hidden is said once, not for every panel or show.
enum class Said { nothing, hidden, shown };
Said said = Said::nothing;

bool composited(GtkWidget* window) {
    const bool yes = gdk_screen_is_composited(gtk_widget_get_screen(window));
    if (!yes && said != Said::hidden) {
        logLine("no compositing manager runs on this screen: the overlay stays hidden until one starts "
                "(without one its transparent parts would cover the game in black)");
        said = Said::hidden;
    } else if (yes && said == Said::hidden) {
        logLine("a compositing manager runs: the overlay shows");
        said = Said::shown;
    }
    return yes;
}

}  // namespace overlay_panel_detail

using namespace overlay_panel_detail;

OverlayPanel::OverlayPanel(const Rect& frame) : frame_(frame) {
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), "veilpane");
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    // GTK paints no window background: what the content leaves out stays clear.
    gtk_widget_set_app_paintable(window_, TRUE);
    setFrame(frame);
    applyInputShape();  // GTK applies the stored shape again whenever the window is realized
    gtk_widget_realize(window_);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(onCompositedChanged), this);
}

OverlayPanel::~OverlayPanel() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(window_), this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
}

void OverlayPanel::setContent(GtkWidget* content) {
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(window_))) gtk_container_remove(GTK_CONTAINER(window_), old);
    gtk_container_add(GTK_CONTAINER(window_), content);
    gtk_widget_show(content);
}

void OverlayPanel::orderFront() {
    shown_ = true;
    if (composited(window_)) map();
}

void OverlayPanel::orderOut() {
    shown_ = false;
    unmap();
}

void OverlayPanel::onCompositedChanged(GdkScreen*, gpointer self) {
    auto* me = static_cast<OverlayPanel*>(self);
    if (!me->shown_) return;
    if (!composited(me->window_)) {
        me->unmap();
        return;
    }
    me->map();
    if (me->onMapped) me->onMapped();
}

void OverlayPanel::map() {
    gtk_widget_show(window_);
    // Override-redirect windows are not stacked by a window manager: raise
    // it ourselves, every time, so it stays above what appeared since.
    if (GdkWindow* w = gtk_widget_get_window(window_)) gdk_window_raise(w);
}

void OverlayPanel::unmap() {
    if (!gtk_widget_get_visible(window_)) return;
    gtk_widget_hide(window_);
    // GTK's accessibility root connects a "destroy" handler to a toplevel on
    // every show and leaves it when the window is hidden (it has already let
    // go of the window then). Left alone, they pile up and make every later
    // show and hide slower and larger.
    g_signal_handlers_disconnect_matched(window_, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                         g_signal_lookup("destroy", GTK_TYPE_WIDGET), 0, nullptr, nullptr,
                                         atk_get_root());
}

void OverlayPanel::setFrame(const Rect& frame) {
    frame_ = frame;
    GdkRectangle r = toWindowRect(frame);
    gtk_widget_set_size_request(window_, r.width, r.height);
    gtk_window_resize(GTK_WINDOW(window_), r.width, r.height);
    gtk_window_move(GTK_WINDOW(window_), r.x, r.y);
    // GTK keeps the move of a hidden popup for its next showing, and loses it
    // when the popup was shown and hidden in the same main-loop pass: the X
    // window is moved too, so it shows where its frame says, whatever the
    // order of showing, hiding and moving.
    if (GdkWindow* w = gtk_widget_get_window(window_)) gdk_window_move_resize(w, r.x, r.y, r.width, r.height);
}

void OverlayPanel::setIgnoresMouseEvents(bool ignores) {
    ignoresMouse_ = ignores;
    applyInputShape();
}

void OverlayPanel::applyInputShape() {
    if (ignoresMouse_) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(window_, empty);
        cairo_region_destroy(empty);
    } else {
        gtk_widget_input_shape_combine_region(window_, nullptr);
    }
}

}  // namespace veilpane
