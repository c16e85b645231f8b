#pragma once
// What veilpane takes from its command line and environment at start.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/geometry.h"

namespace veilpane {

struct LaunchOptions {
    // x y width height after the program name, bottom-left coordinates, used
    // only when all four parse completely as finite numbers.
    std::optional<Rect> rect;
    // OVERLAY_STANDALONE exactly "1".
    bool standalone = false;
    // OVERLAY_URL when it is a URL; otherwise the placeholder page is shown.
    std::optional<std::string> overlayURL;
    // The URL already carries quillfern=1.
    bool expressionActive = false;
};

// `getenv` returns nullptr for an unset variable.
LaunchOptions parseLaunchOptions(const std::vector<std::string>& args,
                                 const std::function<const char*(const char*)>& getenv);

}  // namespace veilpane
