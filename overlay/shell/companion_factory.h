#pragma once

#include <memory>

#include "core/companion_controller.h"

namespace veilpane {

// The one companion surface controller of the process, built around the
// overlay's start rectangle; nothing is shown until the commands ask.
std::unique_ptr<ICompanionController> makeCompanionController(const Rect& rect);

}  // namespace veilpane
