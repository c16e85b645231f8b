// Encoder routes: the registered video encoders and the selection.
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

// GET /api/encoders
void handleEncodersList(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /api/encoders/select
void handleEncoderSelect(HttpServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace corvanta::service::api
