#include "service/api/debug_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

void handleDebugToast(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!api_detail::requireHook(server.debugToastCallback, response, "Debug toast callback not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleDebugOverlayCycle(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!api_detail::requireHook(server.debugOverlayCycleCallback, response, "Debug overlay cycle callback not available")) return;
  api_detail::answerNotImplemented(response);
}

}  // namespace corvanta::service::api
