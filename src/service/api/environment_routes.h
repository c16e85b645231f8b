// Environment and hardware routes: the environment check, the GPU adapter
// record and the recording-hardware snapshot. All three refuse to work while
// the service has no session secret, whatever the authentication policy says.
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

// GET /api/environment/check
void handleEnvironmentCheck(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// GET /api/environment/adapter
void handleEnvironmentAdapter(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// GET /api/hw/snapshot
void handleHwSnapshot(HttpServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace corvanta::service::api
