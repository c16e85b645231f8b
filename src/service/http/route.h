// One route the server registers: method, path pattern, who may call it and
// the handler. The server knows no routes of its own; the API hands it its
// table (src/service/api/route_table.h) before the first start.
//
// Threads: plain constants; read from any thread.
#pragma once

#include "service/http/http_auth.h"
#include "service/http/http_message.h"

namespace corvanta::service {

class HttpServer;

using RouteHandler = void (*)(HttpServer& server, const HttpRequest& request, HttpResponse& response);

struct Route {
  const char* method;   // "GET", "POST", "PUT" or "DELETE"
  const char* pattern;  // ECMAScript in the forms RoutePattern reads, matched against the whole path
  // Who may call it. Informative: each handler authenticates itself (GET
  // /ping never does, the environment routes test for a secret first).
  HttpAuthRequirement requirement;
  RouteHandler handler;
};

}  // namespace corvanta::service
