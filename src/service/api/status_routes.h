// Status routes: the combined status document and the recorder object.
// One function per route; the route table registers them in its order.
#pragma once

#include <nlohmann/json.hpp>

#include "service/http/hook_records.h"

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// GET /api/status: every hook it reads degrades to a fixed member, so it has no empty-hook answer of its own
void handleStatus(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/recorder/status
void handleRecorderStatus(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api

namespace corvanta::service::api::status_routes_detail {

// The recorder object of both status routes.
nlohmann::json recorderToJson(const RecorderStatus& status);
// The uploader object of GET /api/status, and the body of GET /api/uploader/status.
nlohmann::json uploaderToJson(const UploaderStatus& status);

}  // namespace corvanta::service::api::status_routes_detail
