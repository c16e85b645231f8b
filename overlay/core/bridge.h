#pragma once
// The page bridge: the script injected into the overlay page, the two
// expressions the host evaluates in it, and the relay of page messages to
// stdout lines. Main thread only; the native side keeps no state but the
// token of this run.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/page_requests.h"

namespace veilpane {

// Page channels (the subscription members of window.corvanta that receive them).
inline constexpr std::string_view kChannelCoreLiveStatus = "coreLiveStatus";    // onCoreLiveStatus
inline constexpr std::string_view kChannelOverlayEditMode = "overlayEditMode";  // onOverlayEditMode
inline constexpr std::string_view kChannelOverlayHidden = "overlayHidden";      // onOverlayHidden
inline constexpr std::string_view kChannelOverlayMic = "overlayMic";            // onOverlayMic
inline constexpr std::string_view kChannelExpressionState = "expressionState";  // onExpressionState

// Name of the script message handler the page posts to.
inline constexpr std::string_view kScriptMessageHandlerName = "overlayHost";

// The bridge script with this run's token built in.
std::string bridgeScript(const std::string& token);

// window.__overlayHostDispatch && window.__overlayHostDispatch('<channel>', <payload>)
std::string dispatchExpression(std::string_view channel, std::string_view payloadJson);
// window.__overlayHostResolve && window.__overlayHostResolve(<id>, <value>)
std::string resolveExpression(std::string_view idJson, std::string_view valueJson);

// 32 hex digits from the system's random source.
std::string newBridgeToken();

class BridgeHandler {
public:
    explicit BridgeHandler(std::string token) : token_(std::move(token)) {}
    const std::string& token() const { return token_; }

    // The bridge message line (without line feed) for one message the page
    // posted, or nothing when it is dropped: not an object, no string
    // "method", not carrying this run's token, or no JSON form. A request
    // (a numeric "requestId") goes out under the id `requests` issues.
    std::optional<std::string> messageLine(const nlohmann::json& body, PageRequests& requests) const;

private:
    std::string token_;
};

}  // namespace veilpane
