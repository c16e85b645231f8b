#include "service/api/debug_routes.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "util/logger.h"

namespace corvanta::service::api {

using api_detail::requireHook;

namespace {

constexpr int kOverlayTypeCount = 4;

// The next automatic overlay type, 0, 1, 2, 3, 0... counted from process
// start and shared by every request. Requests run on several workers at once,
// so the count is atomic; 2^32 is a multiple of 4, so wrapping keeps the cycle.
int nextAutomaticOverlayType() {
  static std::atomic<uint32_t> automaticCount{0};
  return static_cast<int>(automaticCount.fetch_add(1, std::memory_order_relaxed) % kOverlayTypeCount);
}

}  // namespace

void handleDebugToast(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.debugToastCallback, response, "Debug toast callback not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json&) {
    const DebugToastResult toast = server.debugToastCallback();
    LOG_EVENT(
        util::LogLevel::INFO, "http.request",
        {{"method", "POST"}, {"path", "/api/debug/toast"}, {"status", toast.ok ? "ok" : "fail"}, {"id", toast.id}});
    http_server_detail::sendJsonResponse(response, nlohmann::json{{"success", toast.ok},
                                                                  {"id", toast.id},
                                                                  {"category", toast.category},
                                                                  {"title", toast.title},
                                                                  {"message", toast.message},
                                                                  {"toastImage", toast.toastImage}});
  });
}

void handleDebugOverlayCycle(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.debugOverlayCycleCallback, response, "Debug overlay cycle callback not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json& body) {
    int type = http_server_detail::jsonGet<int>(body, "type", -1);
    if (type < 0 || type >= kOverlayTypeCount) type = nextAutomaticOverlayType();
    const std::string typeName = server.debugOverlayCycleCallback(type);
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "POST"}, {"path", "/api/debug/overlay/cycle"}, {"status", "ok"}, {"type", typeName}});
    http_server_detail::sendJsonResponse(response,
                                         nlohmann::json{{"success", true}, {"type", type}, {"typeName", typeName}});
  });
}

}  // namespace corvanta::service::api
