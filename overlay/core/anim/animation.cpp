#include "core/anim/animation.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace veilpane::anim {

namespace animation_detail {
constexpr double kDefaultDuration = 0.25;
}

bool Animation::repeatsForever() const { return std::isinf(repeatCount) && repeatCount > 0; }

double Animation::iterationDuration(double inherited) const {
  if (duration > 0) return duration;
  return inherited > 0 ? inherited : animation_detail::kDefaultDuration;
}

double Animation::activeDuration(double inherited) const {
  if (repeatsForever()) return INFINITY;
  double count = repeatCount > 0 ? repeatCount : 1;
  return iterationDuration(inherited) * count;
}

std::optional<double> Animation::progressAt(double parentTime, double inherited) const {
  double d = iterationDuration(inherited);
  double local = parentTime - beginTime;
  double raw = 0;
  if (local < 0) {
    if (fillMode != FillMode::Backwards && fillMode != FillMode::Both) return std::nullopt;
    raw = 0;
  } else if (local >= activeDuration(inherited)) {
    if (fillMode != FillMode::Forwards && fillMode != FillMode::Both) return std::nullopt;
    double count = repeatCount > 0 ? repeatCount : 1;
    double frac = count - std::floor(count);
    raw = frac > 0 ? frac : 1;
  } else {
    raw = std::fmod(local, d) / d;
  }
  return timingFunction ? (*timingFunction)(raw) : raw;
}

void Animation::evaluate(double parentTime, std::vector<Effect>& out, double inherited) const {
  if (auto progress = progressAt(parentTime, inherited)) effectsAt(*progress, iterationDuration(inherited), out);
}

double Animation::stillUntil(double parentTime, double inherited) const {
  // Before the start the fill (or the model) holds; after the end likewise.
  if (parentTime < beginTime) return beginTime;
  const double end = endTime(inherited);
  if (parentTime >= end) return INFINITY;
  // Eased progress would have to be mapped back: treat it as moving.
  if (timingFunction && *timingFunction != TimingFunction::linear()) return parentTime;
  const double d = iterationDuration(inherited);
  const double local = std::fmod(parentTime - beginTime, d);
  const double still = stillWithin(local, d);
  if (still <= local) return parentTime;
  // A new iteration starts over from its first values.
  const double iterationStart = parentTime - local;
  return std::min({iterationStart + still, iterationStart + d, end});
}

bool Animation::bursting(double parentTime, double inherited) const {
  if (!repeatsForever() || parentTime < beginTime) return false;
  if (timingFunction && *timingFunction != TimingFunction::linear()) return false;
  const double d = iterationDuration(inherited);
  return burstWithin(std::fmod(parentTime - beginTime, d), d);
}

PropertyAnimation::PropertyAnimation(std::string keyPath)
    : path_(parseKeyPath(keyPath)), keyPathText_(std::move(keyPath)) {}

BasicAnimation::BasicAnimation(std::string keyPath, Value from, Value to)
    : PropertyAnimation(std::move(keyPath)), fromValue(std::move(from)), toValue(std::move(to)) {}

void BasicAnimation::effectsAt(double progress, double, std::vector<Effect>& out) const {
  if (!path_) return;
  out.push_back({*path_, lerp(fromValue, toValue, progress)});
}

KeyframeAnimation::KeyframeAnimation(std::string keyPath, std::vector<Value> values, std::vector<double> keyTimes)
    : PropertyAnimation(std::move(keyPath)), values(std::move(values)), keyTimes(std::move(keyTimes)) {}

Value KeyframeAnimation::valueAt(double progress) const {
  const size_t n = values.size();
  if (n == 1) return values[0];
  auto keyTime = [&](size_t i) {
    if (keyTimes.size() == n) return keyTimes[i];
    return static_cast<double>(i) / static_cast<double>(n - 1);
  };
  if (progress <= keyTime(0)) return values[0];
  if (progress >= keyTime(n - 1)) return values[n - 1];
  size_t i = 0;
  while (i + 2 < n && keyTime(i + 1) <= progress) ++i;
  if (calculationMode == CalculationMode::Discrete) return values[i];
  double span = keyTime(i + 1) - keyTime(i);
  double s = span > 0 ? (progress - keyTime(i)) / span : 1;
  if (calculationMode == CalculationMode::Linear) return lerp(values[i], values[i + 1], s);
  // Catmull-Rom through the keyframes; the end values stand in for the
  // missing neighbours at either end.
  const Value* p[4] = {&values[i == 0 ? 0 : i - 1], &values[i], &values[i + 1], &values[std::min(i + 2, n - 1)]};
  double s2 = s * s, s3 = s2 * s;
  double w[4] = {(-s3 + 2 * s2 - s) / 2, (3 * s3 - 5 * s2 + 2) / 2, (-3 * s3 + 4 * s2 + s) / 2, (s3 - s2) / 2};
  return blend(p, w, 4);
}

bool KeyframeAnimation::burstWithin(double local, double iteration) const {
  const size_t n = values.size();
  if (n < 2 || keyTimes.size() != n) return false;
  const double progress = local / iteration;
  bool moving = false, anyStill = false;
  for (size_t i = 0; i + 1 < n; ++i) {
    const bool still = values[i] == values[i + 1];
    anyStill = anyStill || still;
    if (!still && keyTimes[i] <= progress && progress < keyTimes[i + 1]) moving = true;
  }
  return moving && anyStill;
}

void KeyframeAnimation::effectsAt(double progress, double, std::vector<Effect>& out) const {
  if (!path_ || values.empty()) return;
  out.push_back({*path_, valueAt(progress)});
}

AnimationGroup::AnimationGroup(std::vector<std::shared_ptr<Animation>> animations)
    : animations(std::move(animations)) {}

void AnimationGroup::effectsAt(double progress, double iteration, std::vector<Effect>& out) const {
  double local = progress * iteration;
  for (const auto& child : animations) {
    if (child) child->evaluate(local, out, iteration);
  }
}

bool AnimationGroup::burstWithin(double local, double iteration) const {
  for (const auto& child : animations) {
    if (child && child->stillUntil(local, iteration) <= local) return true;
  }
  return false;
}

double AnimationGroup::stillWithin(double local, double iteration) const {
  double still = INFINITY;
  for (const auto& child : animations) {
    if (child) still = std::min(still, child->stillUntil(local, iteration));
    if (still <= local) break;
  }
  return still;
}

}  // namespace veilpane::anim
