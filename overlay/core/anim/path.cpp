#include "core/anim/path.h"

#include <cmath>
#include <limits>

namespace veilpane::anim {

namespace path_detail {
// Control distance of a quarter ellipse drawn with one cubic curve.
constexpr double kKappa = 0.5522847498307936;

int pointCount(Path::Op op) {
  switch (op) {
    case Path::Op::Move:
    case Path::Op::Line: return 1;
    case Path::Op::Curve: return 3;
    case Path::Op::Close: return 0;
  }
  return 0;
}
}  // namespace path_detail

Path& Path::moveTo(Point p) {
  elements_.push_back({Op::Move, {p, {}, {}}});
  return *this;
}

Path& Path::lineTo(Point p) {
  elements_.push_back({Op::Line, {p, {}, {}}});
  return *this;
}

Path& Path::curveTo(Point end, Point control1, Point control2) {
  elements_.push_back({Op::Curve, {control1, control2, end}});
  return *this;
}

Path& Path::close() {
  elements_.push_back({Op::Close, {}});
  return *this;
}

Path& Path::addRect(const Rect& r) {
  moveTo({r.minX(), r.minY()});
  lineTo({r.maxX(), r.minY()});
  lineTo({r.maxX(), r.maxY()});
  lineTo({r.minX(), r.maxY()});
  return close();
}

Path& Path::addEllipse(const Rect& r) {
  double cx = r.midX(), cy = r.midY();
  double rx = std::fabs(r.width) / 2, ry = std::fabs(r.height) / 2;
  double kx = rx * path_detail::kKappa, ky = ry * path_detail::kKappa;
  moveTo({cx + rx, cy});
  curveTo({cx, cy + ry}, {cx + rx, cy + ky}, {cx + kx, cy + ry});
  curveTo({cx - rx, cy}, {cx - kx, cy + ry}, {cx - rx, cy + ky});
  curveTo({cx, cy - ry}, {cx - rx, cy - ky}, {cx - kx, cy - ry});
  curveTo({cx + rx, cy}, {cx + kx, cy - ry}, {cx + rx, cy - ky});
  return close();
}

Path& Path::addRoundedRect(const Rect& r, double radiusX, double radiusY) {
  double rx = std::min(radiusX, std::fabs(r.width) / 2);
  double ry = std::min(radiusY, std::fabs(r.height) / 2);
  if (rx <= 0 || ry <= 0) return addRect(r);
  double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  double kx = rx * path_detail::kKappa, ky = ry * path_detail::kKappa;
  moveTo({x0 + rx, y0});
  lineTo({x1 - rx, y0});
  curveTo({x1, y0 + ry}, {x1 - rx + kx, y0}, {x1, y0 + ry - ky});
  lineTo({x1, y1 - ry});
  curveTo({x1 - rx, y1}, {x1, y1 - ry + ky}, {x1 - rx + kx, y1});
  lineTo({x0 + rx, y1});
  curveTo({x0, y1 - ry}, {x0 + rx - kx, y1}, {x0, y1 - ry + ky});
  lineTo({x0, y0 + ry});
  curveTo({x0 + rx, y0}, {x0, y0 + ry - ky}, {x0 + rx - kx, y0});
  return close();
}

bool Path::sameShapeAs(const Path& other) const {
  if (elements_.size() != other.elements_.size()) return false;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (elements_[i].op != other.elements_[i].op) return false;
  }
  return true;
}

double Path::maxDistance(const Path& other) const {
  if (!sameShapeAs(other)) return std::numeric_limits<double>::infinity();
  double worst = 0;
  for (size_t i = 0; i < elements_.size(); ++i) {
    for (int k = 0; k < path_detail::pointCount(elements_[i].op); ++k) {
      worst = std::max(worst, distance(elements_[i].pts[k], other.elements_[i].pts[k]));
    }
  }
  return worst;
}

Path Path::blend(const Path* const* paths, const double* weights, int count) {
  Path out = *paths[0];
  for (size_t i = 0; i < out.elements_.size(); ++i) {
    for (int k = 0; k < path_detail::pointCount(out.elements_[i].op); ++k) {
      Point sum;
      for (int j = 0; j < count; ++j) sum = sum + paths[j]->elements_[i].pts[k] * weights[j];
      out.elements_[i].pts[k] = sum;
    }
  }
  return out;
}

}  // namespace veilpane::anim
