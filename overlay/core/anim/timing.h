#pragma once
// Timing functions: cubic Bézier curves from (0, 0) to (1, 1) that map the
// linear progress of an animation to its eased progress.

namespace veilpane::anim {

class TimingFunction {
 public:
  constexpr TimingFunction(double x1, double y1, double x2, double y2) : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}

  static constexpr TimingFunction linear() { return {0, 0, 1, 1}; }
  static constexpr TimingFunction easeInEaseOut() { return {0.42, 0, 0.58, 1}; }
  static constexpr TimingFunction easeIn() { return {0.42, 0, 1, 1}; }
  static constexpr TimingFunction easeOut() { return {0, 0, 0.58, 1}; }
  // The curve implicit animations use.
  static constexpr TimingFunction standard() { return {0.25, 0.1, 0.25, 1}; }

  // Eased progress for a linear progress in 0..1 (limited to that range).
  double operator()(double progress) const;
  friend bool operator==(const TimingFunction&, const TimingFunction&) = default;

 private:
  double x1_, y1_, x2_, y2_;
};

}  // namespace veilpane::anim
