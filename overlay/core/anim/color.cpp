#include "core/anim/color.h"

#include <algorithm>
#include <cmath>

namespace veilpane::anim {

Color Color::hsb(double hue, double saturation, double brightness, double alpha) {
  double h = std::clamp(hue, 0.0, 1.0);
  double s = std::clamp(saturation, 0.0, 1.0);
  double v = std::clamp(brightness, 0.0, 1.0);
  // Hue 1 is the same red as hue 0.
  double h6 = (h >= 1.0 ? 0.0 : h) * 6.0;
  int sector = static_cast<int>(std::floor(h6));
  double f = h6 - sector;
  double p = v * (1 - s);
  double q = v * (1 - s * f);
  double t = v * (1 - s * (1 - f));
  switch (sector) {
    case 0: return {v, t, p, alpha};
    case 1: return {q, v, p, alpha};
    case 2: return {p, v, t, alpha};
    case 3: return {p, q, v, alpha};
    case 4: return {t, p, v, alpha};
    default: return {v, p, q, alpha};
  }
}

}  // namespace veilpane::anim
