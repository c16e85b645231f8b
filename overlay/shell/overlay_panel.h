#pragma once
// A borderless transparent panel above every other window that never takes
// the keyboard focus: an override-redirect GTK popup with an RGBA visual.
// It ignores the mouse (clicks pass through an empty input shape) until
// told otherwise. The overlay page and each companion surface sit in one.
// Without a compositing manager the X server cannot blend it over what lies
// below and would show its transparent pixels black over the game: a panel
// ordered front then stays unmapped until one runs, and is mapped when one
// starts (and unmapped when it stops). Main thread only.

#include <functional>

#include <gtk/gtk.h>

#include "core/geometry.h"

namespace veilpane {

class OverlayPanel {
public:
    explicit OverlayPanel(const Rect& frame);
    ~OverlayPanel();
    OverlayPanel(const OverlayPanel&) = delete;
    OverlayPanel& operator=(const OverlayPanel&) = delete;

    // The panel's only child, filling it.
    void setContent(GtkWidget* content);
    // Maps the panel (when hidden) and raises it above every other window;
    // without a compositor it is only marked as shown.
    void orderFront();
    void orderOut();
    // Shown as far as its callers are concerned (mapped where it can be).
    bool visible() const { return shown_; }
    // Called when a compositor starting maps a panel shown meanwhile.
    std::function<void()> onMapped;
    // Global bottom-left coordinates.
    void setFrame(const Rect& frame);
    const Rect& frame() const { return frame_; }
    void setIgnoresMouseEvents(bool ignores);
    bool ignoresMouseEvents() const { return ignoresMouse_; }

    GtkWidget* window() const { return window_; }

private:
    void applyInputShape();
    void map();
    void unmap();
    static void onCompositedChanged(GdkScreen*, gpointer self);

    GtkWidget* window_ = nullptr;
    Rect frame_;
    bool ignoresMouse_ = true;
    bool shown_ = false;
};

}  // namespace veilpane
