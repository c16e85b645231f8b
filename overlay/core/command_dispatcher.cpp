#include "core/command_dispatcher.h"

#include <cmath>

#include "core/bridge.h"
#include "core/json_fields.h"
#include "core/json_text.h"
#include "core/overlay_url.h"
#include "core/screen_geometry.h"

namespace veilpane {
namespace command_dispatcher_detail {

// The JSON text of a member that may be missing; null for a missing one or
// one without a JSON form.
std::string textOrNull(const nlohmann::json& c, const char* key) {
    const nlohmann::json* v = readAny(c, key);
    if (!v) return "null";
    return jsonString(*v).value_or("null");
}

// A handoff id is an exact integer or, failing that, a number truncated
// toward zero; a number beyond the 64-bit range has no id to acknowledge.
std::optional<std::int64_t> handoffId(const nlohmann::json& c) {
    if (auto exact = readInteger(c, "handoffId")) return exact;
    auto n = readNumber(c, "handoffId");
    if (!n || !std::isfinite(*n)) return std::nullopt;
    double t = std::trunc(*n);
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace command_dispatcher_detail

using namespace command_dispatcher_detail;

CommandDispatcher::CommandDispatcher(IOverlayHost& host, ICompanionController& companion, PageRequests& requests,
                                     std::optional<std::string> overlayURL, bool expressionActive)
    : host_(host),
      companion_(companion),
      requests_(requests),
      overlayURL_(std::move(overlayURL)),
      expressionActive_(expressionActive) {}

void CommandDispatcher::handleCommand(const nlohmann::json& command) {
    auto cmd = readString(command, "cmd");
    if (!cmd) return;
    if (*cmd == "setVisible") setVisible(command);
    else if (*cmd == "setGameRect") setGameRect(command);
    else if (*cmd == "setTarget") setTarget(command);
    else if (*cmd == "setEditMode") setEditMode(command);
    else if (*cmd == "pushSnapshot") pushSnapshot(command);
    else if (*cmd == "pushMic") pushMic(command);
    else if (*cmd == "pushHidden") pushHidden(command);
    else if (*cmd == "setExpressionActive") setExpressionActive(command);
    else if (*cmd == "pushExpression") pushExpression(command);
    else if (*cmd == "pushNativeCompanion") pushNativeCompanion(command);
    else if (*cmd == "resolve") resolve(command);
}

void CommandDispatcher::dispatch(std::string_view channel, std::string_view payloadJson) {
    host_.evaluateScript(dispatchExpression(channel, payloadJson));
}

void CommandDispatcher::setVisible(const nlohmann::json& c) {
    bool visible = readBool(c, "visible").value_or(false);
    if (visible) host_.orderPanelFront();
    else host_.orderPanelOut();
    if (visible != companion_.hostVisible()) {
        companion_.setHostVisible(visible);
        companion_.cancelTransition();
        companion_.updateVisibility();
    }
}

void CommandDispatcher::setGameRect(const nlohmann::json& c) {
    Rect rect;
    if (const nlohmann::json* r = readObject(c, "rect")) {
        auto converted = convertedGameRect(*r, host_.primaryScreenHeight());
        if (!converted) return;
        rect = *converted;
    } else {
        rect = host_.primaryWorkRect();
    }
    rect = boundedToArea(rect, host_.visibleArea());
    host_.setPanelFrame(rect);
    companion_.setGameRect(rect);
}

void CommandDispatcher::setTarget(const nlohmann::json& c) {
    auto target = OverlayTargetDescriptor::parse(readObject(c, "target"));
    if (!target) return;
    std::optional<Rect> rect;
    if (const nlohmann::json* r = readObject(c, "rect")) rect = convertedGameRect(*r, host_.primaryScreenHeight());
    if (!rect) rect = host_.primaryWorkRect();
    rect = boundedToArea(*rect, host_.visibleArea());
    host_.setPanelFrame(*rect);
    companion_.setTarget(*rect, *target);
}

void CommandDispatcher::setEditMode(const nlohmann::json& c) {
    bool editing = readBool(c, "editing").value_or(false);
    host_.setPanelIgnoresMouseEvents(!editing);
    dispatch(kChannelOverlayEditMode, boolText(editing));
}

void CommandDispatcher::pushSnapshot(const nlohmann::json& c) {
    const nlohmann::json* snapshot = readAny(c, "snapshot");
    if (!snapshot) return;
    if (auto text = jsonString(*snapshot)) dispatch(kChannelCoreLiveStatus, *text);
}

void CommandDispatcher::pushMic(const nlohmann::json& c) {
    dispatch(kChannelOverlayMic, textOrNull(c, "mic"));
}

void CommandDispatcher::pushHidden(const nlohmann::json& c) {
    bool hidden = readBool(c, "hidden").value_or(false);
    if (hidden != companion_.contentHidden()) {
        companion_.setContentHidden(hidden);
        companion_.cancelTransition();
        companion_.updateVisibility();
    }
    dispatch(kChannelOverlayHidden, boolText(hidden));
}

void CommandDispatcher::setExpressionActive(const nlohmann::json& c) {
    if (readBool(c, "active") == std::optional<bool>(true)) {
        if (!expressionActive_) enableWebExpressionFallback();
        expressionActive_ = true;
        return;
    }
    expressionActive_ = false;
    companion_.setLastSeq(-1);
    companion_.setSurface(CompanionSurface::hidden);
    companion_.cancelTransition();
    companion_.updateVisibility();
}

void CommandDispatcher::pushExpression(const nlohmann::json& c) {
    const nlohmann::json* expression = readAny(c, "expression");
    if (!expression) return;
    auto text = jsonString(*expression);
    if (!text) return;
    lastWebExpression_ = *text;
    dispatch(kChannelExpressionState, *text);
}

void CommandDispatcher::pushNativeCompanion(const nlohmann::json& c) {
    const nlohmann::json* frame = readObject(c, "frame");
    companion_.apply(frame);
    auto id = handoffId(c);
    if (!id) return;
    std::optional<std::string> surface;
    if (frame) surface = readString(*frame, "surface");
    nlohmann::json ack = {{"nativeCompanionApplied", *id}, {"surface", surface.value_or("hidden")}};
    if (auto line = jsonString(ack)) host_.writeLine(*line);
}

void CommandDispatcher::resolve(const nlohmann::json& c) {
    const nlohmann::json* id = readAny(c, "requestId");
    auto pageId = id ? requests_.take(*id) : std::nullopt;
    // Late (the page that asked is gone), answered already, or never asked.
    if (!pageId) return;
    host_.evaluateScript(resolveExpression(*pageId, textOrNull(c, "value")));
}

void CommandDispatcher::enableWebExpressionFallback() {
    if (!overlayURL_) return;
    auto rewritten = withWebExpressionItem(*overlayURL_);
    if (!rewritten) return;
    overlayURL_ = *rewritten;
    host_.loadOverlay(*overlayURL_);
}

void CommandDispatcher::pageCommitted() {
    const nlohmann::json notice = {{"pageLoad", requests_.pageCommitted()}};
    if (auto line = jsonString(notice)) host_.writeLine(*line);
}

void CommandDispatcher::pageLoaded() {
    if (lastWebExpression_) dispatch(kChannelExpressionState, *lastWebExpression_);
}

void OptionKeyPoll::poll(bool optionHeld) {
    if (optionHeld == lastOptionHeld_) return;
    lastOptionHeld_ = optionHeld;
    host_.setPanelIgnoresMouseEvents(!optionHeld);
    commands_.dispatch(kChannelOverlayEditMode, optionHeld ? "true" : "false");
}

}  // namespace veilpane
