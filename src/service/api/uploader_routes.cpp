#include "service/api/uploader_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

void handleUploaderStatus(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.uploaderStatusProvider, response, "Uploader status not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleUploaderHistory(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.uploaderHistoryProvider, response, "Uploader history not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleUploaderConfigGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.uploaderConfigProvider, response, "Uploader config not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleUploaderConfigPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.uploaderConfigProvider, response, "Uploader config not available")) return;
  if (!api_detail::requireHook(server.uploaderConfigUpdateHandler, response, "Uploader config not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleUploaderAction(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.uploaderActionHandler, response, "Uploader action handler not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleUploaderRelease(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.uploaderReleaseHandler, response, "Uploader release handler not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleUploaderSessionPause(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.pauseSessionHandler, response, "Pause-session handler not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleUploaderSessionResume(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.resumeSessionHandler, response, "Resume-session handler not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleUploaderAutoGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!server.autoUploadProvider) {
    // Uploads are on unless the uploader says otherwise.
    http_server_detail::sendJsonResponse(response, nlohmann::json{{"enabled", true}});
    return;
  }
  api_detail::answerNotImplemented(response);
}

void handleUploaderAutoPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.autoUploadUpdateHandler, response, "Auto-upload setting not available")) return;
  api_detail::answerNotImplemented(response);
}

}  // namespace corvanta::service::api
