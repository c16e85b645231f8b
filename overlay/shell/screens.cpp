#include "shell/screens.h"

#include <algorithm>
#include <cmath>

#include "core/screen_geometry.h"

namespace veilpane {
namespace screens_detail {

GdkMonitor* primaryMonitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

Rect fromGdk(const GdkRectangle& r) { return Rect{double(r.x), double(r.y), double(r.width), double(r.height)}; }

int clampCoordinate(double v, double lo, double hi) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::lround(std::clamp(v, lo, hi)));
}

}  // namespace screens_detail

std::optional<Rect> primaryScreenFrameTopLeft() {
    GdkMonitor* monitor = screens_detail::primaryMonitor();
    if (!monitor) return std::nullopt;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    return screens_detail::fromGdk(geometry);
}

std::optional<Rect> primaryScreenFrame() {
    auto primary = primaryScreenFrameTopLeft();
    if (!primary) return std::nullopt;
    return topLeftToBottomLeft(*primary, *primary);
}

std::optional<Rect> primaryScreenWorkArea() {
    GdkMonitor* monitor = screens_detail::primaryMonitor();
    auto primary = primaryScreenFrameTopLeft();
    if (!monitor || !primary) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return topLeftToBottomLeft(screens_detail::fromGdk(area), *primary);
}

std::optional<Rect> allScreensFrame() {
    GdkDisplay* display = gdk_display_get_default();
    auto primary = primaryScreenFrameTopLeft();
    if (!display || !primary) return std::nullopt;
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle g;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
        minX = std::min(minX, double(g.x));
        minY = std::min(minY, double(g.y));
        maxX = std::max(maxX, double(g.x) + g.width);
        maxY = std::max(maxY, double(g.y) + g.height);
    }
    if (!(minX < maxX) || !(minY < maxY)) return std::nullopt;
    return topLeftToBottomLeft(Rect{minX, minY, maxX - minX, maxY - minY}, *primary);
}

GdkRectangle toWindowRect(const Rect& rect) {
    Rect r = bottomLeftToTopLeft(rect, primaryScreenFrameTopLeft().value_or(Rect{}));
    // X keeps positions and sizes in 16 bits; larger values would end the
    // program with a protocol error instead of placing a window.
    GdkRectangle out;
    out.x = screens_detail::clampCoordinate(r.x, -32768, 32767);
    out.y = screens_detail::clampCoordinate(r.y, -32768, 32767);
    out.width = std::max(1, screens_detail::clampCoordinate(r.width, 1, 16384));
    out.height = std::max(1, screens_detail::clampCoordinate(r.height, 1, 16384));
    return out;
}

}  // namespace veilpane
