#include "service/api/store_roots_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleStoreRootsPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.storeRootsUpdateHandler, response, "Store roots update not available")) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
