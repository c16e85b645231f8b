#pragma once
// A borderless transparent panel above every other window that never takes
// the keyboard focus: an override-redirect GTK popup with an RGBA visual.
// It ignores the mouse (clicks pass through an empty input shape) until
// told otherwise. The overlay page and each companion surface sit in one.
// Main thread only.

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
    // Maps the panel (when hidden) and raises it above every other window.
    void orderFront();
    void orderOut();
    bool visible() const;
    // Global bottom-left coordinates.
    void setFrame(const Rect& frame);
    const Rect& frame() const { return frame_; }
    void setIgnoresMouseEvents(bool ignores);
    bool ignoresMouseEvents() const { return ignoresMouse_; }

    GtkWidget* window() const { return window_; }

private:
    void applyInputShape();

    GtkWidget* window_ = nullptr;
    Rect frame_;
    bool ignoresMouse_ = true;
};

}  // namespace veilpane
