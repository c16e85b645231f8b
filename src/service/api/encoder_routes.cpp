#include "service/api/encoder_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleEncodersList(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  answerNotImplemented(response);
}

void handleEncoderSelect(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
