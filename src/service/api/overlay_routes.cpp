#include "service/api/overlay_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleOverlayToggle(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.overlayToggleCallback, response, "Overlay toggle not available")) return;
  answerNotImplemented(response);
}

void handleOverlayStats(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.statsOverlayCallback, response, "Stats overlay not available")) return;
  answerNotImplemented(response);
}

void handleOverlayPreflightLabels(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.preflightLabelsSink, response, "Preflight labels sink not available")) return;
  answerNotImplemented(response);
}

void handleOverlayAltHeld(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
