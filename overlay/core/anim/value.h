#pragma once
// Animatable values and the layer properties they drive, named by the key
// paths animations use ("opacity", "transform.scale.y", "path", ...).

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/anim/color.h"
#include "core/anim/geometry.h"
#include "core/anim/path.h"
#include "core/anim/transform.h"

namespace veilpane::anim {

using Value = std::variant<double, Point, Rect, Transform, Color, Path, std::vector<Color>, std::vector<double>>;

enum class Property {
  Bounds,
  Position,
  AnchorPoint,
  Transform,
  Opacity,
  BackgroundColor,
  ShadowColor,
  ShadowOpacity,
  ShadowRadius,
  ShadowOffset,
  ShadowPath,
  Path,
  FillColor,
  StrokeColor,
  LineWidth,
  Colors,
  Locations,
  StartPoint,
  EndPoint,
};

// A parsed key path: the property and, for the transform's parts, which part.
struct KeyPath {
  enum class Part { Whole, Scale, ScaleX, ScaleY };
  Property property = Property::Opacity;
  Part part = Part::Whole;
  friend bool operator==(const KeyPath&, const KeyPath&) = default;
};

// Known key paths only; anything else gives nothing (and animates nothing).
std::optional<KeyPath> parseKeyPath(std::string_view text);
std::string_view propertyName(Property property);

// Weighted sum of values (weights add up to 1). Values that cannot be mixed
// (different kinds, paths of different shapes, lists of different lengths)
// give the value with the largest weight.
Value blend(const Value* const* values, const double* weights, int count);
Value lerp(const Value& a, const Value& b, double t);

}  // namespace veilpane::anim
