#pragma once
// Points and rectangles in the desktop's global coordinates as the overlay
// protocol uses them: origin at the bottom-left corner of the primary
// screen, y growing upwards, in points. Only the shell turns them into the
// window system's top-left pixels.

namespace veilpane {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    bool operator==(const Rect&) const = default;
};

}  // namespace veilpane
