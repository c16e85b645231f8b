// Lifecycle routes: liveness (GET /ping, GET /health), the sign-in token
// hand-over (POST /auth/token), the heartbeat and the shutdown request.
// One function per route; the route table registers them in its order.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace corvanta::service {
class HttpServer;
}  // namespace corvanta::service

namespace corvanta::service::api {

// GET /ping: no authentication; at most one answer per second per server.
void handlePing(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// GET /health
void handleHealth(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /auth/token
void handleAuthToken(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /heartbeat
void handleHeartbeat(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /shutdown: answers at once; the shutdown hook runs 500 ms later on a
// thread of its own.
void handleShutdown(HttpServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace corvanta::service::api
