#include "core/companion_types.h"

namespace veilpane {

std::string_view rawValue(CompanionSurface surface) {
    switch (surface) {
        case CompanionSurface::hidden: return "hidden";
        case CompanionSurface::wisp: return "wisp";
        case CompanionSurface::trim: return "trim";
    }
    return "hidden";
}

std::string_view rawValue(FormChangeSpeed speed) {
    return speed == FormChangeSpeed::fast ? "fast" : "slow";
}

std::optional<CompanionSurface> companionSurfaceFromRaw(std::string_view raw) {
    if (raw == "hidden") return CompanionSurface::hidden;
    if (raw == "wisp") return CompanionSurface::wisp;
    if (raw == "trim") return CompanionSurface::trim;
    return std::nullopt;
}

std::optional<FormChangeSpeed> formChangeSpeedFromRaw(std::string_view raw) {
    if (raw == "slow") return FormChangeSpeed::slow;
    if (raw == "fast") return FormChangeSpeed::fast;
    return std::nullopt;
}

std::optional<EdgeRole> edgeRoleFromRaw(std::int64_t raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<EdgeRole>(raw);
}

std::optional<CornerRole> cornerRoleFromRaw(std::int64_t raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<CornerRole>(raw);
}

}  // namespace veilpane
