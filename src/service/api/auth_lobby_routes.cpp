#include "service/api/auth_lobby_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_auth.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "util/json_capped.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleApiAuth(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (server.authUpdateHandler) {
    answerNotImplemented(response);
    return;
  }
  // Without the hook the hand-over still goes through the store, and then
  // empties it: a service that cannot act on a sign-in keeps nobody signed in.
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json& body) {
    std::string token;
    if (request.has_header("Authorization")) token = extractBearerToken(request.get_header_value("Authorization"));
    if (token.empty()) token = util::jsonGetStringCapped(body, "access_token", 8192, "");
    if (token.empty()) {
      http_server_detail::setErrorResponse(
          response, 400, "Missing token \u2014 send via Authorization: Bearer header or {\"access_token\": \"...\"}");
      return;
    }
    TokenStore::instance().setToken(token);
    TokenStore::instance().clear();
    http_server_detail::setErrorResponse(response, 503, "Auth update handler not available");
  });
}

void handleLobbySet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.lobbySetHandler, response, "Lobby handler not available")) return;
  answerNotImplemented(response);
}

void handleLobbyClear(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.lobbyClearHandler, response, "Lobby handler not available")) return;
  answerNotImplemented(response);
}

void handleLobbyStatus(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.lobbyStatusProvider, response, "Lobby status not available")) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
