// Lifecycle routes: liveness (GET /ping, GET /health), the sign-in token
// hand-over (POST /auth/token), the heartbeat and the shutdown request.
// One function per route; the route table registers them in its order.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// GET /ping: no authentication; at most one answer per second per server.
void handlePing(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /health
void handleHealth(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /auth/token
void handleAuthToken(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /heartbeat
void handleHeartbeat(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /shutdown: answers at once; the shutdown hook runs 500 ms later on a
// thread of its own.
void handleShutdown(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
