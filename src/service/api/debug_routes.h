// Debug routes: a test toast and the overlay type cycle.
// One function per route; the route table registers them in its order.
// Threads: HTTP workers, several at once; the automatic overlay cycle is one
// atomic counter shared by all requests.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// POST /api/debug/toast
void handleDebugToast(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/debug/overlay/cycle
void handleDebugOverlayCycle(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
