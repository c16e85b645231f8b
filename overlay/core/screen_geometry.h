#pragma once
// Rectangle conversions between the protocol's coordinate systems and the
// window system's. The core keeps global bottom-left coordinates; stdin
// rectangles arrive top-left and are converted once, here.

#include <optional>

#include <nlohmann/json.hpp>

#include "core/geometry.h"

namespace veilpane {

// A stdin rectangle object {"x", "y", "width", "height"} (top-left origin at
// the primary screen's top-left corner, y down) as a bottom-left rectangle.
// Nothing when a key is missing or no number, a value is not finite, or the
// size is not positive.
std::optional<Rect> convertedGameRect(const nlohmann::json& rect, double primaryScreenHeight);

// How far a game rectangle may reach past the screens: further than any
// companion surface lies inside it (the wisp, 122 points from its side), so
// whatever part of one could show still shows where it would.
constexpr double kVisibleMargin = 128;

// The rectangle cut to `area` grown by kVisibleMargin on every side, so that
// no panel is made larger than what can be shown. One wholly outside keeps a
// sliver (at most 1 point thick) on the nearest side.
Rect boundedToArea(const Rect& rect, const Rect& area);

// A 560 x 420 rectangle centred on the given screen frame.
Rect defaultOverlayRect(const Rect& mainScreenFrame);

// The one conversion between global bottom-left points and the window
// system's top-left coordinates. `primaryTopLeft` is the primary screen's
// frame in the window system's coordinates (its x, y are where the
// bottom-left system's (0, H) lies).
Rect bottomLeftToTopLeft(const Rect& rect, const Rect& primaryTopLeft);
Rect topLeftToBottomLeft(const Rect& rect, const Rect& primaryTopLeft);

}  // namespace veilpane
