#include "core/anim/layer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/anim/transaction.h"

namespace veilpane::anim {

namespace layer_detail {
uint64_t revision = 0;
void (*changeObserver)() = nullptr;

void changed() {
  ++revision;
  if (changeObserver) changeObserver();
}

template <typename T>
const T* holds(const Value& value) {
  return std::get_if<T>(&value);
}
}  // namespace layer_detail

Value LayerState::get(Property property) const {
  switch (property) {
    case Property::Bounds: return bounds;
    case Property::Position: return position;
    case Property::AnchorPoint: return anchorPoint;
    case Property::Transform: return transform;
    case Property::Opacity: return opacity;
    case Property::BackgroundColor: return backgroundColor;
    case Property::ShadowColor: return shadowColor;
    case Property::ShadowOpacity: return shadowOpacity;
    case Property::ShadowRadius: return shadowRadius;
    case Property::ShadowOffset: return shadowOffset;
    case Property::ShadowPath: return shadowPath;
    case Property::Path: return path;
    case Property::FillColor: return fillColor;
    case Property::StrokeColor: return strokeColor;
    case Property::LineWidth: return lineWidth;
    case Property::Colors: return colors;
    case Property::Locations: return locations;
    case Property::StartPoint: return startPoint;
    case Property::EndPoint: return endPoint;
  }
  return 0.0;
}

void LayerState::set(Property property, const Value& value) {
  using layer_detail::holds;
  // A value of the wrong kind is ignored, as a mistyped animation would be.
  auto assign = [&](auto& field) {
    using T = std::decay_t<decltype(field)>;
    if (const T* v = holds<T>(value)) field = *v;
  };
  switch (property) {
    case Property::Bounds: assign(bounds); break;
    case Property::Position: assign(position); break;
    case Property::AnchorPoint: assign(anchorPoint); break;
    case Property::Transform: assign(transform); break;
    case Property::Opacity: assign(opacity); break;
    case Property::BackgroundColor: assign(backgroundColor); break;
    case Property::ShadowColor: assign(shadowColor); break;
    case Property::ShadowOpacity: assign(shadowOpacity); break;
    case Property::ShadowRadius: assign(shadowRadius); break;
    case Property::ShadowOffset: assign(shadowOffset); break;
    case Property::ShadowPath: assign(shadowPath); break;
    case Property::Path: assign(path); break;
    case Property::FillColor: assign(fillColor); break;
    case Property::StrokeColor: assign(strokeColor); break;
    case Property::LineWidth: assign(lineWidth); break;
    case Property::Colors: assign(colors); break;
    case Property::Locations: assign(locations); break;
    case Property::StartPoint: assign(startPoint); break;
    case Property::EndPoint: assign(endPoint); break;
  }
}

void LayerState::apply(const Effect& effect) {
  if (effect.path.part == KeyPath::Part::Whole) {
    set(effect.path.property, effect.value);
    return;
  }
  const double* v = layer_detail::holds<double>(effect.value);
  if (!v) return;
  switch (effect.path.part) {
    case KeyPath::Part::Scale: transform.sx = transform.sy = *v; break;
    case KeyPath::Part::ScaleX: transform.sx = *v; break;
    case KeyPath::Part::ScaleY: transform.sy = *v; break;
    case KeyPath::Part::Whole: break;
  }
}

Layer::Layer(LayerKind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

Layer::~Layer() {
  for (auto& sub : sublayers_) sub->superlayer_ = nullptr;
}

std::shared_ptr<Layer> Layer::plain(std::string name) {
  return std::make_shared<Layer>(LayerKind::Plain, std::move(name));
}

std::shared_ptr<Layer> Layer::shape(std::string name) {
  return std::make_shared<Layer>(LayerKind::Shape, std::move(name));
}

std::shared_ptr<Layer> Layer::gradient(std::string name, GradientType type) {
  auto layer = std::make_shared<Layer>(LayerKind::Gradient, std::move(name));
  layer->gradientType = type;
  return layer;
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) {
  if (!layer || layer.get() == this) return;
  layer->removeFromSuperlayer();
  layer->superlayer_ = this;
  sublayers_.push_back(std::move(layer));
  layer_detail::changed();
}

void Layer::removeFromSuperlayer() {
  Layer* parent = superlayer_;
  if (!parent) return;
  superlayer_ = nullptr;
  auto& subs = parent->sublayers_;
  subs.erase(std::remove_if(subs.begin(), subs.end(), [this](const auto& l) { return l.get() == this; }),
             subs.end());
  layer_detail::changed();
}

void Layer::setMask(std::shared_ptr<Layer> mask) {
  mask_ = std::move(mask);
  layer_detail::changed();
}

void Layer::set(Property property, Value value) {
  layer_detail::changed();
  const Transaction* tx = Transaction::current();
  if (tx && tx->actionsEnabled()) {
    Value from = presented(tx->time()).get(property);
    model_.set(property, value);
    Value to = model_.get(property);
    if (from == to) return;
    auto action = std::make_shared<BasicAnimation>(std::string(propertyName(property)), std::move(from), std::move(to));
    action->beginTime = tx->time();
    action->duration = tx->duration();
    action->timingFunction = tx->timing();
    const std::string key = action->keyPath();
    addAnimation(key, std::move(action));
    return;
  }
  model_.set(property, value);
}

void Layer::setFrame(const Rect& frame) {
  Rect b = model_.bounds;
  setBounds({b.x, b.y, frame.width, frame.height});
  setPosition({frame.x + model_.anchorPoint.x * frame.width, frame.y + model_.anchorPoint.y * frame.height});
}

Rect Layer::frame() const {
  const auto& m = model_;
  return {m.position.x - m.anchorPoint.x * m.bounds.width, m.position.y - m.anchorPoint.y * m.bounds.height,
          m.bounds.width, m.bounds.height};
}

void Layer::addAnimation(const std::string& key, std::shared_ptr<const Animation> animation) {
  if (!animation) return;
  removeAnimation(key);
  animations_.push_back({key, std::move(animation)});
  layer_detail::changed();
}

void Layer::removeAnimation(std::string_view key) {
  auto it = std::remove_if(animations_.begin(), animations_.end(), [&](const Keyed& k) { return k.key == key; });
  if (it == animations_.end()) return;
  animations_.erase(it, animations_.end());
  layer_detail::changed();
}

void Layer::removeAllAnimations() {
  if (animations_.empty()) return;
  animations_.clear();
  layer_detail::changed();
}

std::shared_ptr<const Animation> Layer::animation(std::string_view key) const {
  for (const auto& k : animations_) {
    if (k.key == key) return k.animation;
  }
  return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
  std::vector<std::string> keys;
  for (const auto& k : animations_) keys.push_back(k.key);
  return keys;
}

bool Layer::hasEnded(const Animation& animation, double time) {
  return animation.removedOnCompletion && !animation.repeatsForever() && time >= animation.endTime();
}

LayerState Layer::presented(double time) const {
  LayerState state = model_;
  std::vector<Effect> effects;
  for (const auto& k : animations_) {
    if (hasEnded(*k.animation, time)) continue;
    effects.clear();
    k.animation->evaluate(time, effects);
    for (const auto& e : effects) state.apply(e);
  }
  return state;
}

void Layer::pruneFinished(double time) {
  auto it = std::remove_if(animations_.begin(), animations_.end(),
                           [&](const Keyed& k) { return hasEnded(*k.animation, time); });
  animations_.erase(it, animations_.end());
  if (mask_) mask_->pruneFinished(time);
  for (auto& sub : sublayers_) sub->pruneFinished(time);
}

Activity Layer::activity(double time) const {
  Activity result = Activity::None;
  for (const auto& k : animations_) {
    if (k.animation->repeatsForever()) {
      result = Activity::Idle;
    } else if (time < k.animation->endTime()) {
      return Activity::Transient;
    }
  }
  auto merge = [&](const Layer& other) {
    Activity a = other.activity(time);
    if (a == Activity::Transient) return true;
    if (a == Activity::Idle) result = Activity::Idle;
    return false;
  };
  if (mask_ && merge(*mask_)) return Activity::Transient;
  for (const auto& sub : sublayers_) {
    if (merge(*sub)) return Activity::Transient;
  }
  return result;
}

double Layer::stillUntil(double time) const {
  double until = INFINITY;
  for (const auto& k : animations_) {
    if (hasEnded(*k.animation, time)) continue;
    until = std::min(until, k.animation->stillUntil(time));
    if (until <= time) return time;
  }
  if (mask_) until = std::min(until, mask_->stillUntil(time));
  for (const auto& sub : sublayers_) {
    if (until <= time) return time;
    until = std::min(until, sub->stillUntil(time));
  }
  return std::max(until, time);
}

bool Layer::bursting(double time) const {
  for (const auto& k : animations_) {
    if (k.animation->bursting(time)) return true;
  }
  if (mask_ && mask_->bursting(time)) return true;
  return std::any_of(sublayers_.begin(), sublayers_.end(), [&](const auto& sub) { return sub->bursting(time); });
}

uint64_t Layer::revision() { return layer_detail::revision; }

void Layer::setChangeObserver(void (*observer)()) { layer_detail::changeObserver = observer; }

}  // namespace veilpane::anim
