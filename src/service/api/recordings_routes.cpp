#include "service/api/recordings_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"
#include "service/recording/recording_paths.h"
#include "util/json_capped.h"
#include "util/logger.h"
#include "util/string_util.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleRecordingsPathGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!server.recordingsPathProvider) {
    http_server_detail::sendJsonResponse(response, nlohmann::json{{"path", ""}});
    return;
  }
  answerNotImplemented(response);
}

// The folder is validated before the hook is looked at, so a bad folder gets
// its 400 even where nothing could apply a good one.
void handleRecordingsPathSet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  nlohmann::json body;
  std::string parseError;
  if (!http_server_detail::parseJsonStrict(request.body, body, parseError)) {
    http_server_detail::setErrorResponse(response, 400, "Invalid JSON body");
    return;
  }
  const std::string path = util::jsonGetStringCapped(body, "path", 1024, "");
  if (path.empty()) {
    http_server_detail::setErrorResponse(response, 400, "Missing 'path' field");
    return;
  }
  const RecordingsRootValidation validation = validateRecordingsRoot(util::StringUtil::utf8ToWstring(path));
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
  answerNotImplemented(response);
}

void handleRecordingsDelete(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.localDeleteHandler, response, "Local delete not available")) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
