#include "core/companion/companion_surface_controller.h"

#include <algorithm>

#include "core/anim/transaction.h"
#include "core/json_fields.h"

namespace veilpane {

using anim::Color;
using anim::Transaction;
using anim::Transform;

namespace companion_surface_controller_detail {

struct Wave {
  double startTime, at, drift, duration, peakOpacity;
};
struct EdgeWaves {
  Wave primary, echo;
};

// Per edge, in role order top, bottom, left, right.
constexpr EdgeWaves kWaves[4] = {
    {{9.4, 0.62, -0.30, 1.7, 1.0}, {9.4, 0.62, 0.26, 1.70, 0.78}},
    {{0.8, 0.02, 0.36, 2.2, 1.0}, {29.7, 0.55, -0.32, 1.75, 0.72}},
    {{20.2, 0.50, -0.33, 1.9, 1.0}, {20.2, 0.50, 0.33, 1.90, 0.82}},
    {{0.8, 0.98, -0.38, 2.1, 1.0}, {36.2, 0.02, 0.34, 1.50, 0.65}},
};

struct Speed {
  double edge, wisp, overlap, stagger, delay;
};
constexpr Speed kSlow{0.26, 0.55, 0.20, 0.22, 0.30};
constexpr Speed kFast{0.11, 0.20, 0.08, 0.08, 0.07};

constexpr double kRoutePeak = 0.2;
constexpr double kWispRestDuration = 0.32;

}  // namespace companion_surface_controller_detail

CompanionSurfaceController::CompanionSurfaceController(const Rect& rect, ICompanionPanelFactory& panels,
                                                       const IMediaClock& clock, IScheduler& scheduler)
    : panels_(panels), clock_(clock), scheduler_(scheduler), hostRect_(rect) {
  animationEpoch_ = clock_.now() + 0.1;
  auto panelFor = [&](CompanionView& view) { return panels_.createPanel(view.layer(), view.frame()); };
  wispView_ = std::make_unique<WispView>(Rect{0, 0, wispSize, wispSize}, clock_);
  wispPanel_ = panelFor(*wispView_);
  for (EdgeRole role : kAllEdgeRoles) edgeViews_[rawValue(role)] = std::make_unique<EdgeView>(role);
  for (int i = 0; i < 4; ++i) edgePanels_[i] = panelFor(*edgeViews_[i]);
  for (CornerRole role : kAllCornerRoles) cornerViews_[rawValue(role)] = std::make_unique<CornerView>(role, clock_);
  for (int i = 0; i < 4; ++i) cornerPanels_[i] = panelFor(*cornerViews_[i]);
  transitView_ = std::make_unique<TransitView>(Rect{0, 0, transitSize, transitSize}, clock_);
  transitPanel_ = panelFor(*transitView_);
  arrivalView_ = std::make_unique<TransitView>(Rect{0, 0, transitSize, transitSize}, clock_);
  arrivalPanel_ = panelFor(*arrivalView_);
  for (int i = 0; i < 4; ++i) {
    tunnelViews_[i] = std::make_unique<TunnelView>(Rect{0, 0, 0, 0});
    tunnelPanels_[i] = panelFor(*tunnelViews_[i]);
  }
  positionSurfaces();
}

CompanionSurfaceController::~CompanionSurfaceController() { alive_.reset(); }

void CompanionSurfaceController::later(double delay, std::int64_t generation, std::function<void()> step) {
  std::weak_ptr<bool> alive = alive_;
  scheduler_.after(delay, [this, alive, generation, step = std::move(step)] {
    if (alive.expired() || transitionGeneration_ != generation) return;
    step();
  });
}

void CompanionSurfaceController::apply(const nlohmann::json* frame) {
  std::optional<CompanionSurface> next;
  if (frame && frame->is_object() && readInteger(*frame, "v") == 1) {
    if (auto raw = readString(*frame, "surface")) next = companionSurfaceFromRaw(*raw);
  }
  if (!next) {
    surface_ = CompanionSurface::hidden;
    cancelTransition();
    updateVisibility();
    return;
  }
  const std::int64_t seq = readInteger(*frame, "seq").value_or(0);
  if (seq < lastSeq_) return;
  lastSeq_ = seq;
  const CompanionSurface previous = surface_;
  surface_ = *next;
  const bool fast = readString(*frame, "speed") == "fast";
  observing_ = readBool(*frame, "observing").value_or(false);
  const double hue = number(readAny(*frame, "hue")).value_or(185);
  const double arousal = number(readAny(*frame, "arousal")).value_or(0.35);
  wispView_->apply(hue, arousal, observing_);
  restyle(hue, arousal);
  positionSurfaces();
  if (surface_ != previous && companionVisible()) {
    animateTransition(previous, surface_, fast ? FormChangeSpeed::fast : FormChangeSpeed::slow);
    return;
  }
  // A running transition or relocation shows the final state when it ends;
  // showing it now would reveal every edge at once over the staged animation.
  if (!transitioning_ && !relocating_) updateVisibility();
}

void CompanionSurfaceController::restyle(double hue, double arousal) {
  const double h = std::clamp(hue / 360.0, 0.0, 1.0);
  const double a = std::clamp(arousal, 0.0, 1.0);
  const double now = clock_.now();
  const Color A = Color::hsb(h, 0.90, 0.48, 0.72);
  const Color B = Color::hsb(h, 0.72, 0.84, 0.88);
  const Color C = Color::hsb(h, 0.34, 1.00, 0.98);
  for (auto& edge : edgeViews_) {
    Transaction tx(now, 0.45);
    edge->route()->setStrokeColor(B.withAlpha(0.76));
    edge->route()->setLineWidth(1.2 + 0.5 * a);
    edge->route()->setShadowColor(C);
    edge->route()->setShadowRadius(5 + 7 * a);
    const std::vector<Color> colors{Color::clear(), A, C, B, Color::clear()};
    edge->primary()->setColors(colors);
    edge->primary()->setShadowColor(C);
    edge->primary()->setShadowRadius(8 + 10 * a);
    edge->echo()->setColors(colors);
    edge->echo()->setShadowColor(C);
    edge->echo()->setShadowRadius(5 + 7 * a);
  }
  const Color D = Color::hsb(h, 0.72, 0.88, 0.82);
  const Color E = Color::hsb(h, 0.30, 1.00, 1);
  for (auto& corner : cornerViews_) {
    Transaction tx(now, 0.45);
    corner->material()->setColors({E, D, D.withAlpha(0.20 + 0.08 * a), Color::clear()});
  }
  transitView_->apply(hue, arousal);
  arrivalView_->apply(hue, arousal);
  const Color F = Color::hsb(h, 0.76, 0.85, 0.88);
  const Color G = Color::hsb(h, 0.25, 1.00, 0.98);
  for (auto& tunnel : tunnelViews_) {
    Transaction tx(now, 0.30);
    tunnel->material()->setColors({F.withAlpha(0.72), G, F, F.withAlpha(0.68 + 0.08 * a)});
    tunnel->material()->setLocations({0, 0.36, 0.68, 1});
  }
}

void CompanionSurfaceController::positionSurfaces() {
  using namespace companion_surface_controller_detail;
  const double d = edgeDepth, c = cornerSize;
  const Rect& r = hostRect_;
  edgePanels_[rawValue(EdgeRole::top)]->setFrame({r.minX(), r.maxY() - d, r.width, d});
  edgePanels_[rawValue(EdgeRole::bottom)]->setFrame({r.minX(), r.minY(), r.width, d});
  edgePanels_[rawValue(EdgeRole::left)]->setFrame({r.minX(), r.minY(), d, std::max(r.height, 1.0)});
  edgePanels_[rawValue(EdgeRole::right)]->setFrame({r.maxX() - d, r.minY(), d, std::max(r.height, 1.0)});

  cornerPanels_[rawValue(CornerRole::bottomLeft)]->setFrame({r.minX(), r.minY(), c, c});
  cornerPanels_[rawValue(CornerRole::bottomRight)]->setFrame({r.maxX() - c, r.minY(), c, c});
  cornerPanels_[rawValue(CornerRole::topLeft)]->setFrame({r.minX(), r.maxY() - c, c, c});
  cornerPanels_[rawValue(CornerRole::topRight)]->setFrame({r.maxX() - c, r.maxY() - c, c, c});
  for (auto& corner : cornerViews_) {
    corner->setFrame({0, 0, c, c});
    corner->layout();
  }

  for (int i = 0; i < 4; ++i) {
    const Rect panel = edgePanels_[i]->frame();
    edgeViews_[i]->setFrame({0, 0, panel.width, panel.height});
    edgeViews_[i]->layout();
  }
  for (int i = 0; i < 4; ++i) {
    EdgeView& edge = *edgeViews_[i];
    const Rect line = EdgeView::lineRect(edge.role(), edge.bounds());
    const Wave& p = kWaves[i].primary;
    const Wave& e = kWaves[i].echo;
    edge.installWave(*edge.primaryCarrier(), *edge.primary(), *edge.primaryMask(), line, p.startTime, p.at, p.drift,
                     p.duration, animationEpoch_, p.peakOpacity);
    edge.installWave(*edge.echoCarrier(), *edge.echo(), *edge.echoMask(), line, e.startTime, e.at, e.drift,
                     e.duration, animationEpoch_, e.peakOpacity);
  }

  const double q = observing_ ? 8 : 0;
  wispPanel_->setFrame({r.maxX() - wispSize - 2 - q, r.minY() + 2 + q, wispSize, wispSize});
  wispView_->absorptionOffset = {49 + q, -49 - q};
  // The hidden wisp waits shrunk toward the corner, ready to grow out of it.
  if (wispView_->layer()->model().opacity < 0.5) {
    auto tx = Transaction::withoutActions();
    wispView_->layer()->setTransform(wispView_->hiddenTransform());
  }
}

void CompanionSurfaceController::hideTransitNow() {
  transitPanel_->orderOut();
  arrivalPanel_->orderOut();
  transitView_->setPresented(false, false, 0);
  arrivalView_->setPresented(false, false, 0);
}

void CompanionSurfaceController::retractTunnelsNow() {
  const double now = clock_.now();
  for (int i = 0; i < 4; ++i) {
    tunnelPanels_[i]->orderOut();
    tunnelViews_[i]->setExtended(false, false, now, 0.3, false);
  }
}

void CompanionSurfaceController::hideEdgesNow() {
  const double now = clock_.now();
  for (auto& edge : edgeViews_) edge->setRevealed(false, false, now, 0.2, companion_surface_controller_detail::kRoutePeak);
}

void CompanionSurfaceController::resetCorner(CornerView& corner, bool shown) {
  auto tx = Transaction::withoutActions();
  corner.reveal()->setOpacity(shown ? 1 : 0);
  corner.reveal()->setTransform(shown ? Transform::identity() : Transform::scale(0.12, 0.12));
  corner.reveal()->removeAnimation("corner-presence");
}

void CompanionSurfaceController::orderEdgesAndCorners(bool front) {
  for (auto& panel : edgePanels_) front ? panel->orderFront() : panel->orderOut();
  for (auto& panel : cornerPanels_) front ? panel->orderFront() : panel->orderOut();
}

void CompanionSurfaceController::cancelTransition() {
  ++transitionGeneration_;
  transitioning_ = false;
  if (relocating_) {
    // Settle the interrupted relocation at its end (or at the newer request).
    if (auto rect = pendingRect_ ? pendingRect_ : relocationDestination_) {
      hostRect_ = *rect;
      positionSurfaces();
    }
    if (auto target = pendingTarget_ ? pendingTarget_ : relocationTarget_) currentTarget_ = *target;
    relocating_ = false;
    relocationDestination_.reset();
    relocationTarget_.reset();
    pendingRect_.reset();
    pendingTarget_.reset();
  }
  clearOcclusionMasks();
  hideTransitNow();
  retractTunnelsNow();
}

void CompanionSurfaceController::updateVisibility() {
  using companion_surface_controller_detail::kRoutePeak;
  using companion_surface_controller_detail::kWispRestDuration;
  if (!relocating_) {
    hideTransitNow();
    retractTunnelsNow();
  }
  const double now = clock_.now();
  const CompanionSurface shown = companionVisible() ? surface_ : CompanionSurface::hidden;
  switch (shown) {
    case CompanionSurface::wisp:
      orderEdgesAndCorners(false);
      hideEdgesNow();
      for (auto& corner : cornerViews_) resetCorner(*corner, false);
      wispPanel_->orderFront();
      wispView_->setPresented(true, false, now, kWispRestDuration);
      break;
    case CompanionSurface::trim:
      wispPanel_->orderOut();
      wispView_->setPresented(false, false, now, kWispRestDuration);
      for (int i = 0; i < 4; ++i) {
        edgeViews_[i]->setRevealed(true, false, now, 0.2, kRoutePeak);
        edgePanels_[i]->orderFront();
      }
      for (int i = 0; i < 4; ++i) {
        resetCorner(*cornerViews_[i], true);
        cornerPanels_[i]->orderFront();
      }
      break;
    case CompanionSurface::hidden:
      wispPanel_->orderOut();
      orderEdgesAndCorners(false);
      wispView_->setPresented(false, false, now, kWispRestDuration);
      hideEdgesNow();
      for (auto& corner : cornerViews_) resetCorner(*corner, false);
      break;
  }
}

void CompanionSurfaceController::animateTransition(CompanionSurface from, CompanionSurface to,
                                                   FormChangeSpeed speed) {
  using namespace companion_surface_controller_detail;
  cancelTransition();
  for (auto& edge : edgeViews_) {
    edge->activeRevealAnchor = EdgeView::initialRevealAnchor(edge->role());
    edge->layout();
  }
  transitioning_ = true;
  const std::int64_t g = transitionGeneration_;
  const double now = clock_.now();
  const Speed& s = speed == FormChangeSpeed::fast ? kFast : kSlow;
  const double H = 3 * s.stagger + s.edge;
  const double cornerDuration = 1.15 * s.edge;
  if (to == CompanionSurface::hidden) {
    cancelTransition();
    updateVisibility();
    return;
  }
  const double t0 = now + 0.03;
  auto revealEdges = [&](bool revealed, double begin, bool reverse) {
    for (int i = 0; i < 4; ++i) {
      EdgeRole role = travelOrder[reverse ? 3 - i : i];
      edgeView(role).setRevealed(revealed, true, begin + i * s.stagger, s.edge, kRoutePeak);
    }
  };
  auto presentCorners = [&](bool presented, double begin, bool reverse) {
    for (int i = 0; i < 4; ++i) {
      CornerRole role = cornerTravelOrder[reverse ? 3 - i : i];
      cornerView(role).setPresented(presented, true, begin + i * s.stagger, cornerDuration);
    }
  };
  double completion = -1;
  if (from == CompanionSurface::hidden && to == CompanionSurface::wisp) {
    orderEdgesAndCorners(false);
    wispPanel_->orderFront();
    wispView_->setPresented(true, true, t0, s.wisp);
    completion = s.wisp + 0.06;
  } else if (from == CompanionSurface::trim && to == CompanionSurface::wisp) {
    orderEdgesAndCorners(true);
    wispPanel_->orderFront();
    wispView_->setPresented(false, false, now, kWispRestDuration);
    revealEdges(false, t0, true);
    presentCorners(false, t0, true);
    wispView_->setPresented(true, true, t0 + std::max(H - s.overlap, 0.0), s.wisp);
    completion = s.wisp + (H - s.overlap) + 0.06;
  } else if (from == CompanionSurface::hidden && to == CompanionSurface::trim) {
    wispPanel_->orderOut();
    orderEdgesAndCorners(true);
    hideEdgesNow();
    for (auto& corner : cornerViews_) resetCorner(*corner, false);
    revealEdges(true, t0, false);
    presentCorners(true, t0, false);
    completion = H + 0.08;
  } else if (from == CompanionSurface::wisp && to == CompanionSurface::trim) {
    orderEdgesAndCorners(true);
    wispPanel_->orderFront();
    hideEdgesNow();
    for (auto& corner : cornerViews_) resetCorner(*corner, false);
    wispView_->setPresented(false, true, t0, s.wisp);
    revealEdges(true, t0 + s.delay, false);
    presentCorners(true, t0 + s.delay, false);
    completion = s.delay + H + 0.08;
  } else {
    transitioning_ = false;
    updateVisibility();
    return;
  }
  later(completion, g, [this] {
    transitioning_ = false;
    updateVisibility();
  });
}

}  // namespace veilpane
