#include "service/api/settings_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service {

namespace http_server_detail {

nlohmann::json hotkeySettingsToJson(const HotkeySettings& settings) {
  return nlohmann::json{{"start_recording", settings.start_recording},
                        {"toggle_recording", settings.start_recording},
                        {"stop_recording", settings.stop_recording},
                        {"mute_mic", settings.mute_mic},
                        {"toggle_overlay", settings.toggle_overlay}};
}

nlohmann::json recorderWarningSettingsToJson(const RecorderWarningSettings& settings) {
  return nlohmann::json{{"idle_recording_reminder_enabled", settings.idle_recording_reminder_enabled}};
}

}  // namespace http_server_detail

namespace api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

// With none of its providers the answer is made of defaults only.
void handleSettingsGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (server.hotkeySettingsProvider || server.warningSettingsProvider || server.transcriptionLanguageProvider) {
    answerNotImplemented(response);
    return;
  }
  const nlohmann::json body{
      {"recording", {{"width", 1920}, {"height", 1080}, {"fps", 60}, {"bitrate_mbps", 15}, {"codec", "h264"}}},
      {"hotkeys", http_server_detail::hotkeySettingsToJson(HotkeySettings{})},
      {"warnings", http_server_detail::recorderWarningSettingsToJson(RecorderWarningSettings{})},
      {"transcription", {{"language", "auto"}}}};
  response.set_content(body.dump(), "application/json");
}

void handleSettingsPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  answerNotImplemented(response);
}

void handleHotkeysGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!server.hotkeySettingsProvider) {
    http_server_detail::sendJsonResponse(response, http_server_detail::hotkeySettingsToJson(HotkeySettings{}));
    return;
  }
  answerNotImplemented(response);
}

void handleHotkeysPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.hotkeySettingsUpdateHandler, response, "hotkey settings update not available")) {
    return;
  }
  answerNotImplemented(response);
}

void handleDocs(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  answerNotImplemented(response);
}

}  // namespace api

}  // namespace corvanta::service
