#pragma once
// The native companion around the game window: the wisp (a creature in the
// game rectangle's lower-right corner), the trim (strips along the four edges
// with forms at the corners) or nothing. Applies the desktop application's
// companion frames, animates the change from one surface to another, shows
// and hides everything with the overlay, and follows the game rectangle,
// playing large moves of the trim as a relocation (companion_relocation.cpp).
//
// Runs on the main thread only; delayed steps go through the scheduler and
// are voided by transitionGeneration instead of being cancelled. A step that
// outlives the controller does nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/companion/companion_platform.h"
#include "core/companion/corner_view.h"
#include "core/companion/edge_view.h"
#include "core/companion/transit_view.h"
#include "core/companion/tunnel_view.h"
#include "core/companion/wisp_view.h"
#include "core/companion_controller.h"

namespace veilpane {

class CompanionSurfaceController : public ICompanionController {
 public:
  static constexpr double edgeDepth = 18.0;
  static constexpr double cornerSize = 52.0;
  static constexpr double transitSize = 44.0;
  static constexpr double wispSize = 112.0;
  static constexpr std::array<EdgeRole, 4> travelOrder{EdgeRole::bottom, EdgeRole::left, EdgeRole::top,
                                                       EdgeRole::right};
  static constexpr std::array<CornerRole, 4> cornerTravelOrder{CornerRole::bottomRight, CornerRole::bottomLeft,
                                                               CornerRole::topLeft, CornerRole::topRight};

  CompanionSurfaceController(const Rect& rect, ICompanionPanelFactory& panels, const IMediaClock& clock,
                             IScheduler& scheduler);
  ~CompanionSurfaceController() override;
  CompanionSurfaceController(const CompanionSurfaceController&) = delete;
  CompanionSurfaceController& operator=(const CompanionSurfaceController&) = delete;

  // What the commands use.
  bool hostVisible() const override { return hostVisible_; }
  void setHostVisible(bool visible) override { hostVisible_ = visible; }
  bool contentHidden() const override { return contentHidden_; }
  void setContentHidden(bool hidden) override { contentHidden_ = hidden; }
  void setLastSeq(std::int64_t seq) override { lastSeq_ = seq; }
  void setSurface(CompanionSurface surface) override { surface_ = surface; }
  void apply(const nlohmann::json* frame) override;
  void cancelTransition() override;
  void updateVisibility() override;
  void setGameRect(const Rect& rect) override;
  void setTarget(const Rect& rect, const OverlayTargetDescriptor& target) override;

  void positionSurfaces();
  void animateTransition(CompanionSurface from, CompanionSurface to, FormChangeSpeed speed);

  // Relocation.
  void beginRelocation(const Rect& destination, const std::optional<OverlayTargetDescriptor>& target);
  double beginTransit(Point from, Point to, const Rect& sourceRect, const Rect& destinationRect,
                      std::int64_t generation);
  void revealRelocatedBorder(Point from, std::int64_t generation);
  void clearOcclusionMasks();
  static void applyOcclusionMask(CompanionView& view, const std::optional<Rect>& localRect);

  // Geometry of the relocation.
  static bool rectApproximatelyEqual(const Rect& a, const Rect& b);
  static std::pair<Point, Point> nestedEndpoints(const Rect& outer, const Rect& inner);
  static Point pointOnBoundary(const Rect& rect, Point toward);
  static Point boundaryNormal(const Rect& rect, Point at);
  static double perimeterCoordinate(Point point, const Rect& rect);
  static std::optional<double> number(const nlohmann::json* value);
  // Departure and arrival points of a move from source to destination.
  static std::pair<Point, Point> relocationEndpoints(const Rect& source, const Rect& destination);
  // The axis-aligned route between the two points.
  static std::vector<Point> relocationRoute(Point from, Point to, const Rect& sourceRect, const Rect& destinationRect);
  // True when moving from one rectangle to the other is applied in place.
  static bool isSmallMove(const Rect& from, const Rect& to);

