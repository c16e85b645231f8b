#include "core/anim/value.h"

#include <array>
#include <utility>

namespace veilpane::anim {

namespace value_detail {

struct Named {
  std::string_view text;
  KeyPath path;
};

constexpr std::array kKeyPaths{
    Named{"bounds", {Property::Bounds}},
    Named{"position", {Property::Position}},
    Named{"anchorPoint", {Property::AnchorPoint}},
    Named{"transform", {Property::Transform}},
    Named{"transform.scale", {Property::Transform, KeyPath::Part::Scale}},
    Named{"transform.scale.x", {Property::Transform, KeyPath::Part::ScaleX}},
    Named{"transform.scale.y", {Property::Transform, KeyPath::Part::ScaleY}},
    Named{"opacity", {Property::Opacity}},
    Named{"backgroundColor", {Property::BackgroundColor}},
    Named{"shadowColor", {Property::ShadowColor}},
    Named{"shadowOpacity", {Property::ShadowOpacity}},
    Named{"shadowRadius", {Property::ShadowRadius}},
    Named{"shadowOffset", {Property::ShadowOffset}},
    Named{"shadowPath", {Property::ShadowPath}},
    Named{"path", {Property::Path}},
    Named{"fillColor", {Property::FillColor}},
    Named{"strokeColor", {Property::StrokeColor}},
    Named{"lineWidth", {Property::LineWidth}},
    Named{"colors", {Property::Colors}},
    Named{"locations", {Property::Locations}},
    Named{"startPoint", {Property::StartPoint}},
    Named{"endPoint", {Property::EndPoint}},
};

const Value& heaviest(const Value* const* values, const double* weights, int count) {
  int best = 0;
  for (int i = 1; i < count; ++i) {
    if (weights[i] > weights[best]) best = i;
  }
  return *values[best];
}

template <typename T>
bool allHold(const Value* const* values, int count) {
  for (int i = 0; i < count; ++i) {
    if (!std::holds_alternative<T>(*values[i])) return false;
  }
  return true;
}

template <typename T, typename Fn>
T sum(const Value* const* values, const double* weights, int count, Fn field) {
  T out{};
  for (int i = 0; i < count; ++i) field(out, std::get<T>(*values[i]), weights[i]);
  return out;
}

}  // namespace value_detail

std::optional<KeyPath> parseKeyPath(std::string_view text) {
  for (const auto& named : value_detail::kKeyPaths) {
    if (named.text == text) return named.path;
  }
  return std::nullopt;
}

std::string_view propertyName(Property property) {
  for (const auto& named : value_detail::kKeyPaths) {
    if (named.path.property == property && named.path.part == KeyPath::Part::Whole) return named.text;
  }
  return {};
}

Value blend(const Value* const* values, const double* weights, int count) {
  using namespace value_detail;
  if (count == 1) return *values[0];
  if (allHold<double>(values, count)) {
    double out = 0;
    for (int i = 0; i < count; ++i) out += std::get<double>(*values[i]) * weights[i];
    return out;
  }
  if (allHold<Point>(values, count)) {
    return sum<Point>(values, weights, count, [](Point& o, const Point& v, double w) {
      o.x += v.x * w;
      o.y += v.y * w;
    });
  }
  if (allHold<Rect>(values, count)) {
    return sum<Rect>(values, weights, count, [](Rect& o, const Rect& v, double w) {
      o.x += v.x * w;
      o.y += v.y * w;
      o.width += v.width * w;
      o.height += v.height * w;
    });
  }
  if (allHold<Transform>(values, count)) {
    Transform zero{0, 0, 0, 0};
    Transform out = zero;
    for (int i = 0; i < count; ++i) {
      const auto& v = std::get<Transform>(*values[i]);
      out.sx += v.sx * weights[i];
      out.sy += v.sy * weights[i];
      out.tx += v.tx * weights[i];
      out.ty += v.ty * weights[i];
    }
    return out;
  }
  if (allHold<Color>(values, count)) {
    return sum<Color>(values, weights, count, [](Color& o, const Color& v, double w) {
      o.r += v.r * w;
      o.g += v.g * w;
      o.b += v.b * w;
      o.a += v.a * w;
    });
  }
  if (allHold<Path>(values, count)) {
    const Path* first = &std::get<Path>(*values[0]);
    std::vector<const Path*> paths;
    for (int i = 0; i < count; ++i) {
      const Path* p = &std::get<Path>(*values[i]);
      if (!p->sameShapeAs(*first)) return heaviest(values, weights, count);
      paths.push_back(p);
    }
    return Path::blend(paths.data(), weights, count);
  }
  if (allHold<std::vector<Color>>(values, count)) {
    size_t n = std::get<std::vector<Color>>(*values[0]).size();
    for (int i = 1; i < count; ++i) {
      if (std::get<std::vector<Color>>(*values[i]).size() != n) return heaviest(values, weights, count);
    }
    std::vector<Color> out(n);
    for (int i = 0; i < count; ++i) {
      const auto& v = std::get<std::vector<Color>>(*values[i]);
      for (size_t k = 0; k < n; ++k) {
        out[k].r += v[k].r * weights[i];
        out[k].g += v[k].g * weights[i];
        out[k].b += v[k].b * weights[i];
        out[k].a += v[k].a * weights[i];
      }
    }
    return out;
  }
  if (allHold<std::vector<double>>(values, count)) {
    size_t n = std::get<std::vector<double>>(*values[0]).size();
    for (int i = 1; i < count; ++i) {
      if (std::get<std::vector<double>>(*values[i]).size() != n) return heaviest(values, weights, count);
    }
    std::vector<double> out(n, 0.0);
    for (int i = 0; i < count; ++i) {
      const auto& v = std::get<std::vector<double>>(*values[i]);
      for (size_t k = 0; k < n; ++k) out[k] += v[k] * weights[i];
    }
    return out;
  }
  return heaviest(values, weights, count);
}

Value lerp(const Value& a, const Value& b, double t) {
  const Value* values[2] = {&a, &b};
  double weights[2] = {1 - t, t};
  return blend(values, weights, 2);
}

}  // namespace veilpane::anim
