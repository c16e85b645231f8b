#include "service/api/monitor_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

void handleMonitorTargetsPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!api_detail::requireHook(server.monitorTargetUpdateHandler, response, "Monitor target update not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleMonitorSelectionPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!api_detail::requireHook(server.monitorSelectionUpdateHandler, response, "Monitor selection update not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleMonitorTargetsGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!api_detail::requireHook(server.monitorTargetProvider, response, "Monitor target provider not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleMonitorRescan(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!api_detail::requireHook(server.monitorRescanCallback, response, "Monitor rescan not available")) return;
  api_detail::answerNotImplemented(response);
}

}  // namespace corvanta::service::api
