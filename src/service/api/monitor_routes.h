// Monitor target routes: the watched games, the preferred one and a forced detection pass.
// One function per route; the route table registers them in its order.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "service/http/hook_records.h"

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// PUT /api/monitor/targets
void handleMonitorTargetsPut(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// PUT /api/monitor/selection
void handleMonitorSelectionPut(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/monitor/targets
void handleMonitorTargetsGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/monitor/rescan
void handleMonitorRescan(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api

namespace corvanta::service::api::monitor_routes_detail {

// A target of PUT /api/monitor/targets; no value when its "name" or "exe" is
// missing or empty (or the element is not an object).
std::optional<MonitoredGame> targetFromJson(const nlohmann::json& element);
// A target as GET /api/monitor/targets answers it.
nlohmann::json targetToJson(const MonitoredGame& target);

}  // namespace corvanta::service::api::monitor_routes_detail
