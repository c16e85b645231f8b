#include "service/api/settings_routes.h"

#include <mutex>
#include <optional>
#include <string>

#include "service/api/docs_page.h"
#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "util/logger.h"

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

bool applyHotkeyPatchFromJson(const nlohmann::json& patch, const HotkeySettings& current, HotkeySettings& out,
                              std::string& error) {
  out = current;
  const std::pair<const char*, std::string HotkeySettings::*> members[] = {
      {"start_recording", &HotkeySettings::start_recording}, {"toggle_recording", &HotkeySettings::start_recording},
      {"stop_recording", &HotkeySettings::stop_recording},   {"mute_mic", &HotkeySettings::mute_mic},
      {"toggle_overlay", &HotkeySettings::toggle_overlay},
  };
  bool provided = false;
  if (patch.is_object()) {
    for (const auto& [name, field] : members) {
      const auto it = patch.find(name);
      if (it == patch.end()) continue;
      provided = true;
      if (!it->is_string()) {
        error = std::string(name) + " must be a string";
        return false;
      }
      out.*field = it->get<std::string>();
    }
  }
  if (!provided) {
    error = "no hotkey fields provided";
    return false;
  }
  return true;
}

bool applyRecorderWarningPatchFromJson(const nlohmann::json& patch, const RecorderWarningSettings& current,
                                       RecorderWarningSettings& out, std::string& error) {
  out = current;
  bool provided = false;
  if (patch.is_object()) {
    for (const char* name : {"idle_recording_reminder_enabled", "idleRecordingReminderEnabled"}) {
      const auto it = patch.find(name);
      if (it == patch.end()) continue;
      provided = true;
      if (!it->is_boolean()) {
        error = std::string(name) + " must be a boolean";
        return false;
      }
      out.idle_recording_reminder_enabled = it->get<bool>();
    }
  }
  if (!provided) {
    error = "no warning fields provided";
    return false;
  }
  return true;
}

}  // namespace http_server_detail

