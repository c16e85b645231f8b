#include "service/api/monitor_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleMonitorTargetsPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.monitorTargetUpdateHandler, response, "Monitor target update not available")) return;
  answerNotImplemented(response);
}

void handleMonitorSelectionPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.monitorSelectionUpdateHandler, response, "Monitor selection update not available")) return;
  answerNotImplemented(response);
}

void handleMonitorTargetsGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.monitorTargetProvider, response, "Monitor target provider not available")) return;
  answerNotImplemented(response);
}

void handleMonitorRescan(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.monitorRescanCallback, response, "Monitor rescan not available")) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
