#include "service/api/monitor_routes.h"

#include <string>
#include <vector>

#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "service/http/http_server_detail.h"
#include "util/logger.h"
#include "util/string_util.h"

namespace corvanta::service::api {

namespace monitor_routes_detail {

using api_detail::memberOfType;
using api_detail::stringMember;

namespace {

// Here presence alone picks the key; a present member of the wrong type
// means no markers.
const nlohmann::json* presentOf(const nlohmann::json& object, const char* key, const char* fallback) {
  auto it = object.find(key);
  if (it == object.end()) it = object.find(fallback);
  return it == object.end() ? nullptr : &*it;
}

std::vector<std::wstring> markersOf(const nlohmann::json& element) {
  std::vector<std::wstring> markers;
  const nlohmann::json* match = presentOf(element, "processMatch", "process_match");
  if (match == nullptr || !match->is_object()) return markers;
  const nlohmann::json* list = presentOf(*match, "cmdlineContainsAny", "cmdline_contains_any");
  if (list == nullptr || !list->is_array()) return markers;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    std::wstring marker = util::StringUtil::utf8ToWstring(item.get<std::string>());
    // ASCII only: every other code point passes unchanged.
    for (auto& c : marker) {
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    if (!marker.empty()) markers.push_back(std::move(marker));
  }
  return markers;
}

}  // namespace

std::optional<MonitoredGame> targetFromJson(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  MonitoredGame target;
  // Integers only (a fraction or exponent does not count); saturated, never wrapped.
  if (const nlohmann::json* id = memberOfType(element, {"igdbId", "igdb_id"}, &nlohmann::json::is_number_integer)) {
    target.igdbId = http_server_detail::saturatingInteger<int32_t>(*id).value_or(0);
  }
  target.slug = stringMember(element, {"slug"}).value_or("");
  target.name = util::StringUtil::utf8ToWstring(stringMember(element, {"name"}).value_or(""));
  target.exe = util::StringUtil::utf8ToWstring(stringMember(element, {"exe"}).value_or(""));
  target.store = stringMember(element, {"store"}).value_or("");
  target.storeGameId = stringMember(element, {"storeGameId", "store_game_id"}).value_or("");
  target.gameStoreId = stringMember(element, {"gameStoreId", "game_store_id"}).value_or("");
  if (const nlohmann::json* free = memberOfType(element, {"freePlay", "free_play"}, &nlohmann::json::is_boolean)) {
    target.freePlay = free->get<bool>();
  }
  target.cmdlineContainsAny = markersOf(element);
  target.enabled = true;
  if (target.name.empty() || target.exe.empty()) return std::nullopt;
  return target;
}

nlohmann::json targetToJson(const MonitoredGame& target) {
  nlohmann::json out = {{"enabled", target.enabled},
                        {"exe", util::StringUtil::wstringToUtf8(target.exe)},
                        {"gameStoreId", target.gameStoreId},
                        {"igdbId", target.igdbId},
                        {"name", util::StringUtil::wstringToUtf8(target.name)},
                        {"slug", target.slug},
                        {"store", target.store},
                        {"storeGameId", target.storeGameId}};
  if (!target.cmdlineContainsAny.empty()) {
    nlohmann::json markers = nlohmann::json::array();
    for (const auto& marker : target.cmdlineContainsAny) markers.push_back(util::StringUtil::wstringToUtf8(marker));
    out["processMatch"] = {{"cmdlineContainsAny", std::move(markers)}};
  }
  return out;
}

}  // namespace monitor_routes_detail

void handleMonitorTargetsPut(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!api_detail::requireHook(server.monitorTargetUpdateHandler, response, "Monitor target update not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json& body) {
    const nlohmann::json* list = api_detail::requireArrayMember(body, "targets", api_detail::kMaxTargets, response);
    if (list == nullptr) return;
    std::vector<MonitoredGame> targets;
    for (const auto& element : *list) {
      if (auto target = monitor_routes_detail::targetFromJson(element)) targets.push_back(std::move(*target));
    }
    std::string error;
    const bool ok = server.monitorTargetUpdateHandler(targets, error);
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "PUT"},
               {"path", "/api/monitor/targets"},
               {"status", ok ? "ok" : "error"},
               {"target_count", std::to_string(targets.size())},
               {"error", error}});
    api_detail::sendUpdateAnswer(response, nlohmann::json{{"ok", ok}, {"targetCount", targets.size()}}, ok, error);
  });
}

void handleMonitorSelectionPut(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!api_detail::requireHook(server.monitorSelectionUpdateHandler, response, "Monitor selection update not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json& body) {
    const std::string selection =
        api_detail::stringMember(body, {"selectedGameStoreId", "selected_game_store_id"}).value_or("");
    std::string error;
    const bool ok = server.monitorSelectionUpdateHandler(selection, error);
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "PUT"},
               {"path", "/api/monitor/selection"},
               {"status", ok ? "ok" : "error"},
               {"selected_game_store_id", selection.empty() ? "<none>" : selection},
               {"error", error}});
    api_detail::sendUpdateAnswer(response, nlohmann::json{{"ok", ok}, {"selectedGameStoreId", selection}}, ok, error);
  });
}

void handleMonitorTargetsGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!api_detail::requireHook(server.monitorTargetProvider, response, "Monitor target provider not available")) return;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& target : server.monitorTargetProvider()) list.push_back(monitor_routes_detail::targetToJson(target));
  http_server_detail::sendJsonResponse(response, list);
}

void handleMonitorRescan(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!api_detail::requireHook(server.monitorRescanCallback, response, "Monitor rescan not available")) return;
  server.monitorRescanCallback();
  http_server_detail::sendJsonResponse(response, {{"ok", true}});
}

}  // namespace corvanta::service::api
