#pragma once
// Applies the commands read from stdin to the overlay panel, the page and
// the companion controller, and keeps the page state the commands share
// with the shell (the overlay URL, the web-expression flag and the last
// expression). Main thread only.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/companion_controller.h"
#include "core/overlay_host.h"
#include "core/page_requests.h"

namespace veilpane {

class CommandDispatcher {
public:
    CommandDispatcher(IOverlayHost& host, ICompanionController& companion, PageRequests& requests,
                      std::optional<std::string> overlayURL, bool expressionActive);

    // One command object; unknown or malformed commands do nothing.
    void handleCommand(const nlohmann::json& command);

    // Reloads the overlay URL with quillfern=1 (a page that cannot show the
    // native companion falls back to drawing it itself).
    void enableWebExpressionFallback();

    // A new page replaced the old one (a load, a reload, a crashed page
    // brought back): its requests are void, and the companion is told
    // {"pageLoad":<number>} before any request of the new page.
    void pageCommitted();

    // After every successful page load: re-sends the last expression state.
    void pageLoaded();

    // Delivers a payload (JSON text) to the page's subscribers of a channel.
    void dispatch(std::string_view channel, std::string_view payloadJson);

    const std::optional<std::string>& overlayURL() const { return overlayURL_; }
    bool expressionActive() const { return expressionActive_; }
    const std::optional<std::string>& lastWebExpression() const { return lastWebExpression_; }

private:
    void setVisible(const nlohmann::json& c);
    void setGameRect(const nlohmann::json& c);
    void setTarget(const nlohmann::json& c);
    void setEditMode(const nlohmann::json& c);
    void pushSnapshot(const nlohmann::json& c);
    void pushMic(const nlohmann::json& c);
    void pushHidden(const nlohmann::json& c);
    void setExpressionActive(const nlohmann::json& c);
    void pushExpression(const nlohmann::json& c);
    void pushNativeCompanion(const nlohmann::json& c);
    void resolve(const nlohmann::json& c);

    IOverlayHost& host_;
    ICompanionController& companion_;
    PageRequests& requests_;
    std::optional<std::string> overlayURL_;
    bool expressionActive_;
    std::optional<std::string> lastWebExpression_;
};

// The standalone mode's edit switch: holding the Option (Alt) key lets the
// panel take clicks and tells the page. Fed by the shell's 0.1 s poll.
class OptionKeyPoll {
public:
    OptionKeyPoll(IOverlayHost& host, CommandDispatcher& commands) : host_(host), commands_(commands) {}
    void poll(bool optionHeld);

private:
    IOverlayHost& host_;
    CommandDispatcher& commands_;
    bool lastOptionHeld_ = false;
};

}  // namespace veilpane
