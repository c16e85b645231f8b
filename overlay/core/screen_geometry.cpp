#include "core/screen_geometry.h"

#include <algorithm>
#include <cmath>

#include "core/json_fields.h"

namespace veilpane {

std::optional<Rect> convertedGameRect(const nlohmann::json& rect, double primaryScreenHeight) {
    auto x = readNumber(rect, "x");
    auto y = readNumber(rect, "y");
    auto width = readNumber(rect, "width");
    auto height = readNumber(rect, "height");
    if (!x || !y || !width || !height) return std::nullopt;
    if (!(*width > 0) || !(*height > 0)) return std::nullopt;
    Rect r{*x, primaryScreenHeight - (*y + *height), *width, *height};
    // Numbers that overflow on the way (1e400 parses as infinity) make no rectangle.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height)) {
        return std::nullopt;
    }
    return r;
}

Rect boundedToArea(const Rect& rect, const Rect& area) {
    // One axis: [lo, lo + size] cut to [min, max].
    auto cut = [](double lo, double size, double min, double max, double& outLo, double& outSize) {
        double a = std::clamp(lo, min, max);
        double b = std::clamp(lo + size, min, max);
        const double keep = std::min(size, 1.0);
        if (b - a < keep) {
            if (a + keep <= max) b = a + keep;
            else a = b - keep;
        }
        outLo = a;
        outSize = b - a;
    };
    const double m = kVisibleMargin;
    Rect out;
    cut(rect.x, rect.width, area.minX() - m, area.maxX() + m, out.x, out.width);
    cut(rect.y, rect.height, area.minY() - m, area.maxY() + m, out.y, out.height);
    return out;
}

Rect defaultOverlayRect(const Rect& mainScreenFrame) {
    return Rect{mainScreenFrame.midX() - 280, mainScreenFrame.midY() - 210, 560, 420};
}

Rect bottomLeftToTopLeft(const Rect& rect, const Rect& primaryTopLeft) {
    return Rect{primaryTopLeft.x + rect.x, primaryTopLeft.y + primaryTopLeft.height - (rect.y + rect.height),
                rect.width, rect.height};
}

Rect topLeftToBottomLeft(const Rect& rect, const Rect& primaryTopLeft) {
    return Rect{rect.x - primaryTopLeft.x, primaryTopLeft.y + primaryTopLeft.height - (rect.y + rect.height),
                rect.width, rect.height};
}

}  // namespace veilpane
