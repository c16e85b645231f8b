#pragma once
// The layer tree the companion is drawn from. A layer holds model values (what
// the program last set) and keyed animations; its presented values at a media
// time are the model values with every animation still in effect applied, in
// the order they were added. Presentation is a pure function of time: the
// renderer asks for any time it likes and nothing changes.
//
// A layer is a plain layer, a shape layer (path, fill, stroke) or a gradient
// layer (axial or radial colours); the kinds share one class, and a property
// that a kind does not draw is simply ignored. Geometry follows the usual
// layer rules: a layer's bounds are placed in its superlayer so that the
// anchor point (unit coordinates of the bounds) sits at position, and the
// transform scales and moves the layer about that anchor point. y grows up.
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/anim/animation.h"
#include "core/anim/value.h"

namespace veilpane::anim {

enum class LayerKind { Plain, Shape, Gradient };
enum class GradientType { Axial, Radial };
enum class FillRule { NonZero, EvenOdd };
enum class LineCap { Butt, Round };

// Every animatable property, with the platform's defaults.
struct LayerState {
  Rect bounds;
  Point position;
  Point anchorPoint{0.5, 0.5};
  Transform transform;
  double opacity = 1;
  Color backgroundColor = Color::clear();
  Color shadowColor = Color::black();
  double shadowOpacity = 0;
  double shadowRadius = 3;
  Point shadowOffset{0, -3};
  Path shadowPath;  // empty: the shadow follows the layer's content
  Path path;
  Color fillColor = Color::black();
  Color strokeColor = Color::clear();
  double lineWidth = 1;
  std::vector<Color> colors;
  std::vector<double> locations;  // empty: spread evenly
  Point startPoint{0.5, 0};
  Point endPoint{0.5, 1};

  Value get(Property property) const;
  void set(Property property, const Value& value);
  void apply(const Effect& effect);
};

// How much the animations of a tree still move: nothing, only animations that
// repeat forever, or at least one that runs (or waits to run) to an end.
enum class Activity { None, Idle, Transient };

class Layer {
 public:
  explicit Layer(LayerKind kind = LayerKind::Plain, std::string name = {});
  static std::shared_ptr<Layer> plain(std::string name = {});
  static std::shared_ptr<Layer> shape(std::string name = {});
  static std::shared_ptr<Layer> gradient(std::string name = {}, GradientType type = GradientType::Axial);
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  ~Layer();

  LayerKind kind() const { return kind_; }
  const std::string& name() const { return name_; }

  // Tree.
  void addSublayer(std::shared_ptr<Layer> layer);
  void removeFromSuperlayer();
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  Layer* superlayer() const { return superlayer_; }
  // The mask's alpha limits what this layer (shadow included) shows.
  void setMask(std::shared_ptr<Layer> mask);
  const std::shared_ptr<Layer>& mask() const { return mask_; }

  // Model values. Changes go through the current transaction (transaction.h).
  const LayerState& model() const { return model_; }
  void set(Property property, Value value);
  void setBounds(const Rect& r) { set(Property::Bounds, r); }
  void setPosition(Point p) { set(Property::Position, p); }
  void setAnchorPoint(Point p) { set(Property::AnchorPoint, p); }
  void setTransform(const Transform& t) { set(Property::Transform, t); }
  void setOpacity(double v) { set(Property::Opacity, v); }
  void setBackgroundColor(Color c) { set(Property::BackgroundColor, c); }
  void setShadowColor(Color c) { set(Property::ShadowColor, c); }
  void setShadowOpacity(double v) { set(Property::ShadowOpacity, v); }
  void setShadowRadius(double v) { set(Property::ShadowRadius, v); }
  void setShadowOffset(Point p) { set(Property::ShadowOffset, p); }
  void setShadowPath(Path p) { set(Property::ShadowPath, std::move(p)); }
  void setPath(Path p) { set(Property::Path, std::move(p)); }
  void setFillColor(Color c) { set(Property::FillColor, c); }
  void setStrokeColor(Color c) { set(Property::StrokeColor, c); }
  void setLineWidth(double v) { set(Property::LineWidth, v); }
  void setColors(std::vector<Color> c) { set(Property::Colors, std::move(c)); }
  void setLocations(std::vector<double> l) { set(Property::Locations, std::move(l)); }
  void setStartPoint(Point p) { set(Property::StartPoint, p); }
  void setEndPoint(Point p) { set(Property::EndPoint, p); }
  // The frame in the superlayer (for an untransformed layer): sets the bounds'
  // size and the position; the bounds' origin stays.
  void setFrame(const Rect& frame);
  Rect frame() const;

  // Not animatable.
  FillRule fillRule = FillRule::NonZero;
  LineCap lineCap = LineCap::Butt;
  GradientType gradientType = GradientType::Axial;

  // Keyed animations. Adding under a key that is in use replaces that animation.
  void addAnimation(const std::string& key, std::shared_ptr<const Animation> animation);
  void removeAnimation(std::string_view key);
  void removeAllAnimations();
  std::shared_ptr<const Animation> animation(std::string_view key) const;
  std::vector<std::string> animationKeys() const;

  // Presentation at a media time.
  LayerState presented(double time) const;
  // Drops the animations (of the whole subtree, masks included) that are
  // removed on completion and have completed by `time`; presentation does not
  // need this, it only keeps the lists short.
  void pruneFinished(double time);
  Activity activity(double time) const;
  // Until when what the tree presents (masks included) stays what it is at
  // `time`: `time` itself while something moves, INFINITY when nothing will.
  // Model changes are not foreseen; revision() tells of those.
  double stillUntil(double time) const;
  // Whether an endless loop of the tree is in one of its bursts of motion
  // (Animation::bursting) at `time`.
  bool bursting(double time) const;

  // Counts every change of any layer (model, tree, animations): a renderer
  // that saw the same count has nothing new to draw but animations.
  static uint64_t revision();
  // Called after every such change (the display side wakes its panels).
  static void setChangeObserver(void (*observer)());

 private:
  struct Keyed {
    std::string key;
    std::shared_ptr<const Animation> animation;
  };
  static bool hasEnded(const Animation& animation, double time);

  LayerKind kind_;
  std::string name_;
  LayerState model_;
  Layer* superlayer_ = nullptr;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::shared_ptr<Layer> mask_;
  std::vector<Keyed> animations_;
};

}  // namespace veilpane::anim
