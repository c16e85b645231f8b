#include "service/api/uploader_routes.h"

#include <cstdint>
#include <optional>
#include <string>

#include "service/api/route_support.h"
#include "service/api/status_routes.h"
#include "service/http/http_server.h"
#include "util/logger.h"

namespace corvanta::service::api {

using api_detail::requireHook;
using api_detail::sendDocument;
using http_server_detail::sendJsonResponse;
using http_server_detail::setErrorResponse;
using nlohmann::json;

namespace {

// One megabit per second, both ways of the conversion.
constexpr uint64_t kBytesPerMegabit = 125000;
// Beyond these a value is a mistake, not a setting: 100 Gbit/s, the longest
// wait on a fresh file that the uploader honours, and 1 TiB.
constexpr uint64_t kMaxBandwidthMbps = 100000;
constexpr uint64_t kMaxBandwidthBps = kMaxBandwidthMbps * kBytesPerMegabit;
constexpr uint64_t kMaxFileStabilitySeconds = 600;
constexpr uint64_t kMaxMinVideoSizeBytes = uint64_t{1} << 40;

// A JSON number times `scale`, cut toward zero, when the product lies from 0
// to `max`. Fractions count before the cut, so 0.5 Mbit/s is 62500 bytes/s.
std::optional<uint64_t> scaledNumberInRange(const json& value, uint64_t scale, uint64_t max) {
  if (!value.is_number()) return std::nullopt;
  const double scaled = value.get<double>() * static_cast<double>(scale);
  if (!(scaled >= 0.0) || scaled > static_cast<double>(max)) return std::nullopt;
  return static_cast<uint64_t>(scaled);
}

std::string rangeText(const char* member, uint64_t max) {
  return std::string("'") + member + "' must be a number from 0 to " + std::to_string(max);
}

// The body's members applied over `config` in their fixed order (the cap in
// bytes after the cap in megabits, so it wins). Every member is checked
// before anything reaches the uploader; false with `error` names the first
// that is of the wrong type or out of range.
bool applyConfigBody(const json& body, UploaderConfig& config, std::string& error) {
  if (!body.is_object()) return true;
  UploaderConfig next = config;
  if (const auto it = body.find("pauseWhileRecording"); it != body.end()) {
    if (!it->is_boolean()) {
      error = "'pauseWhileRecording' must be true or false";
      return false;
    }
    next.pauseWhileRecording = it->get<bool>();
  }
  if (const auto it = body.find("maxBandwidthMbps"); it != body.end()) {
    const auto bps = scaledNumberInRange(*it, kBytesPerMegabit, kMaxBandwidthBps);
    if (!bps) {
      error = rangeText("maxBandwidthMbps", kMaxBandwidthMbps);
      return false;
    }
    next.maxBandwidthBps = *bps;
  }
  if (const auto it = body.find("maxBandwidthBps"); it != body.end()) {
    const auto bps = scaledNumberInRange(*it, 1, kMaxBandwidthBps);
    if (!bps) {
      error = rangeText("maxBandwidthBps", kMaxBandwidthBps);
      return false;
    }
    next.maxBandwidthBps = *bps;
  }
  if (const auto it = body.find("fileStabilitySeconds"); it != body.end()) {
    const auto seconds =
        it->is_boolean() ? std::optional<uint64_t>(it->get<bool>() ? 1 : 0)
                         : scaledNumberInRange(*it, 1, kMaxFileStabilitySeconds);
    if (!seconds) {
      error = rangeText("fileStabilitySeconds", kMaxFileStabilitySeconds);
      return false;
    }
    next.fileStabilitySeconds = static_cast<uint32_t>(*seconds);
  }
  if (const auto it = body.find("minVideoSizeBytes"); it != body.end()) {
    const auto bytes = scaledNumberInRange(*it, 1, kMaxMinVideoSizeBytes);
    if (!bytes) {
      error = rangeText("minVideoSizeBytes", kMaxMinVideoSizeBytes);
      return false;
    }
    next.minVideoSizeBytes = *bytes;
  }
  config = next;
  return true;
}

// The configuration document: what GET answers, and the "config" a PUT
// answers with, so a caller sees every setting its change left in place.
json configDocument(const UploaderConfig& config) {
  return json{
      {"pauseWhileRecording", config.pauseWhileRecording},
      {"maxBandwidthBps", config.maxBandwidthBps},
      {"maxBandwidthMbps", config.maxBandwidthBps / kBytesPerMegabit},
      {"fileStabilitySeconds", config.fileStabilitySeconds},
      {"minVideoSizeBytes", config.minVideoSizeBytes},
  };
}

using SessionScopeHook = std::function<bool(const std::string& sessionId, int& count, std::string& error)>;

// The release, session-pause and session-resume routes differ only in these.
struct SessionScopeRoute {
  const char* path;
  SessionScopeHook HttpServer::*hook;
  const char* unavailableText;
  const char* refusalText;  // when the hook refuses without a reason
  const char* countKey;
};

constexpr SessionScopeRoute kRelease{"/api/uploader/release", &HttpServer::uploaderReleaseHandler,
                                     "Uploader release handler not available", "release failed", "released"};
constexpr SessionScopeRoute kSessionPause{"/api/uploader/session-pause", &HttpServer::pauseSessionHandler,
                                          "Pause-session handler not available", "pause-session failed", "paused"};
constexpr SessionScopeRoute kSessionResume{"/api/uploader/session-resume", &HttpServer::resumeSessionHandler,
                                           "Resume-session handler not available", "resume-session failed",
                                           "resumed"};

void handleSessionScope(const SessionScopeRoute& route, HttpServer& server, const HttpRequest& request,
                        HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  const SessionScopeHook& hook = server.*route.hook;
  if (!requireHook(hook, response, route.unavailableText)) return;
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    // Anything but a string id means every session.
    const std::string sessionId = api_detail::stringMember(body, {"sessionId"}).value_or("");
    int count = 0;
    std::string error;
    if (!hook(sessionId, count, error)) {
      setErrorResponse(response, error == "AUTH_EXPIRED" ? 403 : 409, error.empty() ? route.refusalText : error);
      return;
    }
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "POST"},
               {"path", route.path},
               {"status", "ok"},
               {"scope", sessionId.empty() ? "all" : sessionId},
               {route.countKey, std::to_string(count)}});
    sendJsonResponse(response, json{{"success", true}, {route.countKey, count}});
  });
}

}  // namespace

