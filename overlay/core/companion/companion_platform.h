#pragma once
// What the companion needs of the display side, kept narrow so the
// controller runs without one in tests: the media clock, delayed work on the
// main loop, and click-through panels that each show one view's layer tree.
// Main thread only.

#include <functional>
#include <memory>

#include "core/anim/layer.h"
#include "core/geometry.h"

namespace veilpane {

class IMediaClock {
 public:
  virtual ~IMediaClock() = default;
  // Seconds on a monotonic clock; animation begin times use the same base.
  virtual double now() const = 0;
};

class IScheduler {
 public:
  virtual ~IScheduler() = default;
  // Runs task on the main loop after `seconds`. Nothing cancels it: callers
  // guard their tasks themselves.
  virtual void after(double seconds, std::function<void()> task) = 0;
};

// A borderless, click-through panel above every window that never takes
// focus and shows one view, which fills it.
class ICompanionPanel {
 public:
  virtual ~ICompanionPanel() = default;
  // Global coordinates (bottom-left origin, points).
  virtual void setFrame(const Rect& frame) = 0;
  virtual Rect frame() const = 0;
  // Shows the panel above everything without activating the program.
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
};

class ICompanionPanelFactory {
 public:
  virtual ~ICompanionPanelFactory() = default;
  // A hidden panel at `frame` whose content is the view with that root layer.
  virtual std::unique_ptr<ICompanionPanel> createPanel(std::shared_ptr<anim::Layer> content, const Rect& frame) = 0;
};

}  // namespace veilpane
