#include "service/api/recordings_routes.h"

#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "service/recording/recording_paths.h"
#include "util/json_capped.h"
#include "util/logger.h"
#include "util/string_util.h"

namespace corvanta::service::api {

using api_detail::requireHook;

namespace {

constexpr size_t kPathCap = 1024;
constexpr size_t kSessionIdCap = 128;
constexpr size_t kGameNameCap = 256;

}  // namespace

// Without a provider the folder is empty; this route has no 503.
void handleRecordingsPathGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  const std::wstring folder = server.recordingsPathProvider ? server.recordingsPathProvider() : std::wstring();
  http_server_detail::sendJsonResponse(response, nlohmann::json{{"path", util::StringUtil::wstringToUtf8(folder)}});
}

// The folder is validated before the hook is looked at, so a bad folder gets
// its 400 even where nothing could apply a good one.
void handleRecordingsPathSet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  nlohmann::json body;
  std::string parseError;
  if (!http_server_detail::parseJsonStrict(request.body, body, parseError)) {
    http_server_detail::setErrorResponse(response, 400, "Invalid JSON body");
    return;
  }
  const std::string path = util::jsonGetStringCapped(body, "path", kPathCap, "");
  if (path.empty()) {
    http_server_detail::setErrorResponse(response, 400, "Missing 'path' field");
    return;
  }
  RecordingsRootValidation validation = validateRecordingsRoot(util::StringUtil::utf8ToWstring(path));
  // File-system calls end a path at its first NUL, so "/a\u0000b" would put
  // recordings into "/a".
  if (validation.ok && validation.normalized.find(L'\0') != std::wstring::npos) {
    validation = RecordingsRootValidation{false, {}, "INVALID_CHARACTER"};
  }
  if (!validation.ok) {
    http_server_detail::sendJsonResponse(
        response,
        nlohmann::json{{"error", validation.error}, {"message", "recordings path rejected: " + validation.error}}, 400);
    LOG_EVENT(util::LogLevel::WARN, "http.request",
              {{"method", "POST"},
               {"path", "/api/recordings/path"},
               {"status", "invalid_path"},
               {"reason", validation.error}});
    return;
  }
  if (!server.recordingsPathUpdateHandler) {
    http_server_detail::setErrorResponse(response, 500, "recordings path update not wired");
    return;
  }
  std::string error;
  if (!server.recordingsPathUpdateHandler(validation.normalized, error)) {
    if (error.empty()) error = "UPDATE_FAILED";
    http_server_detail::sendJsonResponse(
        response, nlohmann::json{{"error", error}, {"message", "could not apply recordings path"}}, 409);
    LOG_EVENT(util::LogLevel::WARN, "http.request",
              {{"method", "POST"}, {"path", "/api/recordings/path"}, {"status", "update_failed"}, {"reason", error}});
    return;
  }
  http_server_detail::sendJsonResponse(
      response,
      nlohmann::json{{"path", util::StringUtil::wstringToUtf8(validation.normalized)}, {"requires_restart", false}});
  LOG_EVENT(util::LogLevel::INFO, "http.request",
            {{"method", "POST"}, {"path", "/api/recordings/path"}, {"status", "ok"}});
}

void handleRecordingsDelete(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.localDeleteHandler, response, "Local delete not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json& body) {
    const std::string recordingSession = util::jsonGetStringCapped(body, "recording_session", kSessionIdCap, "");
    const std::string sessionDbId = util::jsonGetStringCapped(body, "session_db_id", kSessionIdCap, "");
    if (recordingSession.empty() && sessionDbId.empty()) {
      http_server_detail::setErrorResponse(response, 400,
                                           "Missing 'recording_session' (or legacy 'session_db_id') field");
      return;
    }
    const bool filesOnly = http_server_detail::jsonGet<bool>(body, "files_only", false);
    const std::string gameName = util::jsonGetStringCapped(body, "game_name", kGameNameCap, "");
    std::string error;
    if (server.localDeleteHandler(recordingSession, sessionDbId, filesOnly, gameName, error)) {
      http_server_detail::sendJsonResponse(response, nlohmann::json{{"success", true}});
      return;
    }
    if (error.empty()) error = "delete failed";
    LOG_EVENT(util::LogLevel::WARN, "http.request",
              {{"method", "POST"},
               {"path", "/api/recordings/delete"},
               {"recording_session", recordingSession},
               {"session_db_id", sessionDbId},
               {"game_name", gameName},
               {"files_only", filesOnly ? "true" : "false"},
               {"status", "failed"},
               {"error", error}});
    http_server_detail::setErrorResponse(response, 500, error);
  });
}

}  // namespace corvanta::service::api
