// Settings, hotkeys and documentation routes, and the JSON form of the
// hotkey and warning settings.
// One function per route; the route table registers them in its order.
// Threads: HTTP workers, several at once. The two PUT routes hold one
// process-wide lock from reading the current settings to the last update, so
// concurrent patches never start from the same old value.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "service/http/hook_records.h"

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::http_server_detail {

// The start hotkey appears twice, as "start_recording" and "toggle_recording".
nlohmann::json hotkeySettingsToJson(const HotkeySettings& settings);
nlohmann::json recorderWarningSettingsToJson(const RecorderWarningSettings& settings);

// Copies `current` into `out`, then writes each string member of the patch
// over its field ("toggle_recording" after "start_recording", into the same
// field). False with `error` for a member that is not a string (`out` is then
// partly written) or when no member was given (also for a non-object).
bool applyHotkeyPatchFromJson(const nlohmann::json& patch, const HotkeySettings& current, HotkeySettings& out,
                              std::string& error);
// The same for "idle_recording_reminder_enabled" and then its camel-case
// spelling, both booleans.
bool applyRecorderWarningPatchFromJson(const nlohmann::json& patch, const RecorderWarningSettings& current,
                                       RecorderWarningSettings& out, std::string& error);

}  // namespace corvanta::service::http_server_detail

namespace corvanta::service::api {

// GET /api/settings
void handleSettingsGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// PUT /api/settings
void handleSettingsPut(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/hotkeys
void handleHotkeysGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// PUT /api/hotkeys
void handleHotkeysPut(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/docs: a fixed HTML page naming every route
void handleDocs(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
