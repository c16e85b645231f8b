#pragma once
// A server for the route family tests: install the fake hooks on `server`,
// call start(), then send requests signed in (or with other credentials).

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "api_test_support.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"

namespace corvanta_test {

class RouteFamilyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server.stop();
    corvanta::service::TokenStore::instance().clear();
  }

  void start(const std::string& secret = kSessionSecret) { startServer(server, secret); }

  Answer send(const std::string& method, const std::string& path, const std::string& body = "",
              Credentials credentials = Credentials::SignedIn) {
    return sendRequest(server.boundPort(), method, path, prepareCredentials(credentials), body);
  }

  corvanta::service::HttpServer server;
};

// The answer's body parsed, or a discarded value when it is not JSON.
inline nlohmann::json parsed(const Answer& answer) { return nlohmann::json::parse(answer.body, nullptr, false); }

}  // namespace corvanta_test
