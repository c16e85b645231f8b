#include "service/api/route_support.h"

#include <httplib.h>

namespace corvanta::service::api_detail {

void sendUpdateAnswer(httplib::Response& response, nlohmann::json answer, bool ok, const std::string& error) {
  int status = 200;
  if (!ok && !error.empty()) {
    answer["error"] = error;
    status = 409;
  }
  http_server_detail::sendJsonResponse(response, answer, status);
}

}  // namespace corvanta::service::api_detail
