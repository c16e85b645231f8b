#include "service/api/settings_enforcement_routes.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "util/logger.h"

namespace corvanta::service {

namespace runtime_tokens {

std::string jsonToStringValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return {};
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // Written as sent: an id above the signed range must not turn negative.
      return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double number = value.get<double>();
      const int length = std::snprintf(nullptr, 0, "%.6f", number);
      std::string text(static_cast<size_t>(length), '\0');
      std::snprintf(text.data(), text.size() + 1, "%.6f", number);
      return text;
    }
    default:
      return value.dump();
  }
}

std::string trimCopy(const std::string& text) {
  static const char kBlanks[] = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool isMissing(const TokenMap& map, const char* name) {
  const auto it = map.find(name);
  return it == map.end() || trimCopy(it->second).empty();
}

void setIfMissing(TokenMap& map, const char* name, const std::string& value) {
  if (!value.empty() && isMissing(map, name)) map[name] = value;
}

TokenMap objectToTokenMap(const nlohmann::json& value) {
  TokenMap map;
  if (!value.is_object()) return map;
  for (const auto& [name, member] : value.items()) map[name] = jsonToStringValue(member);
  return map;
}

nlohmann::json tokenMapToObject(const TokenMap& map) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, text] : map) object[name] = text;
  return object;
}

void normalizeAliases(TokenMap& map) {
  const auto trimmedValue = [&map](const char* name) {
    const auto it = map.find(name);
    return it == map.end() ? std::string() : trimCopy(it->second);
  };
  setIfMissing(map, "store_game_id", trimmedValue("store_id"));
  setIfMissing(map, "store_id", trimmedValue("store_game_id"));
  setIfMissing(map, "steam_user_id", trimmedValue("steam_id3"));
  setIfMissing(map, "steam_id3", trimmedValue("steam_user_id"));

  const auto allDigits = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  };
  std::string appid = trimmedValue("appid");
  if (appid.empty()) {
    const std::string storeGameId = trimmedValue("store_game_id");
    if (allDigits(storeGameId)) appid = storeGameId;
  }
  if (appid.empty()) {
    const std::string storeId = trimmedValue("store_id");
    if (allDigits(storeId)) appid = storeId;
  }
  if (!appid.empty()) map["appid"] = appid;
}

nlohmann::json mergeRuntimeTokens(const nlohmann::json& base, const nlohmann::json& overlay) {
  TokenMap map = objectToTokenMap(base);
  for (auto& [name, text] : objectToTokenMap(overlay)) map[name] = std::move(text);
  normalizeAliases(map);
  return tokenMapToObject(map);
}

nlohmann::json normalizeRuntimeTokens(const nlohmann::json& value) {
  TokenMap map = objectToTokenMap(value);
  normalizeAliases(map);
  return tokenMapToObject(map);
}

}  // namespace runtime_tokens

