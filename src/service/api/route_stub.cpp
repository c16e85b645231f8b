#include "service/api/route_stub.h"

#include <httplib.h>

namespace corvanta::service::api_detail {

void answerNotImplemented(httplib::Response& response) {
  http_server_detail::setErrorResponse(response, 501, "not implemented");
}

}  // namespace corvanta::service::api_detail
