#include "service/api/games_routes.h"

#include <string>
#include <vector>

#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "util/logger.h"
#include "util/string_util.h"

namespace corvanta::service::api {

using api_detail::requireHook;

namespace {

// The free-play flag and the command-line markers stay inside the service.
nlohmann::json gameToJson(const MonitoredGame& game) {
  return nlohmann::json{{"enabled", game.enabled},
                        {"exe", util::StringUtil::wstringToUtf8(game.exe)},
                        {"game_store_id", game.gameStoreId},
                        {"igdb_id", game.igdbId},
                        {"name", util::StringUtil::wstringToUtf8(game.name)},
                        {"slug", game.slug},
                        {"store", game.store},
                        {"store_game_id", game.storeGameId}};
}

}  // namespace

void handleGamesList(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.gamesProvider, response, "Games provider not available")) return;
  nlohmann::json games = nlohmann::json::array();
  for (const auto& game : server.gamesProvider()) games.push_back(gameToJson(game));
  http_server_detail::sendJsonResponse(response, games);
}

// The body is ignored; the scan itself happens at the monitor's next detection.
void handleGamesRescan(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.monitorRescanCallback, response, "Games rescan not available")) return;
  server.monitorRescanCallback();
  LOG_EVENT(util::LogLevel::INFO, "http.request",
            {{"method", "POST"}, {"path", "/api/games/rescan"}, {"status", "ok"}});
  http_server_detail::sendJsonResponse(response,
                                       nlohmann::json{{"success", true}, {"message", "Process rescan triggered"}});
}

void handleGamesRefresh(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.gamesRefreshCallback, response, "Games refresh not available")) return;
  const bool refreshed = server.gamesRefreshCallback();
  LOG_EVENT(util::LogLevel::INFO, "http.request",
            {{"method", "POST"}, {"path", "/api/games/refresh"}, {"status", refreshed ? "ok" : "error"}});
  http_server_detail::sendJsonResponse(
      response, nlohmann::json{{"success", refreshed},
                               {"message", refreshed ? "Games refreshed from Supabase" : "Failed to refresh games"}});
}

// A game matches by slug or by executable name, both exact and case-sensitive.
// One match answers the game itself, several an array of them.
void handleGameByName(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  const std::string wanted = request.matches.size() > 1 ? request.matches[1] : std::string();
  if (!requireHook(server.gamesProvider, response, "Games provider not available")) return;
  std::vector<nlohmann::json> found;
  for (const auto& game : server.gamesProvider()) {
    if (game.slug == wanted || util::StringUtil::wstringToUtf8(game.exe) == wanted) found.push_back(gameToJson(game));
  }
  if (found.empty()) {
    http_server_detail::setErrorResponse(response, 404, "Game not found");
  } else if (found.size() == 1) {
    http_server_detail::sendJsonResponse(response, found.front());
  } else {
    http_server_detail::sendJsonResponse(response, nlohmann::json(found));
  }
}

}  // namespace corvanta::service::api
