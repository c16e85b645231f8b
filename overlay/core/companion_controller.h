#pragma once
// What the commands need of the companion surface controller. The shell's
// composition root creates the one controller and hands it to the command
// dispatcher; everything here runs on the main thread.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/companion_types.h"
#include "core/geometry.h"
#include "core/overlay_target.h"

namespace veilpane {

class ICompanionController {
public:
    virtual ~ICompanionController() = default;

    // The overlay is shown (setVisible, standalone start).
    virtual bool hostVisible() const = 0;
    virtual void setHostVisible(bool visible) = 0;
    // The desktop application hides the companion (pushHidden).
    virtual bool contentHidden() const = 0;
    virtual void setContentHidden(bool hidden) = 0;
    // Written by setExpressionActive false: the surface goes back to hidden
    // and the sequence order restarts at -1.
    virtual void setLastSeq(std::int64_t seq) = 0;
    virtual void setSurface(CompanionSurface surface) = 0;

    // A companion frame, or nullptr when the command carried none (or not an object).
    virtual void apply(const nlohmann::json* frame) = 0;
    // Stops every running transition and settles a relocation in progress.
    virtual void cancelTransition() = 0;
    // Shows exactly the surfaces of the current state, without animation.
    virtual void updateVisibility() = 0;
    // The game rectangle of the current target changed.
    virtual void setGameRect(const Rect& rect) = 0;
    // A target with its rectangle.
    virtual void setTarget(const Rect& rect, const OverlayTargetDescriptor& target) = 0;
};

// Keeps the state that the commands read back and draws nothing: the
// stand-in until the companion surfaces exist.
class NoopCompanionController : public ICompanionController {
public:
    explicit NoopCompanionController(const Rect& rect) : hostRect_(rect) {}

    bool hostVisible() const override { return hostVisible_; }
    void setHostVisible(bool visible) override { hostVisible_ = visible; }
    bool contentHidden() const override { return contentHidden_; }
    void setContentHidden(bool hidden) override { contentHidden_ = hidden; }
    void setLastSeq(std::int64_t seq) override { lastSeq_ = seq; }
    void setSurface(CompanionSurface surface) override { surface_ = surface; }
    void apply(const nlohmann::json*) override {}
    void cancelTransition() override {}
    void updateVisibility() override {}
    void setGameRect(const Rect& rect) override { hostRect_ = rect; }
    void setTarget(const Rect& rect, const OverlayTargetDescriptor&) override { hostRect_ = rect; }

    const Rect& hostRect() const { return hostRect_; }
    std::int64_t lastSeq() const { return lastSeq_; }
    CompanionSurface surface() const { return surface_; }

private:
    Rect hostRect_;
    bool hostVisible_ = false;
    bool contentHidden_ = false;
    std::int64_t lastSeq_ = -1;
    CompanionSurface surface_ = CompanionSurface::hidden;
};

}  // namespace veilpane
