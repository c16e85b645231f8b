#pragma once
// Basic, keyframe and group animations. Each one is a pure function of time:
// given the time of its parent (media time for an animation on a layer, the
// group's local time for one inside a group) it says which values it sets.
//
// Timing follows the usual media-timing rules: an animation starts at
// beginTime, one iteration lasts duration (0: a quarter second on a layer, the
// group's duration inside a group), repeatCount iterations (INFINITY: forever),
// the timing function eases each iteration, and the fill mode says whether the
// first value holds before the start and the last one after the end.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/anim/timing.h"
#include "core/anim/value.h"

namespace veilpane::anim {

enum class FillMode { Removed, Forwards, Backwards, Both };
enum class CalculationMode { Linear, Discrete, Cubic };

struct Effect {
  KeyPath path;
  Value value;
};

class Animation {
 public:
  virtual ~Animation() = default;

  double beginTime = 0;
  double duration = 0;
  double repeatCount = 1;
  FillMode fillMode = FillMode::Removed;
  bool removedOnCompletion = true;
  std::optional<TimingFunction> timingFunction;

  bool repeatsForever() const;
  // Duration with the default applied (inherited is the group's duration, or 0 on a layer).
  double iterationDuration(double inherited = 0) const;
  double activeDuration(double inherited = 0) const;
  double endTime(double inherited = 0) const { return beginTime + activeDuration(inherited); }
  // Eased progress in the current iteration at the parent's time, or nothing
  // when the animation has no effect then (before its start or after its end
  // without the matching fill).
  std::optional<double> progressAt(double parentTime, double inherited = 0) const;
  // Appends the values the animation sets at the parent's time.
  void evaluate(double parentTime, std::vector<Effect>& out, double inherited = 0) const;
  // Until when (parent's time) the values it sets stay those of `parentTime`:
  // `parentTime` itself while it moves, INFINITY once it never changes again.
  // It may say "moving" where values happen to repeat, never "still" where
  // they change.
  double stillUntil(double parentTime, double inherited = 0) const;
  // Whether an endless loop moving at `parentTime` moves only for a while in
  // each iteration (a group's inner animations in their window, a stretch of
  // keyframes between equal ones), rather than all along.
  bool bursting(double parentTime, double inherited = 0) const;

 protected:
  virtual void effectsAt(double progress, double iteration, std::vector<Effect>& out) const = 0;
  // The same inside one iteration, in its local time; a property moves all along.
  virtual double stillWithin(double local, double /*iteration*/) const { return local; }
  virtual bool burstWithin(double /*local*/, double /*iteration*/) const { return false; }
};

class PropertyAnimation : public Animation {
 public:
  explicit PropertyAnimation(std::string keyPath);
  const std::string& keyPath() const { return keyPathText_; }

 protected:
  std::optional<KeyPath> path_;

 private:
  std::string keyPathText_;
};

class BasicAnimation : public PropertyAnimation {
 public:
  BasicAnimation(std::string keyPath, Value from, Value to);
  Value fromValue;
  Value toValue;

 protected:
  void effectsAt(double progress, double iteration, std::vector<Effect>& out) const override;
};

class KeyframeAnimation : public PropertyAnimation {
 public:
  // Without key times the values are spread evenly.
  KeyframeAnimation(std::string keyPath, std::vector<Value> values, std::vector<double> keyTimes = {});
  std::vector<Value> values;
  std::vector<double> keyTimes;
  CalculationMode calculationMode = CalculationMode::Linear;

  Value valueAt(double progress) const;

 protected:
  void effectsAt(double progress, double iteration, std::vector<Effect>& out) const override;
  bool burstWithin(double local, double iteration) const override;
};

class AnimationGroup : public Animation {
 public:
  explicit AnimationGroup(std::vector<std::shared_ptr<Animation>> animations);
  std::vector<std::shared_ptr<Animation>> animations;

 protected:
  void effectsAt(double progress, double iteration, std::vector<Effect>& out) const override;
  double stillWithin(double local, double iteration) const override;
  bool burstWithin(double local, double iteration) const override;
};

// Shorthands for the common settings of the companion's animations.
struct Timing {
  double beginTime = 0;
  double duration = 0;
  double repeatCount = 1;
  FillMode fillMode = FillMode::Removed;
  bool removedOnCompletion = true;
  std::optional<TimingFunction> timingFunction = std::nullopt;
};
template <typename A>
std::shared_ptr<A> timed(std::shared_ptr<A> animation, const Timing& timing) {
  animation->beginTime = timing.beginTime;
  animation->duration = timing.duration;
  animation->repeatCount = timing.repeatCount;
  animation->fillMode = timing.fillMode;
  animation->removedOnCompletion = timing.removedOnCompletion;
  animation->timingFunction = timing.timingFunction;
  return animation;
}

}  // namespace veilpane::anim
