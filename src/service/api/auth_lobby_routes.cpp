#include "service/api/auth_lobby_routes.h"

#include <string>

#include "service/api/route_support.h"
#include "service/http/http_auth.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "util/json_capped.h"
#include "util/logger.h"

namespace corvanta::service::api {

using api_detail::requireHook;
using http_server_detail::sendJsonResponse;
using http_server_detail::setErrorResponse;
using nlohmann::json;

namespace {

constexpr size_t kMaxTokenChars = 8192;
constexpr size_t kMaxLobbyFieldChars = 256;
constexpr size_t kMaxLobbyReasonChars = 64;

}  // namespace

void handleApiAuth(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  // The body is read before the header is looked at: a broken body is
  // refused even when the header carries a token.
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    std::string token;
    if (request.hasHeader("Authorization")) token = extractBearerToken(request.header("Authorization"));
    if (token.empty()) token = util::jsonGetStringCapped(body, "access_token", kMaxTokenChars, "");
    if (token.empty()) {
      setErrorResponse(response, 400,
                       "Missing token \u2014 send via Authorization: Bearer header or {\"access_token\": \"...\"}");
      return;
    }
    // A token that cannot sign anybody in is refused as it is, and whoever
    // is signed in stays so.
    if (const std::optional<SignInRefusal> refused = signInRefusal(token)) {
      LOG_EVENT(util::LogLevel::WARN, "http.request",
                {{"method", "POST"}, {"path", "/api/auth"}, {"status", "refused"}, {"reason", refused->code}});
      sendJsonResponse(response, json{{"success", false}, {"message", refused->message}, {"code", refused->code}},
                       refused->status);
      return;
    }
    TokenStore& store = TokenStore::instance();
    // A service that cannot act on a sign-in keeps nobody signed in, not
    // even whoever signed in before; the token is never stored.
    if (!server.authUpdateHandler) {
      store.clear();
      setErrorResponse(response, 503, "Auth update handler not available");
      return;
    }
    store.setToken(token);
    const bool ok = server.authUpdateHandler(token);
    if (!ok) store.clear();
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "POST"}, {"path", "/api/auth"}, {"status", ok ? "ok" : "error"}});
    sendJsonResponse(response, json{{"success", ok}, {"message", ok ? "Auth updated, games refreshed" : "Auth update failed"}});
  });
}

void handleLobbySet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.lobbySetHandler, response, "Lobby handler not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    const std::string lobbyId = util::jsonGetStringCapped(body, "lobby_id", kMaxLobbyFieldChars, "");
    const std::string lobbyCode = util::jsonGetStringCapped(body, "lobby_code", kMaxLobbyFieldChars, "");
    const std::string gameSlug = util::jsonGetStringCapped(body, "game_slug", kMaxLobbyFieldChars, "");
    // First failing check answers; the hook sees only a body that passed all.
    if (lobbyId.empty() || lobbyCode.empty() || gameSlug.empty()) {
      setErrorResponse(response, 400, "Missing lobby_id, lobby_code, or game_slug");
      return;
    }
    if (!http_server_detail::isValidLobbyId(lobbyId)) {
      setErrorResponse(response, 400, "lobby_id must be a UUID");
      return;
    }
    if (!http_server_detail::isValidLobbyCode(lobbyCode)) {
      setErrorResponse(response, 400, "lobby_code must be 6 alphanumeric chars");
      return;
    }
    if (!http_server_detail::isValidGameSlug(gameSlug)) {
      setErrorResponse(response, 400, "game_slug must be lowercase kebab-case");
      return;
    }
    const std::string questId = util::jsonGetStringCapped(body, "quest_id", kMaxLobbyFieldChars, "");
    if (!questId.empty() && !http_server_detail::isValidLobbyId(questId)) {
      setErrorResponse(response, 400, "quest_id must be a UUID");
      return;
    }
    const std::string reason = util::jsonGetStringCapped(body, "reason", kMaxLobbyReasonChars, "set");
    const bool ok = server.lobbySetHandler(lobbyId, lobbyCode, gameSlug, questId);
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "POST"},
               {"path", "/api/lobby/set"},
               {"status", ok ? "ok" : "error"},
               {"lobby_id", lobbyId},
               {"lobby_code", lobbyCode},
               {"quest_id", questId},
               {"reason", reason}});
    sendJsonResponse(response,
                     json{{"success", ok}, {"lobby_id", lobbyId}, {"lobby_code", lobbyCode}, {"quest_id", questId}});
  });
}

void handleLobbyClear(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.lobbyClearHandler, response, "Lobby handler not available")) return;
  server.lobbyClearHandler();
  LOG_EVENT(util::LogLevel::INFO, "http.request", {{"method", "POST"}, {"path", "/api/lobby/clear"}, {"status", "ok"}});
  sendJsonResponse(response, json{{"success", true}});
}

void handleLobbyStatus(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.lobbyStatusProvider, response, "Lobby status not available")) return;
  api_detail::sendDocument(response, server.lobbyStatusProvider(), false);
}

}  // namespace corvanta::service::api
