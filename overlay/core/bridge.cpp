#include "core/bridge.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "core/json_fields.h"
#include "core/json_text.h"

namespace veilpane {

extern const char* const kBridgeScriptSource;  // bridge_script.js, embedded at build time

std::string bridgeScript(const std::string& token) {
    static constexpr std::string_view kPlaceholder = "__VEILPANE_BRIDGE_TOKEN__";
    std::string script = kBridgeScriptSource;
    auto at = script.find(kPlaceholder);
    if (at != std::string::npos) script.replace(at, kPlaceholder.size(), jsonString(token).value_or("\"\""));
    return script;
}

std::string dispatchExpression(std::string_view channel, std::string_view payloadJson) {
    std::string s = "window.__overlayHostDispatch && window.__overlayHostDispatch('";
    s += channel;
    s += "', ";
    s += payloadJson;
    s += ")";
    return s;
}

std::string resolveExpression(std::string_view idJson, std::string_view valueJson) {
    std::string s = "window.__overlayHostResolve && window.__overlayHostResolve(";
    s += idJson;
    s += ", ";
    s += valueJson;
    s += ")";
    return s;
}

std::string newBridgeToken() {
    std::random_device rd;  // reads the kernel's random source
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
        token += buf;
    }
    return token;
}

std::optional<std::string> BridgeHandler::messageLine(const nlohmann::json& body, PageRequests& requests) const {
    if (!body.is_object()) return std::nullopt;
    auto method = readString(body, "method");
    if (!method) return std::nullopt;
    auto token = readString(body, "token");
    if (!token || *token != token_) return std::nullopt;

    nlohmann::json message = nlohmann::json::object();
    message["action"] = *method;
    const nlohmann::json* args = readAny(body, "args");
    message["args"] = args ? *args : nlohmann::json::array();
    const nlohmann::json* id = readAny(body, "requestId");
    std::optional<std::string> pageId;
    if (id && numberValue(*id)) pageId = jsonString(*id);
    auto line = jsonString(message);
    // Issued only for a message that goes out: no request waits for an answer that cannot come.
    if (!line || !pageId) return line;
    message["requestId"] = requests.issue(*pageId);
    return jsonString(message);
}

}  // namespace veilpane