  // State, for the shell and the tests.
  const Rect& hostRect() const { return hostRect_; }
  CompanionSurface surface() const { return surface_; }
  bool observing() const { return observing_; }
  std::int64_t lastSeq() const { return lastSeq_; }
  std::int64_t transitionGeneration() const { return transitionGeneration_; }
  bool transitioning() const { return transitioning_; }
  bool relocating() const { return relocating_; }
  const std::optional<Rect>& relocationDestination() const { return relocationDestination_; }
  const std::optional<OverlayTargetDescriptor>& currentTarget() const { return currentTarget_; }
  const std::optional<OverlayTargetDescriptor>& relocationTarget() const { return relocationTarget_; }
  const std::optional<Rect>& pendingRect() const { return pendingRect_; }
  const std::optional<OverlayTargetDescriptor>& pendingTarget() const { return pendingTarget_; }
  double animationEpoch() const { return animationEpoch_; }

  WispView& wispView() { return *wispView_; }
  ICompanionPanel& wispPanel() { return *wispPanel_; }
  EdgeView& edgeView(EdgeRole role) { return *edgeViews_[rawValue(role)]; }
  ICompanionPanel& edgePanel(EdgeRole role) { return *edgePanels_[rawValue(role)]; }
  CornerView& cornerView(CornerRole role) { return *cornerViews_[rawValue(role)]; }
  ICompanionPanel& cornerPanel(CornerRole role) { return *cornerPanels_[rawValue(role)]; }
  TransitView& transitView() { return *transitView_; }
  ICompanionPanel& transitPanel() { return *transitPanel_; }
  TransitView& arrivalView() { return *arrivalView_; }
  ICompanionPanel& arrivalPanel() { return *arrivalPanel_; }
  TunnelView& tunnelView(int i) { return *tunnelViews_[i]; }
  ICompanionPanel& tunnelPanel(int i) { return *tunnelPanels_[i]; }

 private:
  bool companionVisible() const { return hostVisible_ && !contentHidden_; }
  void restyle(double hue, double arousal);
  // Runs step after `delay` seconds if the controller still exists and no
  // transition, relocation or cancellation began since `generation`.
  void later(double delay, std::int64_t generation, std::function<void()> step);

  void hideTransitNow();
  void retractTunnelsNow();
  void hideEdgesNow();
  void resetCorner(CornerView& corner, bool shown);
  void orderEdgesAndCorners(bool front);

  ICompanionPanelFactory& panels_;
  const IMediaClock& clock_;
  IScheduler& scheduler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::unique_ptr<WispView> wispView_;
  std::unique_ptr<ICompanionPanel> wispPanel_;
  std::array<std::unique_ptr<EdgeView>, 4> edgeViews_;
  std::array<std::unique_ptr<ICompanionPanel>, 4> edgePanels_;
  std::array<std::unique_ptr<CornerView>, 4> cornerViews_;
  std::array<std::unique_ptr<ICompanionPanel>, 4> cornerPanels_;
  std::unique_ptr<TransitView> transitView_;
  std::unique_ptr<ICompanionPanel> transitPanel_;
  std::unique_ptr<TransitView> arrivalView_;
  std::unique_ptr<ICompanionPanel> arrivalPanel_;
  std::array<std::unique_ptr<TunnelView>, 4> tunnelViews_;
  std::array<std::unique_ptr<ICompanionPanel>, 4> tunnelPanels_;

  Rect hostRect_;
  bool hostVisible_ = false;
  bool contentHidden_ = false;
  CompanionSurface surface_ = CompanionSurface::hidden;
  bool observing_ = false;
  std::int64_t lastSeq_ = -1;
  std::int64_t transitionGeneration_ = 0;
  bool transitioning_ = false;
  bool relocating_ = false;
  std::optional<Rect> relocationDestination_;
  std::optional<OverlayTargetDescriptor> currentTarget_;
  std::optional<OverlayTargetDescriptor> relocationTarget_;
  std::optional<Rect> pendingRect_;
  std::optional<OverlayTargetDescriptor> pendingTarget_;
  double animationEpoch_ = 0;
};

}  // namespace veilpane
