#include "service/api/audio_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleAudioDevices(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.audioDevicesProvider, response, "Audio devices provider not available")) return;
  answerNotImplemented(response);
}

void handleMicConfigGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.micConfigProvider, response, "Mic config not available")) return;
  answerNotImplemented(response);
}

void handleMicConfigSet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.micConfigUpdateHandler, response, "Mic config not available")) return;
  if (!requireHook(server.micConfigProvider, response, "Mic config not available")) return;
  answerNotImplemented(response);
}

void handlePttGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.pttConfigProvider, response, "PTT not available")) return;
  answerNotImplemented(response);
}

void handlePttPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.pttConfigUpdateHandler, response, "PTT not available")) return;
  answerNotImplemented(response);
}

void handleMicMeter(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.micMeterProvider, response, "Mic meter not available")) return;
  answerNotImplemented(response);
}

void handleMicTest(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.micTestHandler, response, "Mic test not available")) return;
  answerNotImplemented(response);
}

void handleMicTestStop(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.micTestStopCallback, response, "Mic test stop not available")) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