namespace api {

using api_detail::memberOfType;
using api_detail::requireHook;
using api_detail::stringMember;

namespace {

SettingsEnforcementTarget readTarget(const nlohmann::json& element, const nlohmann::json& sharedTokens) {
  SettingsEnforcementTarget target;
  target.gameStoreId = stringMember(element, {"game_store_id", "gameStoreId"}).value_or("");
  const nlohmann::json* igdb = memberOfType(element, {"igdb_id", "igdbId"}, &nlohmann::json::is_number_integer);
  // Ids beyond 32 bits saturate rather than wrap to an unrelated game.
  if (igdb != nullptr) target.igdbId = http_server_detail::saturatingInteger<int32_t>(*igdb).value_or(0);
  target.slug = stringMember(element, {"slug"}).value_or("");
  target.exeName = stringMember(element, {"exe_name", "exe"}).value_or("");
  const nlohmann::json* settings =
      memberOfType(element, {"settings_enforcement", "settingsEnforcement"}, &nlohmann::json::is_object);
  if (settings != nullptr) target.settingsEnforcement = *settings;

  const nlohmann::json* ownTokens = memberOfType(element, {"tokens"}, &nlohmann::json::is_object);
  runtime_tokens::TokenMap tokens = runtime_tokens::objectToTokenMap(runtime_tokens::mergeRuntimeTokens(
      sharedTokens, ownTokens != nullptr ? *ownTokens : nlohmann::json::object()));
  runtime_tokens::setIfMissing(tokens, "store",
                               runtime_tokens::trimCopy(stringMember(element, {"store"}).value_or("")));
  const std::string storeGameId = runtime_tokens::trimCopy(
      stringMember(element, {"store_game_id", "storeGameId", "store_id", "storeId"}).value_or(""));
  runtime_tokens::setIfMissing(tokens, "store_game_id", storeGameId);
  runtime_tokens::setIfMissing(tokens, "store_id", storeGameId);
  runtime_tokens::normalizeAliases(tokens);
  target.runtimeTokens = runtime_tokens::tokenMapToObject(tokens);
  return target;
}

using GameHook = std::function<bool(const std::string& gameStoreId, std::string& error)>;

// Apply and restore differ only in their hook, its missing text and their path.
void handleGameAction(HttpServer& server, const GameHook& hook, const char* unavailableText, const char* path,
                      const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(hook, response, unavailableText)) return;
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json& body) {
    const std::string gameStoreId = stringMember(body, {"game_store_id", "gameStoreId"}).value_or("");
    if (gameStoreId.empty()) {
      http_server_detail::setErrorResponse(response, 400, "Missing game_store_id");
      return;
    }
    std::string error;
    const bool ok = hook(gameStoreId, error);
    nlohmann::json answer{{"ok", ok}, {"game_store_id", gameStoreId}};
    if (!ok) answer["error"] = error;
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "POST"},
               {"path", path},
               {"status", ok ? "ok" : "error"},
               {"game_store_id", gameStoreId},
               {"error", error}});
    http_server_detail::sendJsonResponse(response, answer, ok ? 200 : 409);
  });
}

}  // namespace

void handleSettingsEnforcementSyncTargets(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.settingsEnforcementSyncHandler, response, "Settings enforcement sync not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json& body) {
    const nlohmann::json* list = api_detail::requireArrayMember(body, "targets", api_detail::kMaxTargets, response);
    if (list == nullptr) return;
    std::vector<SettingsEnforcementTarget> targets;
    targets.reserve(list->size());
    const nlohmann::json* shared = memberOfType(body, {"runtime_tokens", "runtimeTokens"}, &nlohmann::json::is_object);
    const nlohmann::json sharedTokens =
        runtime_tokens::normalizeRuntimeTokens(shared != nullptr ? *shared : nlohmann::json::object());
    for (const auto& element : *list) {
      if (!element.is_object()) continue;
      SettingsEnforcementTarget target = readTarget(element, sharedTokens);
      if (target.gameStoreId.empty()) continue;
      targets.push_back(std::move(target));
    }

    std::string message;
    const bool ok = server.settingsEnforcementSyncHandler(targets, message);
    nlohmann::json answer{{"ok", ok}, {"targetCount", targets.size()}};
    if (ok && !message.empty()) answer["warning"] = message;
    if (!ok) answer["error"] = message;
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "PUT"},
               {"path", "/api/settings-enforcement/sync-targets"},
               {"status", ok ? "ok" : "error"},
               {"target_count", std::to_string(targets.size())},
               {"error", message}});
    http_server_detail::sendJsonResponse(response, answer, ok ? 200 : 409);
  });
}

void handleSettingsEnforcementApply(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  handleGameAction(server, server.settingsEnforcementApplyHandler, "Settings enforcement apply not available",
                   "/api/settings-enforcement/apply", request, response);
}

void handleSettingsEnforcementRestore(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  handleGameAction(server, server.settingsEnforcementRestoreHandler, "Settings enforcement restore not available",
                   "/api/settings-enforcement/restore", request, response);
}

// Parses no body, logs nothing and lets a provider's exception reach the
// server's own handling.
void handleSettingsEnforcementStatus(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.settingsEnforcementStatusProvider, response, "Settings enforcement status not available")) {
    return;
  }
  std::string gameStoreId;
  if (request.hasParam("game_store_id")) {
    gameStoreId = request.param("game_store_id");
  } else if (request.hasParam("gameStoreId")) {
    gameStoreId = request.param("gameStoreId");
  }
  http_server_detail::sendJsonResponse(response, server.settingsEnforcementStatusProvider(gameStoreId));
}

}  // namespace api

}  // namespace corvanta::service
