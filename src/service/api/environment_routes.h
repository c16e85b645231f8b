// Environment and hardware routes: the environment check, the GPU adapter
// record and the recording-hardware snapshot. All three refuse to work while
// the service has no session secret, whatever the authentication policy says.
// One function per route; the route table registers them in its order.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// GET /api/environment/check
void handleEnvironmentCheck(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/environment/adapter
void handleEnvironmentAdapter(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/hw/snapshot
void handleHwSnapshot(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
