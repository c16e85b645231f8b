// The fixed HTML page of GET /api/docs: what the API is for, sample bodies of
// the routes a client reads most, and every route with who may call it.
// Static text; a route added to the table needs its line here too (the route
// tests check that every registered route is named).
#pragma once

namespace corvanta::service::api_detail {

extern const char kDocsPage[];

}  // namespace corvanta::service::api_detail
