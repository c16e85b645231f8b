// Store-roots route: the folders in which game stores install games.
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

// PUT /api/monitor/store-roots
void handleStoreRootsPut(HttpServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace corvanta::service::api
