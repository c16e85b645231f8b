// Encoder routes: the registered video encoders and the selection, and the
// JSON form of one encoder.
// One function per route; the route table registers them in its order.
#pragma once

#include <nlohmann/json.hpp>

#include "app/encode/media_types.h"

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::http_server_detail {

// {"available", "caps", "id", "reason"}: ids beginning "nvenc_" are available
// only with an NVIDIA GPU, "amf_" ones never; everything else is.
nlohmann::json encoderDescriptorToJson(const app::encode::VideoEncoderDescriptor& descriptor);

}  // namespace corvanta::service::http_server_detail

namespace corvanta::service::api {

// GET /api/encoders
void handleEncodersList(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/encoders/select
void handleEncoderSelect(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
