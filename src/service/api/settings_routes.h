// Settings, hotkeys and documentation routes, and the JSON form of the
// hotkey and warning settings.
// One function per route; the route table registers them in its order.
#pragma once

#include <nlohmann/json.hpp>

#include "service/http/hook_records.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace corvanta::service {
class HttpServer;
}  // namespace corvanta::service

namespace corvanta::service::http_server_detail {

// The start hotkey appears twice, as "start_recording" and "toggle_recording".
nlohmann::json hotkeySettingsToJson(const HotkeySettings& settings);
nlohmann::json recorderWarningSettingsToJson(const RecorderWarningSettings& settings);

}  // namespace corvanta::service::http_server_detail

namespace corvanta::service::api {

// GET /api/settings
void handleSettingsGet(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// PUT /api/settings: which empty hook answers depends on the sections of the
// body, so it has no empty-hook answer before its full handler exists
void handleSettingsPut(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// GET /api/hotkeys
void handleHotkeysGet(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// PUT /api/hotkeys
void handleHotkeysPut(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// GET /api/docs
void handleDocs(HttpServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace corvanta::service::api
