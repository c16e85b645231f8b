#include "service/api/encoder_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

void handleEncodersList(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  api_detail::answerNotImplemented(response);
}

void handleEncoderSelect(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  api_detail::answerNotImplemented(response);
}

}  // namespace corvanta::service::api