namespace api {

using api_detail::requireHook;

namespace {

// The settings hooks lock each value only to copy or replace it, so a PUT's
// read of the current value and its write of the patched one would let two
// concurrent patches start from the same value and the later one undo the
// earlier. Every PUT of these routes holds this lock from the read to the last
// write. Lock order: this lock, then whatever the hooks take.
std::mutex& settingsPatchMutex() {
  static std::mutex mutex;
  return mutex;
}

HotkeySettings currentHotkeys(const HttpServer& server) {
  return server.hotkeySettingsProvider ? server.hotkeySettingsProvider() : HotkeySettings{};
}

RecorderWarningSettings currentWarnings(const HttpServer& server) {
  return server.warningSettingsProvider ? server.warningSettingsProvider() : RecorderWarningSettings{};
}

void answerRejected(HttpResponse& response, int status, const std::string& error) {
  http_server_detail::sendJsonResponse(response, nlohmann::json{{"ok", false}, {"error", error}}, status);
}

const nlohmann::json* section(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

// The validated new values of the sections a PUT /api/settings body holds.
struct SettingsPatch {
  std::optional<HotkeySettings> hotkeys;
  std::optional<RecorderWarningSettings> warnings;
  std::optional<std::string> language;
};

// Validates every present section against the current values before anything
// changes. False when it answered.
bool validateSettingsPatch(HttpServer& server, const nlohmann::json& body, HttpResponse& response,
                           SettingsPatch& patch) {
  const nlohmann::json* hotkeys = section(body, "hotkeys");
  const nlohmann::json* warnings = section(body, "warnings");
  const nlohmann::json* transcription = section(body, "transcription");
  if (!hotkeys && !warnings && !transcription) {
    http_server_detail::setErrorResponse(response, 400, "hotkeys, warnings, or transcription object is required");
    return false;
  }
  std::string error;
  if (hotkeys) {
    if (!hotkeys->is_object()) {
      http_server_detail::setErrorResponse(response, 400, "hotkeys must be an object");
      return false;
    }
    if (!requireHook(server.hotkeySettingsUpdateHandler, response, "hotkey settings update not available")) {
      return false;
    }
    HotkeySettings next;
    if (!http_server_detail::applyHotkeyPatchFromJson(*hotkeys, currentHotkeys(server), next, error)) {
      http_server_detail::setErrorResponse(response, 400, error);
      return false;
    }
    patch.hotkeys = next;
  }
  if (warnings) {
    if (!warnings->is_object()) {
      http_server_detail::setErrorResponse(response, 400, "warnings must be an object");
      return false;
    }
    if (!requireHook(server.warningSettingsUpdateHandler, response, "warning settings update not available")) {
      return false;
    }
    RecorderWarningSettings next;
    if (!http_server_detail::applyRecorderWarningPatchFromJson(*warnings, currentWarnings(server), next, error)) {
      http_server_detail::setErrorResponse(response, 400, error);
      return false;
    }
    patch.warnings = next;
  }
  if (transcription) {
    if (!transcription->is_object()) {
      http_server_detail::setErrorResponse(response, 400, "transcription must be an object");
      return false;
    }
    const auto language = transcription->find("language");
    if (language == transcription->end() || !language->is_string()) {
      http_server_detail::setErrorResponse(response, 400, "transcription.language (string) is required");
      return false;
    }
    if (!requireHook(server.transcriptionLanguageUpdateHandler, response,
                     "transcription language update not available")) {
      return false;
    }
    patch.language = language->get<std::string>();
  }
  return true;
}

// Applies the sections in order; the first rejection answers and leaves the
// sections before it applied. False when it answered.
bool applySettingsPatch(HttpServer& server, const SettingsPatch& patch, HttpResponse& response) {
  if (patch.hotkeys) {
    std::string error;
    if (!server.hotkeySettingsUpdateHandler(*patch.hotkeys, error)) {
      answerRejected(response, 409, error.empty() ? "hotkey update failed" : error);
      LOG_EVENT(util::LogLevel::WARN, "http.hotkeys_update",
                {{"path", "/api/settings"}, {"status", "rejected"}, {"error", error}});
      return false;
    }
  }
  if (patch.warnings) {
    std::string error;
    if (!server.warningSettingsUpdateHandler(*patch.warnings, error)) {
      answerRejected(response, 409, error.empty() ? "warning settings update failed" : error);
      LOG_EVENT(util::LogLevel::WARN, "http.warning_settings_update",
                {{"path", "/api/settings"}, {"status", "rejected"}, {"error", error}});
      return false;
    }
  }
  if (patch.language) {
    std::string error;
    if (!server.transcriptionLanguageUpdateHandler(*patch.language, error)) {
      answerRejected(response, 400, error.empty() ? "transcription language update failed" : error);
      LOG_EVENT(util::LogLevel::WARN, "http.transcription_language_update",
                {{"path", "/api/settings"}, {"status", "rejected"}, {"language", *patch.language}, {"error", error}});
      return false;
    }
  }
  return true;
}

}  // namespace

void handleSettingsGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  const std::string language =
      server.transcriptionLanguageProvider ? server.transcriptionLanguageProvider() : std::string("auto");
  const nlohmann::json body{
      {"recording", {{"width", 1920}, {"height", 1080}, {"fps", 60}, {"bitrate_mbps", 15}, {"codec", "h264"}}},
      {"hotkeys", http_server_detail::hotkeySettingsToJson(currentHotkeys(server))},
      {"warnings", http_server_detail::recorderWarningSettingsToJson(currentWarnings(server))},
      {"transcription", {{"language", language}}}};
  api_detail::sendDocument(response, body, false);
}

void handleSettingsPut(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json& body) {
    SettingsPatch patch;
    {
      std::lock_guard<std::mutex> lock(settingsPatchMutex());
      if (!validateSettingsPatch(server, body, response, patch)) return;
      if (!applySettingsPatch(server, patch, response)) return;
    }
    if (server.configUpdateCallback) server.configUpdateCallback();

    nlohmann::json answer{{"ok", true}};
    if (patch.hotkeys) answer["hotkeys"] = http_server_detail::hotkeySettingsToJson(*patch.hotkeys);
    if (patch.warnings) answer["warnings"] = http_server_detail::recorderWarningSettingsToJson(*patch.warnings);
    if (patch.language) answer["transcription"] = {{"language", *patch.language}};
    http_server_detail::sendJsonResponse(response, answer);

    if (patch.hotkeys) {
      LOG_EVENT(util::LogLevel::INFO, "http.hotkeys_update",
                {{"path", "/api/settings"},
                 {"status", "ok"},
                 {"start_recording", patch.hotkeys->start_recording},
                 {"stop_recording", patch.hotkeys->stop_recording}});
    }
    if (patch.warnings) {
      LOG_EVENT(
          util::LogLevel::INFO, "http.warning_settings_update",
          {{"path", "/api/settings"},
           {"status", "ok"},
           {"idle_recording_reminder_enabled", patch.warnings->idle_recording_reminder_enabled ? "true" : "false"}});
    }
    if (patch.language) {
      LOG_EVENT(util::LogLevel::INFO, "http.transcription_language_update",
                {{"path", "/api/settings"}, {"status", "ok"}, {"language", *patch.language}});
    }
  });
}

void handleHotkeysGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  http_server_detail::sendJsonResponse(response, http_server_detail::hotkeySettingsToJson(currentHotkeys(server)));
}

// The body is the hotkeys object itself, not wrapped in "hotkeys".
void handleHotkeysPut(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.hotkeySettingsUpdateHandler, response, "hotkey settings update not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json& body) {
    HotkeySettings next;
    {
      std::lock_guard<std::mutex> lock(settingsPatchMutex());
      std::string error;
      if (!http_server_detail::applyHotkeyPatchFromJson(body, currentHotkeys(server), next, error)) {
        http_server_detail::setErrorResponse(response, 400, error);
        return;
      }
      if (!server.hotkeySettingsUpdateHandler(next, error)) {
        answerRejected(response, 409, error.empty() ? "hotkey update failed" : error);
        LOG_EVENT(util::LogLevel::WARN, "http.hotkeys_update",
                  {{"path", "/api/hotkeys"}, {"status", "rejected"}, {"error", error}});
        return;
      }
    }
    if (server.configUpdateCallback) server.configUpdateCallback();
    http_server_detail::sendJsonResponse(
        response, nlohmann::json{{"ok", true}, {"hotkeys", http_server_detail::hotkeySettingsToJson(next)}});
    LOG_EVENT(util::LogLevel::INFO, "http.hotkeys_update",
              {{"path", "/api/hotkeys"},
               {"status", "ok"},
               {"start_recording", next.start_recording},
               {"stop_recording", next.stop_recording}});
  });
}

void handleDocs(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  response.setContent(api_detail::docsPage(server.boundPort()), "text/html");
}

}  // namespace api

}  // namespace corvanta::service
