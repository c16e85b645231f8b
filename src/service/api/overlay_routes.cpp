#include "service/api/overlay_routes.h"

#include <map>
#include <string>

#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "service/recording/process_queries.h"
#include "util/logger.h"
#include "util/string_util.h"

namespace corvanta::service::api {

using api_detail::requireHook;

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// The labels of {"labels": {id: text, ...}}: null and empty arrays hold none;
// any other non-object holds elements without names and is refused.
bool readLabels(const std::string& body, std::map<std::string, std::wstring>& labels) {
  nlohmann::json parsed;
  std::string err;
  if (!http_server_detail::parseJsonStrict(body, parsed, err) || !parsed.is_object()) return false;
  const auto it = parsed.find("labels");
  if (it == parsed.end()) return false;
  if (it->is_null() || (it->is_array() && it->empty())) return true;
  if (!it->is_object()) return false;
  for (const auto& [id, text] : it->items()) {
    if (!text.is_string()) return false;
    labels[id] = util::StringUtil::utf8ToWstring(text.get<std::string>());
  }
  return true;
}

}  // namespace

void handleOverlayToggle(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.overlayToggleCallback, response, "Overlay toggle not available")) return;
  const bool visible = server.overlayToggleCallback();
  LOG_EVENT(util::LogLevel::INFO, "http.request",
            {{"method", "POST"}, {"path", "/api/overlay/toggle"}, {"status", "ok"}, {"visible", boolText(visible)}});
  http_server_detail::sendJsonResponse(response, nlohmann::json{{"success", true}, {"visible", visible}});
}

void handleOverlayStats(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.statsOverlayCallback, response, "Stats overlay not available")) return;
  nlohmann::json body;
  std::string err;
  const bool parsed = http_server_detail::parseJsonStrict(request.body, body, err);
  const nlohmann::json* enabled =
      parsed ? api_detail::memberOfType(body, {"enabled"}, &nlohmann::json::is_boolean) : nullptr;
  if (enabled == nullptr) {
    http_server_detail::setErrorResponse(response, 400, "Body must be {\"enabled\": bool}");
    return;
  }
  const bool applied = server.statsOverlayCallback(enabled->get<bool>());
  LOG_EVENT(util::LogLevel::INFO, "http.request",
            {{"method", "POST"}, {"path", "/api/overlay/stats"}, {"status", "ok"}, {"enabled", boolText(applied)}});
  http_server_detail::sendJsonResponse(response, nlohmann::json{{"success", true}, {"enabled", applied}});
}

void handleOverlayPreflightLabels(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.preflightLabelsSink, response, "Preflight labels sink not available")) return;
  std::map<std::string, std::wstring> labels;
  if (!readLabels(request.body, labels)) {
    http_server_detail::setErrorResponse(response, 400, "Body must be {\"labels\": {id: string}}");
    return;
  }
  const size_t count = labels.size();
  server.preflightLabelsSink(std::move(labels));
  LOG_EVENT(util::LogLevel::INFO, "http.request",
            {{"method", "POST"},
             {"path", "/api/overlay/preflight-labels"},
             {"status", "ok"},
             {"count", std::to_string(count)}});
  http_server_detail::sendJsonResponse(response, nlohmann::json{{"success", true}});
}

// Without its hooks the answer only leaves out their members.
void handleOverlayAltHeld(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  nlohmann::json answer{{"held", option_key_held()}};
  if (server.micStateProvider) {
    const MicStateSnapshot mic = server.micStateProvider();
    answer["mic"] = {{"level", static_cast<double>(mic.level)}, {"muted", mic.muted}, {"enabled", mic.enabled}};
  }
  if (server.overlayGameSnapshotProvider) {
    const HttpServer::OverlayGameSnapshot game = server.overlayGameSnapshotProvider();
    // A decimal string: ids above 2^53 would lose digits as a JSON number.
    answer["game"] = {{"focused", game.focused},
                      {"windowId", game.windowId == 0 ? std::string() : std::to_string(game.windowId)},
                      {"rect", {{"x", game.x}, {"y", game.y}, {"width", game.width}, {"height", game.height}}}};
    answer["overlaysEnabled"] = game.overlaysEnabled;
  }
  http_server_detail::sendJsonResponse(response, answer);
}

}  // namespace corvanta::service::api
