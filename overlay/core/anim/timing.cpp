#include "core/anim/timing.h"

#include <algorithm>
#include <cmath>

namespace veilpane::anim {

namespace timing_detail {
double bezier(double p1, double p2, double s) {
  double u = 1 - s;
  return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}
double bezierSlope(double p1, double p2, double s) {
  double u = 1 - s;
  return 3 * u * u * p1 + 6 * u * s * (p2 - p1) + 3 * s * s * (1 - p2);
}
}  // namespace timing_detail

double TimingFunction::operator()(double progress) const {
  using namespace timing_detail;
  double x = std::clamp(progress, 0.0, 1.0);
  if (x == 0 || x == 1) return x;
  if (x1_ == y1_ && x2_ == y2_) return x;
  // Find s with bezier_x(s) = x: Newton steps, then bisection if they stall.
  double s = x;
  for (int i = 0; i < 8; ++i) {
    double err = bezier(x1_, x2_, s) - x;
    if (std::fabs(err) < 1e-9) return bezier(y1_, y2_, s);
    double slope = bezierSlope(x1_, x2_, s);
    if (std::fabs(slope) < 1e-9) break;
    s = std::clamp(s - err / slope, 0.0, 1.0);
  }
  double lo = 0, hi = 1;
  s = x;
  for (int i = 0; i < 60; ++i) {
    double v = bezier(x1_, x2_, s);
    if (std::fabs(v - x) < 1e-12) break;
    (v < x ? lo : hi) = s;
    s = (lo + hi) / 2;
  }
  return bezier(y1_, y2_, s);
}

}  // namespace veilpane::anim
