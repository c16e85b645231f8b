// Malformed bodies against every POST and PUT route of a server without
// hooks; the route families rerun the same helper with their handlers.

#include <gtest/gtest.h>

#include "api_test_support.h"
#include "hostile_bodies.h"
#include "service/http/token_store.h"

namespace {

TEST(HostileBodiesTest, EveryWriteRouteAnswersAndTheServerKeepsServing) {
  corvanta::service::HttpServer server;
  corvanta_test::startServer(server);
  corvanta_test::expectWriteRoutesSurviveHostileBodies(server);
  corvanta::service::TokenStore::instance().clear();
}

}  // namespace
