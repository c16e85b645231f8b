#include "service/api/record_routes.h"

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "service/http/http_server_detail.h"
#include "service/recording/recorder_error.h"
#include "util/logger.h"

namespace corvanta::service::api {

namespace {

using RecordActionHook = std::function<bool(std::string& reason)>;

// Stop, pause and resume differ only in their hook, action and name.
void recordAction(HttpServer& server, const HttpRequest& request, HttpResponse& response,
                  const RecordActionHook& hook, RecordingHttpAction action, const std::string& name) {
  if (!server.requireHttpAuth(authRequirementForRecordingAction(action), request, response)) return;
  if (!hook) {
    http_server_detail::setErrorResponse(response, 503, name + " not available");
    return;
  }
  std::string reason;
  const bool ok = hook(reason);
  nlohmann::json body = {{"ok", ok}};
  int status = 200;
  if (!ok) {
    body["reason"] = reason;
    status = reason == "AUTH_EXPIRED" ? 403 : 409;
  } else if (!reason.empty()) {
    // Done, with something the caller should know (a stop whose recording
    // paused at once).
    body["warning"] = reason;
  }
  LOG_EVENT(util::LogLevel::INFO, "http.request",
            {{"method", "POST"}, {"path", "/api/record/" + name}, {"status", ok ? "ok" : "denied"}, {"reason", reason}});
  http_server_detail::sendJsonResponse(response, body, status);
}

}  // namespace

void handleRecordStart(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(authRequirementForRecordingAction(RecordingHttpAction::Start), request, response)) return;
  if (!api_detail::requireHook(server.recordStartHandler, response, "start not available")) return;
  const std::optional<RecorderError> error = server.recordStartHandler();
  if (!error) {
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "POST"}, {"path", "/api/record/start"}, {"status", "ok"}});
    http_server_detail::sendJsonResponse(response, {{"ok", true}});
    return;
  }
  const std::string code(wire_code(error->code));
  // A warning does not stop the recording: it started, with something to show.
  if (error->ui_error.mode == UiMode::Warning) {
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "POST"}, {"path", "/api/record/start"}, {"status", "ok_with_warning"}, {"code", code}});
    http_server_detail::sendJsonResponse(response, {{"ok", true}, {"ui_error", to_json(error->ui_error)}});
    return;
  }
  const int status = error->code == ErrorCode::AUTH_EXPIRED ? 403 : 409;
  LOG_EVENT(util::LogLevel::INFO, "http.request",
            {{"method", "POST"},
             {"path", "/api/record/start"},
             {"status", "denied"},
             {"code", code},
             {"reason", error->reason}});
  http_server_detail::sendJsonResponse(
      response, {{"ok", false}, {"reason", error->reason}, {"ui_error", to_json(error->ui_error)}}, status);
}

void handleRecordStop(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  recordAction(server, request, response, server.recordStopHandler, RecordingHttpAction::Stop, "stop");
}

void handleRecordPause(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  recordAction(server, request, response, server.recordPauseHandler, RecordingHttpAction::Pause, "pause");
}

void handleRecordResume(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  recordAction(server, request, response, server.recordResumeHandler, RecordingHttpAction::Resume, "resume");
}

}  // namespace corvanta::service::api
