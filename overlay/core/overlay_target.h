#pragma once
// The target record that the setTarget command carries: which window or
// monitor the game rectangle belongs to, and why it changed.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace veilpane {

struct OverlayTargetDescriptor {
    std::string id;
    std::string kind;                      // "window" or "monitor"
    std::optional<std::string> displayID;  // "displayId"
    std::optional<std::string> windowID;   // "windowId"
    std::string change = "focus";

    // Nothing when the object is missing, "id" is not a string or "kind" is
    // neither "window" nor "monitor". Empty strings are accepted.
    static std::optional<OverlayTargetDescriptor> parse(const nlohmann::json* object);

    bool operator==(const OverlayTargetDescriptor&) const = default;
};

}  // namespace veilpane
