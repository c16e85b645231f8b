// What several route families share beyond the HTTP core's helpers.
//
// Threads: any; stateless.
#pragma once

#include <string>

#include "service/http/http_server_detail.h"

namespace corvanta::service::api_detail {

// True when the hook is installed; otherwise answers 503 with `text`.
template <class Hook>
bool requireHook(const Hook& hook, httplib::Response& response, const char* text) {
  if (hook) return true;
  http_server_detail::setErrorResponse(response, 503, text);
  return false;
}

// The answer to an update a hook accepted or refused: `answer` with 200, or
// with its "error" and 409 when the hook refused and said why.
void sendUpdateAnswer(httplib::Response& response, nlohmann::json answer, bool ok, const std::string& error);

}  // namespace corvanta::service::api_detail
