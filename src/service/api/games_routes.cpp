#include "service/api/games_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

void handleGamesList(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.gamesProvider, response, "Games provider not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleGamesRescan(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.monitorRescanCallback, response, "Games rescan not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleGamesRefresh(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.gamesRefreshCallback, response, "Games refresh not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleGameByName(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.gamesProvider, response, "Games provider not available")) return;
  api_detail::answerNotImplemented(response);
}

}  // namespace corvanta::service::api
