#include "service/api/sound_cue_routes.h"

#include <exception>
#include <optional>
#include <string>

#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "service/http/http_server_detail.h"
#include "service/recording/sound_cues.h"
#include "util/logger.h"

namespace corvanta::service::api {

using api_detail::stringMember;

namespace {

constexpr char kUnknownSoundKey[] = "unknown sound_key (pick from /api/sound-cues.available_sounds)";

// These routes answer an unparsable body in their own words, without a log line.
bool parseBody(const HttpRequest& request, HttpResponse& response, nlohmann::json& body) {
  std::string err;
  if (http_server_detail::parseJsonStrict(request.body, body, err)) return true;
  http_server_detail::setErrorResponse(response, 400, "invalid JSON");
  return false;
}

// Runs `step`; any exception becomes a 500 carrying the route's own prefix.
template <class Step>
void answeringExceptions(HttpResponse& response, const char* route, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    http_server_detail::setErrorResponse(response, 500, std::string("sound-cues ") + route + " exception: " + e.what());
  } catch (...) {
    http_server_detail::setErrorResponse(response, 500, std::string("sound-cues ") + route + " unknown exception");
  }
}

}  // namespace

void handleSoundCuesGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  answeringExceptions(response, "get",
                      [&] { http_server_detail::sendJsonResponse(response, SoundCues::instance().snapshot()); });
}

void handleAudioCuesGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  http_server_detail::sendJsonResponse(response,
                                       nlohmann::json{{"audio_cues_enabled", SoundCues::instance().enabled()}});
}

// The flag lives in memory only.
void handleAudioCuesPut(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  nlohmann::json body;
  if (!parseBody(request, response, body)) return;
  const nlohmann::json* member = api_detail::memberOfType(body, {"audio_cues_enabled"}, &nlohmann::json::is_boolean);
  if (member == nullptr) {
    http_server_detail::setErrorResponse(response, 400, "expected { audio_cues_enabled: <bool> }");
    return;
  }
  const bool enabled = member->get<bool>();
  SoundCues::instance().setEnabled(enabled);
  http_server_detail::sendJsonResponse(response, nlohmann::json{{"audio_cues_enabled", enabled}});
  LOG_EVENT(
      util::LogLevel::INFO, "http.request",
      {{"method", "PUT"}, {"path", "/api/settings/audio-cues"}, {"audio_cues_enabled", enabled ? "true" : "false"}});
}

void handleSoundCuesPut(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  nlohmann::json body;
  if (!parseBody(request, response, body)) return;
  answeringExceptions(response, "put", [&] {
    const auto event = stringMember(body, {"event"});
    const auto soundKey = stringMember(body, {"sound_key"});
    if (!event || !soundKey) {
      http_server_detail::setErrorResponse(response, 400, "expected { event: <string>, sound_key: <string> }");
      return;
    }
    SoundCues& cues = SoundCues::instance();
    const auto cue = SoundCues::eventFromWire(*event);
    if (!cue) {
      http_server_detail::setErrorResponse(response, 400, "unknown event");
      return;
    }
    if (!cues.setPreference(*cue, *soundKey)) {
      http_server_detail::setErrorResponse(response, 400, kUnknownSoundKey);
      return;
    }
    http_server_detail::sendJsonResponse(response, cues.snapshot());
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "PUT"}, {"path", "/api/sound-cues"}, {"event", *event}, {"sound_key", *soundKey}});
  });
}

void handleSoundCuesPreview(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  nlohmann::json body;
  if (!parseBody(request, response, body)) return;
  answeringExceptions(response, "preview", [&] {
    const auto soundKey = stringMember(body, {"sound_key"});
    if (!soundKey) {
      http_server_detail::setErrorResponse(response, 400, "expected { sound_key: <string> }");
      return;
    }
    if (!SoundCues::instance().previewOneShot(*soundKey)) {
      http_server_detail::setErrorResponse(response, 400, kUnknownSoundKey);
      return;
    }
    http_server_detail::sendJsonResponse(response, nlohmann::json{{"ok", true}});
  });
}

}  // namespace corvanta::service::api
