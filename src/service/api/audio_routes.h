// Audio routes: input devices, microphone configuration, meter and test clip, push-to-talk.
// One function per route; the route table registers them in its order.
// Threads: HTTP workers, several at once. No state and no lock of their own:
// the service host guards the microphone settings and push-to-talk its own.
// A microphone test holds its worker for the whole clip.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// GET /api/audio/devices
void handleAudioDevices(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/audio/mic-config
void handleMicConfigGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/audio/mic-config
void handleMicConfigSet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/ptt
void handlePttGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// PUT /api/ptt
void handlePttPut(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/audio/mic-meter
void handleMicMeter(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/audio/mic-test
void handleMicTest(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/audio/mic-test/stop
void handleMicTestStop(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
