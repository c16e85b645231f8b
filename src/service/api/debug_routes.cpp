#include "service/api/debug_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleDebugToast(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.debugToastCallback, response, "Debug toast callback not available")) return;
  answerNotImplemented(response);
}

void handleDebugOverlayCycle(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.debugOverlayCycleCallback, response, "Debug overlay cycle callback not available")) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
