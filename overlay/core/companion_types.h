#pragma once
// The companion's shared enumerations. Raw values convert exactly (case
// matters); anything else gives no value.

#include <cstdint>
#include <optional>
#include <string_view>

namespace veilpane {

enum class CompanionSurface { hidden, wisp, trim };
enum class FormChangeSpeed { slow, fast };
enum class EdgeRole : int { top = 0, bottom = 1, left = 2, right = 3 };
enum class CornerRole : int { bottomLeft = 0, bottomRight = 1, topLeft = 2, topRight = 3 };

inline constexpr EdgeRole kAllEdgeRoles[] = {EdgeRole::top, EdgeRole::bottom, EdgeRole::left, EdgeRole::right};
inline constexpr CornerRole kAllCornerRoles[] = {CornerRole::bottomLeft, CornerRole::bottomRight, CornerRole::topLeft,
                                                 CornerRole::topRight};

std::string_view rawValue(CompanionSurface surface);
std::string_view rawValue(FormChangeSpeed speed);
inline int rawValue(EdgeRole role) { return static_cast<int>(role); }
inline int rawValue(CornerRole role) { return static_cast<int>(role); }

std::optional<CompanionSurface> companionSurfaceFromRaw(std::string_view raw);
std::optional<FormChangeSpeed> formChangeSpeedFromRaw(std::string_view raw);
std::optional<EdgeRole> edgeRoleFromRaw(std::int64_t raw);
std::optional<CornerRole> cornerRoleFromRaw(std::int64_t raw);

}  // namespace veilpane
