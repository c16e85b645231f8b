// Settings-enforcement routes: targets, apply, restore and status; and the
// runtime tokens of a target (named strings such as store ids and Steam user
// ids) with the aliases that fill one name from the other.
// One function per route; the route table registers them in its order.
#pragma once

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::runtime_tokens {

using TokenMap = std::unordered_map<std::string, std::string>;

// objectToTokenMap, normalizeAliases, tokenMapToObject.
nlohmann::json normalizeRuntimeTokens(const nlohmann::json& value);
// One entry per member of an object, values through jsonToStringValue; empty
// for anything but an object.
TokenMap objectToTokenMap(const nlohmann::json& value);
// The overlay's entries over the base's (blank ones too), then the aliases.
nlohmann::json mergeRuntimeTokens(const nlohmann::json& base, const nlohmann::json& overlay);
// Sets `name` to a non-empty `value` when the entry is missing or blank.
void setIfMissing(TokenMap& map, const char* name, const std::string& value);
// Without leading and trailing " \t\n\v\f\r".
std::string trimCopy(const std::string& text);
// store_game_id <-> store_id, steam_user_id <-> steam_id3, then appid from an
// all-digit store id when appid is blank.
void normalizeAliases(TokenMap& map);
nlohmann::json tokenMapToObject(const TokenMap& map);
// null "", strings as they are, booleans "true"/"false", integers in decimal,
// other numbers with six decimals, objects and arrays as compact JSON.
std::string jsonToStringValue(const nlohmann::json& value);
// No entry, or only blanks.
bool isMissing(const TokenMap& map, const char* name);

}  // namespace corvanta::service::runtime_tokens

namespace corvanta::service::api {

// PUT /api/settings-enforcement/sync-targets
void handleSettingsEnforcementSyncTargets(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/settings-enforcement/apply
void handleSettingsEnforcementApply(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/settings-enforcement/restore
void handleSettingsEnforcementRestore(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/settings-enforcement/status
void handleSettingsEnforcementStatus(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
