#pragma once
// What the commands and the bridge need of the display side: the overlay
// panel, its web view, the screens and the protocol output. The GTK shell
// implements it; the core's tests fake it. Main thread only.

#include <string>

#include "core/geometry.h"

namespace veilpane {

class IOverlayHost {
public:
    virtual ~IOverlayHost() = default;

    // Shows the overlay panel above everything, without taking focus.
    virtual void orderPanelFront() = 0;
    virtual void orderPanelOut() = 0;
    // Frames are in global bottom-left coordinates.
    virtual void setPanelFrame(const Rect& frame) = 0;
    // true: clicks pass through the panel to whatever lies below.
    virtual void setPanelIgnoresMouseEvents(bool ignores) = 0;

    // Evaluates a script in the page; the result and any error are ignored.
    virtual void evaluateScript(const std::string& script) = 0;
    // Loads a URL into the web view (a file URL with access to its folder).
    virtual void loadOverlay(const std::string& url) = 0;

    // One protocol line (without its line feed) for stdout, written whole.
    virtual void writeLine(const std::string& line) = 0;

    // Height of the primary screen, 0 without any screen.
    virtual double primaryScreenHeight() const = 0;
    // The primary screen's work area (without panels and docks); (0, 0, 1440, 900) without a screen.
    virtual Rect primaryWorkRect() const = 0;
    // What the screens can show: the bounding box of every monitor; the
    // primary work area's stand-in without a screen.
    virtual Rect visibleArea() const = 0;
};

}  // namespace veilpane
