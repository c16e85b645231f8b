#pragma once
// The layer transforms the companion uses: a scale followed by a translation,
// applied about the layer's anchor point. Building one reads like the
// platform's matrix calls: Transform::identity().translated(x, y).scaled(s, s)
// scales first and then moves, whatever the order of the calls suggests.

#include "core/anim/geometry.h"

namespace veilpane::anim {

struct Transform {
  double sx = 1;
  double sy = 1;
  double tx = 0;
  double ty = 0;

  static Transform identity() { return {}; }
  static Transform scale(double x, double y) { return {x, y, 0, 0}; }
  static Transform translation(double x, double y) { return {1, 1, x, y}; }
  // This transform with a translation prepended (the point moves, then this applies).
  Transform translated(double x, double y) const { return {sx, sy, tx + sx * x, ty + sy * y}; }
  // This transform with a scale prepended (the point is scaled, then this applies).
  Transform scaled(double x, double y) const { return {sx * x, sy * y, tx, ty}; }
  Point apply(Point p) const { return {sx * p.x + tx, sy * p.y + ty}; }
  bool isIdentity() const { return sx == 1 && sy == 1 && tx == 0 && ty == 0; }
  friend bool operator==(const Transform&, const Transform&) = default;
};

}  // namespace veilpane::anim
