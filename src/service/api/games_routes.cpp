#include "service/api/games_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleGamesList(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.gamesProvider, response, "Games provider not available")) return;
  answerNotImplemented(response);
}

void handleGamesRescan(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.monitorRescanCallback, response, "Games rescan not available")) return;
  answerNotImplemented(response);
}

void handleGamesRefresh(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.gamesRefreshCallback, response, "Games refresh not available")) return;
  answerNotImplemented(response);
}

void handleGameByName(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.gamesProvider, response, "Games provider not available")) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
