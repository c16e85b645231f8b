// Recording control routes: start, stop, pause, resume.
// One function per route; the route table registers them in its order.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace corvanta::service {
class HttpServer;
}  // namespace corvanta::service

namespace corvanta::service::api {

// POST /api/record/start
void handleRecordStart(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /api/record/stop
void handleRecordStop(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /api/record/pause
void handleRecordPause(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /api/record/resume
void handleRecordResume(HttpServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace corvanta::service::api
