#include "service/api/audio_routes.h"

#include <cstdint>
#include <string>

#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "util/logger.h"

namespace corvanta::service::api {

using api_detail::requireHook;
using api_detail::sendDocument;
using http_server_detail::sendJsonResponse;
using nlohmann::json;

namespace {

constexpr int kDefaultMicTestSeconds = 5;

}  // namespace

void handleAudioDevices(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.audioDevicesProvider, response, "Audio devices provider not available")) return;
  sendDocument(response, server.audioDevicesProvider(), true);
}

void handleMicConfigGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.micConfigProvider, response, "Mic config not available")) return;
  sendDocument(response, server.micConfigProvider(), true);
}

void handleMicConfigSet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!server.micConfigUpdateHandler || !server.micConfigProvider) {
    http_server_detail::setErrorResponse(response, 503, "Mic config not available");
    return;
  }
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    // The hook takes the whole body and picks the members it knows.
    const HttpServer::MicConfigSetResult result = server.micConfigUpdateHandler(body);
    if (result.ok) {
      LOG_EVENT(util::LogLevel::INFO, "http.request",
                {{"method", "POST"}, {"path", "/api/audio/mic-config"}, {"status", "ok"}});
      sendJsonResponse(response, json{{"success", true}, {"config", server.micConfigProvider()}});
      return;
    }
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "POST"}, {"path", "/api/audio/mic-config"}, {"status", "rejected"}, {"reason", result.reason}});
    sendJsonResponse(response,
                     json{{"success", false},
                          {"reason", result.reason},
                          {"message", result.message},
                          {"config", server.micConfigProvider()}},
                     result.status > 0 ? result.status : 403);
  });
}

void handlePttGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.pttConfigProvider, response, "PTT not available")) return;
  sendDocument(response, server.pttConfigProvider(), true);
}

void handlePttPut(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.pttConfigUpdateHandler, response, "PTT not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    // The hook answers the configuration push-to-talk actually took, which
    // may differ from the request (an unknown key switches it off).
    const json effective = server.pttConfigUpdateHandler(body);
    LOG_EVENT(util::LogLevel::INFO, "http.request", {{"method", "PUT"}, {"path", "/api/ptt"}, {"status", "ok"}});
    sendJsonResponse(response, effective);
  });
}

void handleMicMeter(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.micMeterProvider, response, "Mic meter not available")) return;
  sendDocument(response, server.micMeterProvider(), false);
}

void handleMicTest(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.micTestHandler, response, "Mic test not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    // Only a JSON integer counts; the hook bounds the length it records.
    // Integers beyond 32 bits saturate rather than wrap to a short clip.
    int seconds = kDefaultMicTestSeconds;
    if (const json* value = api_detail::memberOfType(body, {"seconds"}, &json::is_number_integer)) {
      seconds = *http_server_detail::saturatingInteger<int32_t>(*value);
    }
    std::string path;
    std::string error;
    if (!server.micTestHandler(seconds, path, error)) {
      http_server_detail::setErrorResponse(response, 409, error.empty() ? "mic test failed" : error);
      return;
    }
    sendJsonResponse(response, json{{"success", true}, {"path", path}, {"seconds", seconds}});
  });
}

void handleMicTestStop(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.micTestStopCallback, response, "Mic test stop not available")) return;
  server.micTestStopCallback();
  sendJsonResponse(response, json{{"success", true}});
}

}  // namespace corvanta::service::api
