// Status routes: the combined status document and the recorder object.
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

// GET /api/status: every hook it reads degrades to a fixed member, so it has no empty-hook answer of its own
void handleStatus(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// GET /api/recorder/status
void handleRecorderStatus(HttpServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace corvanta::service::api
