#include "core/overlay_target.h"

#include "core/json_fields.h"

namespace veilpane {

std::optional<OverlayTargetDescriptor> OverlayTargetDescriptor::parse(const nlohmann::json* object) {
    if (!object || !object->is_object()) return std::nullopt;
    auto id = readString(*object, "id");
    auto kind = readString(*object, "kind");
    if (!id || !kind || (*kind != "window" && *kind != "monitor")) return std::nullopt;
    OverlayTargetDescriptor d;
    d.id = *id;
    d.kind = *kind;
    d.displayID = readString(*object, "displayId");
    d.windowID = readString(*object, "windowId");
    if (auto change = readString(*object, "change")) d.change = *change;
    return d;
}

}  // namespace veilpane
