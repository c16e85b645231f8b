// Store-roots route: the folders in which game stores install games.
// One function per route; the route table registers them in its order.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// PUT /api/monitor/store-roots
void handleStoreRootsPut(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
