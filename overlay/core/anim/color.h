#pragma once
// Colours as straight (not premultiplied) RGBA in 0..1.

namespace veilpane::anim {

struct Color {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 0;

  Color withAlpha(double alpha) const { return {r, g, b, alpha}; }
  static Color clear() { return {0, 0, 0, 0}; }
  static Color black() { return {0, 0, 0, 1}; }
  static Color white(double white, double alpha) { return {white, white, white, alpha}; }
  // Hue, saturation and brightness in 0..1; values outside are limited.
  static Color hsb(double hue, double saturation, double brightness, double alpha);
  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace veilpane::anim
