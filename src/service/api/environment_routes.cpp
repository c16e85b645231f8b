#include "service/api/environment_routes.h"

#include <string>
#include <vector>

#include "service/api/route_support.h"
#include "service/encoder/adapter_info.h"
#include "service/http/http_server.h"
#include "service/recording/recorder_error.h"
#include "service/recording/recording_metadata_enricher.h"
#include "util/logger.h"

namespace corvanta::service::api {

using api_detail::requireHook;

namespace {

nlohmann::json directivesToJson(const std::vector<UiErrorDirective>& directives) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& directive : directives) list.push_back(to_json(directive));
  return list;
}

}  // namespace

void handleEnvironmentCheck(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (server.sessionSecret.empty()) {
    LOG_EVENT_THROTTLED(util::LogLevel::WARN, "http.environment_check",
                        "http.environment_check.session_secret_not_configured", 60000,
                        {{"status", "unavailable"}, {"reason", "session_secret_not_configured"}});
    http_server_detail::setErrorResponse(response, 503, "env check unavailable");
    return;
  }
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.environmentCheckProvider, response, "env check not available")) return;
  const EnvReport report = server.environmentCheckProvider();
  const bool ok = report.blockers.empty();
  nlohmann::json answer{
      {"ok", ok}, {"blockers", directivesToJson(report.blockers)}, {"warnings", directivesToJson(report.warnings)}};
  if (report.encoder_confirmed) answer["encoder_confirmed"] = *report.encoder_confirmed;
  // The same full document either way; 409 tells the caller recording cannot start.
  http_server_detail::sendJsonResponse(response, answer, ok ? 200 : 409);
  LOG_EVENT_THROTTLED(util::LogLevel::INFO, "http.request", "http.request.environment_check", 30000,
                      {{"method", "GET"},
                       {"path", "/api/environment/check"},
                       {"ok", ok ? "true" : "false"},
                       {"blockers", std::to_string(report.blockers.size())},
                       {"warnings", std::to_string(report.warnings.size())},
                       {"blocker_codes", joinDirectiveCodes(report.blockers)},
                       {"warning_codes", joinDirectiveCodes(report.warnings)}});
}

void handleEnvironmentAdapter(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (server.sessionSecret.empty()) {
    http_server_detail::setErrorResponse(response, 503, "env adapter unavailable");
    return;
  }
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  const AdapterInfo info = probe_adapter_info();
  http_server_detail::sendJsonResponse(response, nlohmann::json{{"vendor", info.vendor},
                                                                {"gpuName", info.gpu_name},
                                                                {"windowsDriverVersion", info.windows_driver_version},
                                                                {"nvencDriverMajor", info.nvenc_driver_major},
                                                                {"nvencDriverMinor", info.nvenc_driver_minor},
                                                                {"nvencRequiredMajor", info.nvenc_required_major},
                                                                {"nvencRequiredMinor", info.nvenc_required_minor}});
  LOG_EVENT_THROTTLED(
      util::LogLevel::INFO, "http.request", "http.request.environment_adapter", 60000,
      {{"method", "GET"},
       {"path", "/api/environment/adapter"},
       {"vendor", info.vendor.empty() ? "unknown" : info.vendor},
       {"nvenc_driver", std::to_string(info.nvenc_driver_major) + "." + std::to_string(info.nvenc_driver_minor)},
       {"windows_driver_version", info.windows_driver_version.empty() ? "unknown" : info.windows_driver_version}});
}

void handleHwSnapshot(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (server.sessionSecret.empty()) {
    http_server_detail::setErrorResponse(response, 503, "hw snapshot unavailable");
    return;
  }
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  http_server_detail::sendJsonResponse(response, collectSafeRecordingHardwareMetadata());
  LOG_EVENT_THROTTLED(util::LogLevel::INFO, "http.request", "http.request.hw_snapshot", 60000,
                      {{"method", "GET"}, {"path", "/api/hw/snapshot"}});
}

}  // namespace corvanta::service::api
