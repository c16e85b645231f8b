// Overlay routes: toggle, stats switch, localised labels and the Option-key state.
// One function per route; the route table registers them in its order.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// POST /api/overlay/toggle
void handleOverlayToggle(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/overlay/stats
void handleOverlayStats(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/overlay/preflight-labels
void handleOverlayPreflightLabels(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/overlay/alt-held: its hooks only add members, so it has no empty-hook answer of its own
void handleOverlayAltHeld(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
