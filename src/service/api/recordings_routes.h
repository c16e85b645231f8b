// Recordings folder and deletion routes.
// One function per route; the route table registers them in its order.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// GET /api/recordings/path
void handleRecordingsPathGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/recordings/path
void handleRecordingsPathSet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/recordings/delete
void handleRecordingsDelete(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
