// Games routes: the watched games, one by name, rescan and refresh.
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

// GET /api/games
void handleGamesList(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /api/games/rescan
void handleGamesRescan(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /api/games/refresh
void handleGamesRefresh(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// GET /api/games/([^/]+): the name is the first capture
void handleGameByName(HttpServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace corvanta::service::api
