#include "service/api/overlay_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

void handleOverlayToggle(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.overlayToggleCallback, response, "Overlay toggle not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleOverlayStats(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.statsOverlayCallback, response, "Stats overlay not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleOverlayPreflightLabels(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.preflightLabelsSink, response, "Preflight labels sink not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleOverlayAltHeld(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  api_detail::answerNotImplemented(response);
}

}  // namespace corvanta::service::api
