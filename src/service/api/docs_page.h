// The HTML page of GET /api/docs: what the API is for, which answers are
// indented, sample bodies of the routes a client reads most, and every route
// with who may call it. Static text but for the port the service listens on;
// a route added to the table needs its line here too (the route tests check
// that every registered route is named).
#pragma once

#include <string>

namespace corvanta::service::api_detail {

// The page, naming `port` wherever it shows the service's address.
std::string docsPage(int port);

}  // namespace corvanta::service::api_detail
