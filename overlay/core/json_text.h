#pragma once
// JSON text written the way the desktop application's other peers write it:
// compact, a slash inside a string escaped ("\/"), integral floating-point
// values without a fraction (3.0 is written 3), top-level scalars allowed.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veilpane {

// Nesting deeper than this is refused on input: every later walk over a
// value may then recurse without fear for the stack.
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON text strictly; nothing when it does not parse or nests
// deeper than kMaxJsonDepth.
std::optional<nlohmann::json> parseJsonText(std::string_view text);

// The compact JSON text of one value, or nothing when the value has no JSON
// form (a number that is not finite, a string that is not UTF-8).
std::optional<std::string> jsonString(const nlohmann::json& value);

}  // namespace veilpane
