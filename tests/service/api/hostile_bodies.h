#pragma once
// Malformed request bodies against every POST and PUT route of the table.
// Route tests rerun it against their server with real handlers installed:
//   corvanta::service::HttpServer server;  ... install hooks ...
//   corvanta_test::startServer(server);
//   corvanta_test::expectWriteRoutesSurviveHostileBodies(server);

#include <string>
#include <vector>

#include "service/http/http_server.h"

namespace corvanta_test {

struct HostileBody {
  const char* name;
  std::string body;
};

// Not JSON, truncated, wrong types, huge numbers, invalid UTF-8, a megabyte
// of nesting and the like; each at most 1 MiB, so it reaches the handler.
std::vector<HostileBody> hostileBodies();

// Signed in with the test secret, sends every hostile body to every POST and
// PUT route (but POST /shutdown, which ignores its body and would end the
// service) and expects a complete answer each time: never a 500, and an
// {"error": text} body with a non-empty text for every 4xx and 5xx. Then GET
// /ping must still answer 200. The server must run as startServer leaves it.
void expectWriteRoutesSurviveHostileBodies(corvanta::service::HttpServer& server);

}  // namespace corvanta_test
