#pragma once
// The screens as the overlay protocol sees them, and the one place where a
// protocol rectangle (global, bottom-left, y up) becomes a window position
// (top-left, y down). Main thread only.

#include <optional>

#include <gdk/gdk.h>

#include "core/geometry.h"

namespace veilpane {

// The window system's frame of the screen at the protocol's origin: the
// primary monitor, else the first one. Nothing without any monitor.
std::optional<Rect> primaryScreenFrameTopLeft();

// The primary screen's frame and work area in protocol coordinates.
std::optional<Rect> primaryScreenFrame();
std::optional<Rect> primaryScreenWorkArea();
// The bounding box of every monitor in protocol coordinates.
std::optional<Rect> allScreensFrame();

// A protocol rectangle as whole window-system pixels, kept inside what an X
// window can be (a size of at least 1, coordinates that fit 16 bits).
GdkRectangle toWindowRect(const Rect& rect);

}  // namespace veilpane
