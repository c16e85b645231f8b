// Games routes: the watched games, one by name, rescan and refresh.
// One function per route; the route table registers them in its order.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// GET /api/games
void handleGamesList(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/games/rescan
void handleGamesRescan(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/games/refresh
void handleGamesRefresh(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/games/([^/]+): the name is the first capture
void handleGameByName(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
