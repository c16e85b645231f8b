// Recording control routes: start, stop, pause, resume.
// One function per route; the route table registers them in its order.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// POST /api/record/start
void handleRecordStart(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/record/stop
void handleRecordStop(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/record/pause
void handleRecordPause(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/record/resume
void handleRecordResume(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
