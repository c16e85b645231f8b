// The 82 routes of the local API in registration order, and the three
// headers every answer carries. HttpServer::setupRoutes registers them; the
// handlers live in src/service/api/, one file per route family.
//
// Threads: the table is a constant; read from any thread.
#pragma once

#include <span>

#include "service/http/http_auth.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace corvanta::service {

class HttpServer;

namespace cors {
inline constexpr char ALLOW_ORIGIN[] = "*";
inline constexpr char ALLOW_METHODS[] = "GET, POST, PUT, DELETE, OPTIONS";
inline constexpr char ALLOW_HEADERS[] = "Authorization, Content-Type, X-Api-Key";
}  // namespace cors

using RouteHandler = void (*)(HttpServer& server, const httplib::Request& request, httplib::Response& response);

struct Route {
  const char* method;   // "GET", "POST", "PUT" or "DELETE"
  const char* pattern;  // ECMAScript, matched against the whole path
  // Who may call it. Informative: each handler authenticates itself (GET
  // /ping never does, the environment routes test for a secret first).
  HttpAuthRequirement requirement;
  RouteHandler handler;
};

std::span<const Route> routeTable();

}  // namespace corvanta::service
