#include "service/api/record_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleRecordStart(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(authRequirementForRecordingAction(RecordingHttpAction::Start), request, response)) return;
  if (!requireHook(server.recordStartHandler, response, "start not available")) return;
  answerNotImplemented(response);
}

void handleRecordStop(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(authRequirementForRecordingAction(RecordingHttpAction::Stop), request, response)) return;
  if (!requireHook(server.recordStopHandler, response, "stop not available")) return;
  answerNotImplemented(response);
}

void handleRecordPause(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(authRequirementForRecordingAction(RecordingHttpAction::Pause), request, response)) return;
  if (!requireHook(server.recordPauseHandler, response, "pause not available")) return;
  answerNotImplemented(response);
}

void handleRecordResume(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(authRequirementForRecordingAction(RecordingHttpAction::Resume), request, response)) {
    return;
  }
  if (!requireHook(server.recordResumeHandler, response, "resume not available")) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
