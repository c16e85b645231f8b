// The companion follows the game window: small changes in place, large moves
// of a showing trim as a relocation (retract, travel through tunnels, grow
// back around the new rectangle). Members of CompanionSurfaceController.

#include <algorithm>
#include <cmath>

#include "core/anim/transaction.h"
#include "core/companion/companion_surface_controller.h"
#include "core/json_fields.h"

namespace veilpane {

using anim::FillMode;
using anim::Transaction;
using anim::Transform;
using anim::Value;

namespace companion_relocation_detail {

Point edgeEnd(EdgeRole role, const Rect& frame, bool second) {
  if (role == EdgeRole::top || role == EdgeRole::bottom) {
    return second ? Point{frame.maxX(), frame.midY()} : Point{frame.minX(), frame.midY()};
  }
  return second ? Point{frame.midX(), frame.maxY()} : Point{frame.midX(), frame.minY()};
}

Point anchorPoint(EdgeRole role, double along) {
  return (role == EdgeRole::top || role == EdgeRole::bottom) ? Point{along, 0.5} : Point{0.5, along};
}

Point cornerPoint(CornerRole role, const Rect& r) {
  switch (role) {
    case CornerRole::bottomLeft: return {r.minX(), r.minY()};
    case CornerRole::bottomRight: return {r.maxX(), r.minY()};
    case CornerRole::topLeft: return {r.minX(), r.maxY()};
    case CornerRole::topRight: return {r.maxX(), r.maxY()};
  }
  return {};
}

double length(Point a, Point b) { return std::hypot(b.x - a.x, b.y - a.y); }

// The side (0 to 3) with the smallest distance; the first of equals.
int nearestSide(const double (&distances)[4]) {
  int side = 0;
  for (int k = 1; k < 4; ++k) {
    if (distances[k] < distances[side]) side = k;
  }
  return side;
}

std::shared_ptr<anim::AnimationGroup> massTransfer(std::vector<Value> opacities, std::vector<double> scales,
                                                   std::vector<double> keyTimes, double begin, double duration) {
  std::vector<Value> transforms;
  for (double s : scales) transforms.push_back(Transform::scale(s, s));
  auto group = std::make_shared<anim::AnimationGroup>(std::vector<std::shared_ptr<anim::Animation>>{
      std::make_shared<anim::KeyframeAnimation>("opacity", std::move(opacities), keyTimes),
      std::make_shared<anim::KeyframeAnimation>("transform", std::move(transforms), keyTimes)});
  return anim::timed(group, {.beginTime = begin,
                             .duration = duration,
                             .fillMode = FillMode::Both,
                             .timingFunction = anim::TimingFunction::easeInEaseOut()});
}

}  // namespace companion_relocation_detail

bool CompanionSurfaceController::isSmallMove(const Rect& from, const Rect& to) {
  const double distance = std::hypot(from.midX() - to.midX(), from.midY() - to.midY());
  const double widthChange = std::fabs(from.width - to.width) / std::max({from.width, to.width, 1.0});
  const double heightChange = std::fabs(from.height - to.height) / std::max({from.height, to.height, 1.0});
  if (distance < 36 && widthChange < 0.18 && heightChange < 0.18) return true;
  const Rect overlap = anim::intersection(from, to);
  const double m = std::min(to.width * to.height, from.width * from.height);
  return !anim::isNull(overlap) && m > 0 && overlap.width * overlap.height / m > 0.82 && widthChange < 0.28 &&
         heightChange < 0.28;
}

void CompanionSurfaceController::setGameRect(const Rect& rect) {
  // While relocating the newest rectangle always wins, even one that is back
  // where the relocation started: dropping it would leave the companion at the
  // old destination.
  if (relocating_) {
    pendingRect_ = rect;
    return;
  }
  if (rectApproximatelyEqual(hostRect_, rect)) return;
  const bool mayRelocate = companionVisible() && surface_ == CompanionSurface::trim && !transitioning_;
  if (mayRelocate && !isSmallMove(hostRect_, rect)) {
    beginRelocation(rect, std::nullopt);
    return;
  }
  hostRect_ = rect;
  positionSurfaces();
  if (!transitioning_) updateVisibility();
}

void CompanionSurfaceController::setTarget(const Rect& rect, const OverlayTargetDescriptor& target) {
  if (relocating_) {
    pendingRect_ = rect;
    pendingTarget_ = target;
    return;
  }
  const bool sameTarget = currentTarget_ && currentTarget_->id == target.id;
  if (sameTarget && rectApproximatelyEqual(hostRect_, rect)) {
    currentTarget_ = target;
    return;
  }
  if (!sameTarget && currentTarget_ && companionVisible() && surface_ == CompanionSurface::trim && !transitioning_) {
    beginRelocation(rect, target);
    return;
  }
  currentTarget_ = target;
  hostRect_ = rect;
  clearOcclusionMasks();
  positionSurfaces();
  if (!transitioning_) updateVisibility();
}

std::pair<Point, Point> CompanionSurfaceController::relocationEndpoints(const Rect& source, const Rect& destination) {
  const bool nested = anim::containsRect(source, destination) || anim::containsRect(destination, source);
  if (!nested && !anim::isNull(anim::intersection(source, destination))) {
    std::vector<Point> crossings;
    auto collect = [&](const Rect& xs, const Rect& ys) {
      for (double x : {xs.minX(), xs.maxX()}) {
        if (x < ys.minX() || x > ys.maxX()) continue;
        for (double y : {ys.minY(), ys.maxY()}) {
          if (y < xs.minY() || y > xs.maxY()) continue;
          Point p{x, y};
          bool seen = std::any_of(crossings.begin(), crossings.end(),
                                  [&](Point q) { return anim::distance(p, q) < 0.5; });
          if (!seen) crossings.push_back(p);
        }
      }
    };
    collect(source, destination);
    collect(destination, source);
    if (!crossings.empty()) {
      const Point corner{source.maxX(), source.minY()};
      Point best = crossings[0];
      for (const Point& p : crossings) {
        if (anim::distance(p, corner) < anim::distance(best, corner)) best = p;
      }
      return {best, best};
    }
  }
  if (anim::containsRect(source, destination)) return nestedEndpoints(source, destination);
  if (anim::containsRect(destination, source)) {
    auto [arrival, departure] = nestedEndpoints(destination, source);
    return {departure, arrival};
  }
  return {pointOnBoundary(source, anim::center(destination)), pointOnBoundary(destination, anim::center(source))};
}

void CompanionSurfaceController::beginRelocation(const Rect& destination,
                                                 const std::optional<OverlayTargetDescriptor>& target) {
  using namespace companion_relocation_detail;
  const std::int64_t generation = ++transitionGeneration_;
  relocating_ = true;
  relocationDestination_ = destination;
  relocationTarget_ = target;
  pendingRect_.reset();
  pendingTarget_.reset();

  const Rect source = hostRect_;
  const auto [departure, arrival] = relocationEndpoints(source, destination);

  if (currentTarget_ && target && currentTarget_->kind == "window" && target->kind == "window" &&
      !anim::isNull(anim::intersection(hostRect_, destination))) {
    auto localHole = [&](const Rect& panel) -> std::optional<Rect> {
      const Rect i = anim::intersection(panel, destination);
      if (anim::isNull(i)) return std::nullopt;
      return Rect{i.minX() - panel.minX(), i.minY() - panel.minY(), i.width, i.height};
    };
    for (int j = 0; j < 4; ++j) applyOcclusionMask(*edgeViews_[j], localHole(edgePanels_[j]->frame()));
    for (int j = 0; j < 4; ++j) applyOcclusionMask(*cornerViews_[j], localHole(cornerPanels_[j]->frame()));
  } else {
    clearOcclusionMasks();
  }

  const double now = clock_.now();
  transitPanel_->setFrame({departure.x - transitSize / 2, departure.y - transitSize / 2, transitSize, transitSize});
  transitView_->setFrame({0, 0, transitSize, transitSize});
  transitView_->layout();
  transitView_->setPresented(false, false, 0);
  arrivalView_->setPresented(false, false, 0);
  transitPanel_->orderOut();
  arrivalPanel_->orderOut();

  // Retraction: the parts farthest from the departure point start first.
  double maxDistance = 1;
  for (auto& panel : edgePanels_) maxDistance = std::max(maxDistance, length(anim::center(panel->frame()), departure));
  for (auto& panel : cornerPanels_) maxDistance = std::max(maxDistance, length(anim::center(panel->frame()), departure));
  const double begin = now + 0.03;
  for (int j = 0; j < 4; ++j) {
    EdgeView& edge = *edgeViews_[j];
    const Rect frame = edgePanels_[j]->frame();
    const Point e1 = edgeEnd(edge.role(), frame, false), e2 = edgeEnd(edge.role(), frame, true);
    const double along = length(e1, departure) <= length(e2, departure) ? 0 : 1;
    edge.activeRevealAnchor = anchorPoint(edge.role(), along);
    edge.layout();
    const double d = length(anim::center(frame), departure);
    edge.setRevealed(false, true, begin + (1 - d / maxDistance) * 0.2, 0.44, 0.46);
  }
  for (int j = 0; j < 4; ++j) {
    const double d = length(anim::center(cornerPanels_[j]->frame()), departure);
    cornerViews_[j]->setPresented(false, true, begin + (1 - d / maxDistance) * 0.2, 0.46);
  }

  const double T = beginTransit(departure, arrival, hostRect_, destination, generation);

  arrivalPanel_->setFrame({arrival.x - transitSize / 2, arrival.y - transitSize / 2, transitSize, transitSize});
  arrivalView_->setFrame({0, 0, transitSize, transitSize});
  arrivalView_->layout();
  transitPanel_->orderFront();
  arrivalPanel_->orderFront();

  // Mass transfer: the departure blob swells and fades while the tunnels open,
  // the arrival blob swells when the travel ends.
  const double t0 = clock_.now();
  const double b = std::max(T, 0.3);
  const double total = b + 0.28;
  auto resetBlob = [](TransitView& view) {
    {
      auto tx = Transaction::withoutActions();
      view.material()->setOpacity(0);
      view.material()->setTransform(Transform::scale(0.08, 0.08));
    }
    view.material()->removeAnimation("transit-presence");
    view.material()->removeAnimation("mass-transfer");
  };
  resetBlob(*transitView_);
  transitView_->material()->addAnimation(
      "mass-transfer", massTransfer({0.0, 1.0, 0.88, 0.58, 0.0}, {0.08, 1.12, 0.88, 0.58, 0.08},
                                    {0, 0.18, std::max((b - 0.09) / total, 0.16), b / total, 1}, t0, total));
  resetBlob(*arrivalView_);
  arrivalView_->material()->addAnimation(
      "mass-transfer", massTransfer({0.0, 1.0, 0.94, 0.56, 0.0}, {0.08, 1.24, 0.94, 0.66, 0.08},
                                    {0, 0.16, 0.38, 0.7, 1}, t0 + T, 0.72));

  later(std::max(T - 0.025, 0.48), generation, [this, destination, target] {
    orderEdgesAndCorners(false);
    clearOcclusionMasks();
    hostRect_ = destination;
    if (target) currentTarget_ = *target;
    positionSurfaces();
  });
}

std::vector<Point> CompanionSurfaceController::relocationRoute(Point a, Point b, const Rect& S, const Rect& D) {
  using companion_relocation_detail::length;
  if (length(a, b) < 1) return {a};
  std::vector<Point> route{a};
  Point p = a, q = b;
  if (!anim::containsRect(S, D) && !anim::containsRect(D, S)) {
    const double o = std::min(std::max(0.13 * length(a, b), 26.0), 74.0);
    p = a + boundaryNormal(S, a) * o;
    route.push_back(p);
    q = b + boundaryNormal(D, b) * o;
  }
  if (std::fabs(p.x - q.x) > 1 && std::fabs(p.y - q.y) > 1) route.push_back({q.x, p.y});
  if (length(route.back(), q) > 1) route.push_back(q);
  if (length(route.back(), b) > 1) route.push_back(b);
  // Drop middle points of straight runs.
  std::vector<Point> simple;
  for (const Point& P : route) {
    if (simple.size() >= 2) {
      const Point& last = simple[simple.size() - 1];
      const Point& before = simple[simple.size() - 2];
      if ((std::fabs(last.x - before.x) <= 1 && std::fabs(last.x - P.x) <= 1) ||
          (std::fabs(last.y - before.y) <= 1 && std::fabs(last.y - P.y) <= 1)) {
        simple.pop_back();
      }
    }
    simple.push_back(P);
  }
  return simple;
}

double CompanionSurfaceController::beginTransit(Point from, Point to, const Rect& sourceRect,
                                                const Rect& destinationRect, std::int64_t generation) {
  using companion_relocation_detail::length;
  const std::vector<Point> route = relocationRoute(from, to, sourceRect, destinationRect);
  const double now = clock_.now();
  retractTunnelsNow();
  auto reveal = [this, generation, to](double after) {
    later(after, generation, [this, generation, to] { revealRelocatedBorder(to, generation); });
  };
  if (route.size() < 2) {
    reveal(0.62);
    return 0.62;
  }
  const size_t segments = std::min<size_t>(route.size() - 1, tunnelPanels_.size());
  std::vector<double> lengths, durations, steps;
  double sum = 0;
  for (size_t i = 0; i < segments; ++i) {
    lengths.push_back(length(route[i], route[i + 1]));
    sum += lengths.back();
  }
  const double G = std::max(sum, 1.0);
  const double travel = std::clamp(G / 680, 0.62, 1.28);
  double stepSum = 0;
  for (size_t i = 0; i < segments; ++i) {
    durations.push_back(std::max(travel * lengths[i] / G + 0.06, 0.16));
    steps.push_back(std::max(durations[i] - 0.07, 0.09));
    stepSum += steps[i];
  }
  const double lead = std::max(0.67 - (stepSum + 0.08), 0.08);
  const double start = now + lead;
  double offset = 0;
  for (size_t i = 0; i < segments; ++i) {
    const Point a = route[i], b = route[i + 1];
    const double dx = std::fabs(b.x - a.x), dy = std::fabs(b.y - a.y);
    const bool horizontal = dy <= dx;
    const bool forward = horizontal ? a.x <= b.x : a.y <= b.y;
    const double s = i == 0 ? 0 : 16;
    const double e = i + 1 == segments ? 0 : 16;
    const Rect frame = horizontal ? Rect{forward ? a.x - s : b.x - e, a.y - 16, s + dx + e, 32}
                                  : Rect{a.x - 16, forward ? a.y - s : b.y - e, 32, s + dy + e};
    TunnelView& tunnel = *tunnelViews_[i];
    tunnelPanels_[i]->setFrame(frame);
    tunnel.setFrame({0, 0, frame.width, frame.height});
    tunnel.horizontal = horizontal;
    tunnel.forward = forward;
    tunnel.layout();
    tunnel.setExtended(false, false, now, 0.3, false);
    tunnelPanels_[i]->orderFront();
    tunnel.setExtended(true, true, start + offset, durations[i], false);
    offset += steps[i];
  }
  const double T = lead + stepSum + 0.08;
  reveal(T);
  return T;
}

void CompanionSurfaceController::revealRelocatedBorder(Point p, std::int64_t generation) {
  using namespace companion_relocation_detail;
  const double now = clock_.now();
  const Rect& r = hostRect_;
  const double P = std::max(2 * r.width + 2 * r.height, 1.0);
  const double origin = perimeterCoordinate(p, r);
  const double start = now + 0.02;
  auto circ = [P](double u, double v) { return std::min(std::fabs(u - v), std::max(P - std::fabs(u - v), 0.0)); };
  for (int j = 0; j < 4; ++j) {
    EdgeView& edge = *edgeViews_[j];
    const Rect frame = edgePanels_[j]->frame();
    const Point e1 = edgeEnd(edge.role(), frame, false), e2 = edgeEnd(edge.role(), frame, true);
    const bool near = anim::containsPoint(anim::insetRect(frame, -(edgeDepth + 1), -(edgeDepth + 1)), p);
    double along = 0;
    if (near) {
      along = edge.horizontal() ? (p.x - frame.minX()) / std::max(frame.width, 1.0)
                                : (p.y - frame.minY()) / std::max(frame.height, 1.0);
      along = std::clamp(along, 0.0, 1.0);
    } else {
      along = length(e1, p) <= length(e2, p) ? 0 : 1;
    }
    edge.activeRevealAnchor = anchorPoint(edge.role(), along);
    edge.layout();
    edge.setRevealed(false, false, now, 0.2, 0.2);
    edgePanels_[j]->orderFront();
    const double l = near ? 0 : std::min(circ(origin, perimeterCoordinate(e2, r)), circ(origin, perimeterCoordinate(e1, r)));
    edge.setRevealed(true, true, start + l / P * 1.7, 0.62, 0.78);
  }
  for (int j = 0; j < 4; ++j) {
    CornerView& corner = *cornerViews_[j];
    resetCorner(corner, false);
    cornerPanels_[j]->orderFront();
    const double d = circ(origin, perimeterCoordinate(cornerPoint(corner.role(), r), r));
    corner.setPresented(true, true, start + d / P * 1.7, 0.62);
  }
  later(0.04, generation, [this] {
    const double drainNow = clock_.now();
    for (int i = 0; i < 4; ++i) tunnelViews_[i]->setExtended(false, true, drainNow + i * 0.045, 0.48, true);
  });
  later(0.86, generation, [this] {
    transitPanel_->orderOut();
    arrivalPanel_->orderOut();
    for (auto& panel : tunnelPanels_) panel->orderOut();
  });
  later(1.52, generation, [this] {
    relocating_ = false;
    relocationDestination_.reset();
    relocationTarget_.reset();
    std::optional<Rect> rect = std::exchange(pendingRect_, std::nullopt);
    std::optional<OverlayTargetDescriptor> target = std::exchange(pendingTarget_, std::nullopt);
    updateVisibility();
    if (rect) {
      if (target) {
        setTarget(*rect, *target);
      } else {
        setGameRect(*rect);
      }
    }
  });
}

void CompanionSurfaceController::applyOcclusionMask(CompanionView& view, const std::optional<Rect>& localRect) {
  auto layer = view.layer();
  if (!localRect || anim::isNull(*localRect) || localRect->width <= 0.5 || localRect->height <= 0.5) {
    layer->setMask(nullptr);
    return;
  }
  auto mask = anim::Layer::shape("occlusion");
  auto tx = Transaction::withoutActions();
  mask->setFrame(view.bounds());
  mask->setFillColor(anim::Color::white(1, 1));
  mask->fillRule = anim::FillRule::EvenOdd;
  mask->setPath(anim::Path().addRect(view.bounds()).addRoundedRect(*localRect, 10, 10));
  layer->setMask(mask);
}

void CompanionSurfaceController::clearOcclusionMasks() {
  for (auto& edge : edgeViews_) edge->layer()->setMask(nullptr);
  for (auto& corner : cornerViews_) corner->layer()->setMask(nullptr);
}

bool CompanionSurfaceController::rectApproximatelyEqual(const Rect& a, const Rect& b) {
  return std::fabs(a.minX() - b.minX()) < 0.75 && std::fabs(a.minY() - b.minY()) < 0.75 &&
         std::fabs(a.width - b.width) < 0.75 && std::fabs(a.height - b.height) < 0.75;
}

std::pair<Point, Point> CompanionSurfaceController::nestedEndpoints(const Rect& O, const Rect& I) {
  const double gaps[4] = {I.minX() - O.minX(), O.maxX() - I.maxX(), I.minY() - O.minY(), O.maxY() - I.maxY()};
  switch (companion_relocation_detail::nearestSide(gaps)) {
    case 0: return {{O.minX(), I.midY()}, {I.minX(), I.midY()}};
    case 1: return {{O.maxX(), I.midY()}, {I.maxX(), I.midY()}};
    case 2: return {{I.midX(), O.minY()}, {I.midX(), I.minY()}};
    default: return {{I.midX(), O.maxY()}, {I.midX(), I.maxY()}};
  }
}

Point CompanionSurfaceController::pointOnBoundary(const Rect& R, Point P) {
  const Point c = anim::center(R);
  const Point v = P - c;
  if (std::fabs(v.x) < 0.001 && std::fabs(v.y) < 0.001) return {R.maxX(), R.midY()};
  double r = INFINITY;
  if (std::fabs(v.x) >= 0.001) r = std::min(r, (R.width / 2) / std::fabs(v.x));
  if (std::fabs(v.y) >= 0.001) r = std::min(r, (R.height / 2) / std::fabs(v.y));
  return c + v * r;
}

Point CompanionSurfaceController::boundaryNormal(const Rect& R, Point P) {
  const double distances[4] = {std::fabs(P.x - R.minX()), std::fabs(P.x - R.maxX()), std::fabs(P.y - R.minY()),
                               std::fabs(P.y - R.maxY())};
  static constexpr Point normals[4] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  return normals[companion_relocation_detail::nearestSide(distances)];
}

double CompanionSurfaceController::perimeterCoordinate(Point P, const Rect& R) {
  const double w = R.width, h = R.height;
  const double distances[4] = {std::fabs(P.y - R.minY()), std::fabs(P.x - R.minX()), std::fabs(P.y - R.maxY()),
                               std::fabs(P.x - R.maxX())};
  switch (companion_relocation_detail::nearestSide(distances)) {
    case 0: return std::clamp(R.maxX() - P.x, 0.0, w);
    case 1: return w + std::clamp(P.y - R.minY(), 0.0, h);
    case 2: return w + h + std::clamp(P.x - R.minX(), 0.0, w);
    default: return 2 * w + h + std::clamp(R.maxY() - P.y, 0.0, h);
  }
}

std::optional<double> CompanionSurfaceController::number(const nlohmann::json* value) {
  // Booleans are not numbers here.
  if (!value || !value->is_number()) return std::nullopt;
  return numberValue(*value);
}

}  // namespace veilpane
