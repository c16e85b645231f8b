#include "service/api/environment_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"
#include "util/logger.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleEnvironmentCheck(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (server.sessionSecret.empty()) {
    LOG_EVENT_THROTTLED(util::LogLevel::WARN, "http.environment_check",
                        "http.environment_check.session_secret_not_configured", 60000,
                        {{"status", "unavailable"}, {"reason", "session_secret_not_configured"}});
    http_server_detail::setErrorResponse(response, 503, "env check unavailable");
    return;
  }
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.environmentCheckProvider, response, "env check not available")) return;
  answerNotImplemented(response);
}

void handleEnvironmentAdapter(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (server.sessionSecret.empty()) {
    http_server_detail::setErrorResponse(response, 503, "env adapter unavailable");
    return;
  }
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  answerNotImplemented(response);
}

void handleHwSnapshot(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (server.sessionSecret.empty()) {
    http_server_detail::setErrorResponse(response, 503, "hw snapshot unavailable");
    return;
  }
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
