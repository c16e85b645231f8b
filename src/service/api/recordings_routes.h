// Recordings folder and deletion routes.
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

// GET /api/recordings/path
void handleRecordingsPathGet(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /api/recordings/path
void handleRecordingsPathSet(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /api/recordings/delete
void handleRecordingsDelete(HttpServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace corvanta::service::api
