#include "service/api/uploader_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleUploaderStatus(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.uploaderStatusProvider, response, "Uploader status not available")) return;
  answerNotImplemented(response);
}

void handleUploaderHistory(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.uploaderHistoryProvider, response, "Uploader history not available")) return;
  answerNotImplemented(response);
}

void handleUploaderConfigGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.uploaderConfigProvider, response, "Uploader config not available")) return;
  answerNotImplemented(response);
}

void handleUploaderConfigPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.uploaderConfigProvider, response, "Uploader config not available")) return;
  if (!requireHook(server.uploaderConfigUpdateHandler, response, "Uploader config not available")) return;
  answerNotImplemented(response);
}

void handleUploaderAction(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.uploaderActionHandler, response, "Uploader action handler not available")) return;
  answerNotImplemented(response);
}

void handleUploaderRelease(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.uploaderReleaseHandler, response, "Uploader release handler not available")) return;
  answerNotImplemented(response);
}

void handleUploaderSessionPause(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.pauseSessionHandler, response, "Pause-session handler not available")) return;
  answerNotImplemented(response);
}

void handleUploaderSessionResume(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.resumeSessionHandler, response, "Resume-session handler not available")) return;
  answerNotImplemented(response);
}

void handleUploaderAutoGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!server.autoUploadProvider) {
    // Uploads are on unless the uploader says otherwise.
    http_server_detail::sendJsonResponse(response, nlohmann::json{{"enabled", true}});
    return;
  }
  answerNotImplemented(response);
}

void handleUploaderAutoPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.autoUploadUpdateHandler, response, "Auto-upload setting not available")) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
