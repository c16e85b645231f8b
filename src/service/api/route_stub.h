// What the route handlers share until each family has its full handler:
// the hook-missing answer and the placeholder answer for everything beyond.
//
// Threads: any; stateless.
#pragma once

#include "service/http/http_server_detail.h"

namespace corvanta::service::api_detail {

// 501 {"error":"not implemented"}: the route authenticates and answers its
// empty-hook case, but its full handler is not built yet.
void answerNotImplemented(httplib::Response& response);

// True when the hook is installed; otherwise answers 503 with `text`.
template <class Hook>
bool requireHook(const Hook& hook, httplib::Response& response, const char* text) {
  if (hook) return true;
  http_server_detail::setErrorResponse(response, 503, text);
  return false;
}

}  // namespace corvanta::service::api_detail
