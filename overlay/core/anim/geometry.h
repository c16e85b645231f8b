#pragma once
// Points, sizes and rectangles in the companion's coordinates: points, origin
// at the bottom left, y growing upward (the layer model never flips).

#include <algorithm>
#include <cmath>

namespace veilpane::anim {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

inline Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
inline Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
inline Point operator*(Point a, double s) { return {a.x * s, a.y * s}; }
inline double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return std::min(x, x + width); }
  double maxX() const { return std::max(x, x + width); }
  double minY() const { return std::min(y, y + height); }
  double maxY() const { return std::max(y, y + height); }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  Point center() const { return {midX(), midY()}; }
  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }
  // The null rectangle is what an empty intersection gives.
  bool isNull() const { return std::isinf(x) || std::isinf(y); }

  bool contains(Point p) const {
    return !isNull() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
  // True when r lies wholly inside (edges may touch); a null r is never inside.
  bool contains(const Rect& r) const {
    return !isNull() && !r.isNull() && r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() &&
           r.maxY() <= maxY();
  }
  Rect insetBy(double dx, double dy) const { return {minX() + dx, minY() + dy, std::fabs(width) - 2 * dx, std::fabs(height) - 2 * dy}; }

  static Rect null() { return {INFINITY, INFINITY, 0, 0}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Touching rectangles intersect in a zero-area rectangle (not null), as the
// platform's geometry functions do; disjoint ones give the null rectangle.
inline Rect intersection(const Rect& a, const Rect& b) {
  if (a.isNull() || b.isNull()) return Rect::null();
  double x0 = std::max(a.minX(), b.minX());
  double y0 = std::max(a.minY(), b.minY());
  double x1 = std::min(a.maxX(), b.maxX());
  double y1 = std::min(a.maxY(), b.maxY());
  if (x1 < x0 || y1 < y0) return Rect::null();
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace veilpane::anim