void handleUploaderStatus(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.uploaderStatusProvider, response, "Uploader status not available")) return;
  const UploaderStatus s = server.uploaderStatusProvider();
  sendDocument(response, status_routes_detail::uploaderToJson(s), true);
}

void handleUploaderHistory(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.uploaderHistoryProvider, response, "Uploader history not available")) return;
  json history = server.uploaderHistoryProvider();
  if (!history.is_object()) history = json{{"history", history.is_array() ? std::move(history) : json::array()}};
  sendDocument(response, history, true);
}

void handleUploaderConfigGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.uploaderConfigProvider, response, "Uploader config not available")) return;
  sendDocument(response, configDocument(server.uploaderConfigProvider()), true);
}

void handleUploaderConfigPut(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!server.uploaderConfigUpdateHandler || !server.uploaderConfigProvider) {
    setErrorResponse(response, 503, "Uploader config not available");
    return;
  }
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    // Read, overwrite what the body names, write back whole: unnamed fields
    // keep their values.
    UploaderConfig config = server.uploaderConfigProvider();
    std::string error;
    if (!applyConfigBody(body, config, error)) {
      setErrorResponse(response, 400, error);
      return;
    }
    server.uploaderConfigUpdateHandler(config);
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "PUT"}, {"path", "/api/uploader/config"}, {"status", "ok"}});
    sendJsonResponse(response,
                     json{{"success", true}, {"message", "Configuration updated"}, {"config", configDocument(config)}});
  });
}

void handleUploaderAction(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  // This route reads its body before it looks for its hook.
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    const auto it = body.find("action");  // end() when the body is no object
    if (it == body.end()) {
      setErrorResponse(response, 400, "Missing 'action' field");
      return;
    }
    if (!it->is_string()) {
      setErrorResponse(response, 400, "'action' must be a string");
      return;
    }
    const std::string action = it->get<std::string>();
    if (!requireHook(server.uploaderActionHandler, response, "Uploader action handler not available")) return;
    std::string error;
    json outcome = json::object();
    // What the action reports goes beside the answer's own members, never over them.
    auto answer = [&outcome](json body) {
      if (outcome.is_object())
        for (const auto& [key, value] : outcome.items()) body.emplace(key, value);
      return body;
    };
    if (server.uploaderActionHandler(action, error, outcome)) {
      LOG_EVENT(util::LogLevel::INFO, "http.request",
                {{"method", "POST"}, {"path", "/api/uploader/action"}, {"status", "ok"}, {"action", action}});
      sendJsonResponse(response, answer(json{{"success", true},
                                             {"action", action},
                                             {"message", "Action '" + action + "' completed successfully"}}));
      return;
    }
    LOG_EVENT(util::LogLevel::WARN, "http.request",
              {{"method", "POST"},
               {"path", "/api/uploader/action"},
               {"status", "denied"},
               {"action", action},
               {"reason", error}});
    sendJsonResponse(response, answer(json{{"success", false}, {"action", action}, {"reason", error}}),
                     error == "AUTH_EXPIRED" ? 403 : 409);
  });
}

void handleUploaderRelease(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  handleSessionScope(kRelease, server, request, response);
}

void handleUploaderSessionPause(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  handleSessionScope(kSessionPause, server, request, response);
}

void handleUploaderSessionResume(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  handleSessionScope(kSessionResume, server, request, response);
}

void handleUploaderAutoGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  // Uploads are on unless the uploader says otherwise.
  const bool enabled = server.autoUploadProvider ? server.autoUploadProvider() : true;
  sendJsonResponse(response, json{{"enabled", enabled}});
}

void handleUploaderAutoPut(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.autoUploadUpdateHandler, response, "Auto-upload setting not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    const auto it = body.find("enabled");
    if (it == body.end() || !it->is_boolean()) {
      setErrorResponse(response, 400, "Missing boolean 'enabled' field");
      return;
    }
    const bool enabled = it->get<bool>();
    std::string error;
    if (!server.autoUploadUpdateHandler(enabled, error)) {
      setErrorResponse(response, 409, error.empty() ? "set failed" : error);
      return;
    }
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "PUT"},
               {"path", "/api/uploader/auto"},
               {"status", "ok"},
               {"enabled", enabled ? "true" : "false"}});
    sendJsonResponse(response, json{{"success", true}, {"enabled", enabled}});
  });
}

}  // namespace corvanta::service::api
