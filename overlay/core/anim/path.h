#pragma once
// A vector outline: move, line, cubic curve and close elements. Two paths with
// the same elements interpolate point by point, which is how outlines morph.

#include <vector>

#include "core/anim/geometry.h"

namespace veilpane::anim {

class Path {
 public:
  enum class Op { Move, Line, Curve, Close };
  struct Element {
    Op op = Op::Move;
    // Move and Line use pts[0]; Curve uses the two control points and then the end point.
    Point pts[3];
    friend bool operator==(const Element&, const Element&) = default;
  };

  Path& moveTo(Point p);
  Path& lineTo(Point p);
  Path& curveTo(Point end, Point control1, Point control2);
  Path& close();
  Path& addRect(const Rect& r);
  Path& addEllipse(const Rect& r);
  Path& addRoundedRect(const Rect& r, double radiusX, double radiusY);

  const std::vector<Element>& elements() const { return elements_; }
  bool empty() const { return elements_.empty(); }
  bool sameShapeAs(const Path& other) const;
  // Largest distance between corresponding points; infinite when the shapes differ.
  double maxDistance(const Path& other) const;
  // Weighted sum of paths of the same shape (weights add up to 1).
  static Path blend(const Path* const* paths, const double* weights, int count);
  friend bool operator==(const Path&, const Path&) = default;

 private:
  std::vector<Element> elements_;
};

}  // namespace veilpane::anim
