#include "service/api/audio_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

void handleAudioDevices(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.audioDevicesProvider, response, "Audio devices provider not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleMicConfigGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.micConfigProvider, response, "Mic config not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleMicConfigSet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.micConfigUpdateHandler, response, "Mic config not available")) return;
  if (!api_detail::requireHook(server.micConfigProvider, response, "Mic config not available")) return;
  api_detail::answerNotImplemented(response);
}

void handlePttGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.pttConfigProvider, response, "PTT not available")) return;
  api_detail::answerNotImplemented(response);
}

void handlePttPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.pttConfigUpdateHandler, response, "PTT not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleMicMeter(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.micMeterProvider, response, "Mic meter not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleMicTest(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.micTestHandler, response, "Mic test not available")) return;
  api_detail::answerNotImplemented(response);
}

void handleMicTestStop(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!api_detail::requireHook(server.micTestStopCallback, response, "Mic test stop not available")) return;
  api_detail::answerNotImplemented(response);
}

}  // namespace corvanta::service::api
