// Sign-in and lobby routes.
// One function per route; the route table registers them in its order.
// Threads: HTTP workers, several at once. The token store locks each of its
// own steps; two overlapping sign-ins may interleave, each step consistent.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// POST /api/auth: the sign-in token from a bearer header or the body
void handleApiAuth(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/lobby/set
void handleLobbySet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/lobby/clear
void handleLobbyClear(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/lobby/status
void handleLobbyStatus(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
