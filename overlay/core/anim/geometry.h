#pragma once
// Geometry helpers for the companion on top of the protocol's points and
// rectangles (core/geometry.h): bottom-left origin, y up, points.

#include <cmath>
#include <limits>

#include "core/geometry.h"

namespace veilpane {

inline Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
inline Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
inline Point operator*(Point a, double s) { return {a.x * s, a.y * s}; }

}  // namespace veilpane

namespace veilpane::anim {

using veilpane::Point;
using veilpane::Rect;

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

inline double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }
inline Point center(const Rect& r) { return {r.midX(), r.midY()}; }

// The null rectangle is what the intersection of disjoint rectangles gives.
inline Rect nullRect() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  return {inf, inf, 0, 0};
}
inline bool isNull(const Rect& r) { return std::isinf(r.x) || std::isinf(r.y); }

// True when inner lies wholly inside outer (edges may touch).
inline bool containsRect(const Rect& outer, const Rect& inner) {
  return !isNull(outer) && !isNull(inner) && inner.minX() >= outer.minX() && inner.maxX() <= outer.maxX() &&
         inner.minY() >= outer.minY() && inner.maxY() <= outer.maxY();
}
// Edges included, so a point on the outline counts as inside.
inline bool containsPoint(const Rect& r, Point p) {
  return !isNull(r) && p.x >= r.minX() && p.x <= r.maxX() && p.y >= r.minY() && p.y <= r.maxY();
}

// Rectangles that only touch intersect in a zero-area rectangle (not null);
// rectangles apart give the null rectangle.
inline Rect intersection(const Rect& a, const Rect& b) {
  if (isNull(a) || isNull(b)) return nullRect();
  double x0 = std::max(a.minX(), b.minX());
  double y0 = std::max(a.minY(), b.minY());
  double x1 = std::min(a.maxX(), b.maxX());
  double y1 = std::min(a.maxY(), b.maxY());
  if (x1 < x0 || y1 < y0) return nullRect();
  return {x0, y0, x1 - x0, y1 - y0};
}

inline Rect insetRect(const Rect& r, double dx, double dy) {
  return {r.x + dx, r.y + dy, r.width - 2 * dx, r.height - 2 * dy};
}

}  // namespace veilpane::anim
