#include "api_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

#include "service/api/route_table.h"
#include "service/http/token_store.h"

namespace corvanta_test {

using corvanta::service::HttpServer;
using corvanta::service::TokenStore;

std::string makeJwt(const nlohmann::json& payload, bool padded) {
  return base64Url(R"({"alg":"HS256","typ":"JWT"})", padded) + "." + base64Url(payload.dump(), padded) +
         ".c2lnbmF0dXJl";
}

std::string validSignInToken() {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return makeJwt({{"sub", "user-1"}, {"exp", now + 86400}});
}

void startServer(HttpServer& server, const std::string& secret) {
  server.setRoutes(corvanta::service::routeTable());
  server.sessionSecret = secret;
  if (!server.authenticatedProvider) {
    server.authenticatedProvider = [] { return TokenStore::instance().hasValidToken(); };
  }
  ASSERT_TRUE(server.start(0)) << "the server did not start";
  ASSERT_GT(server.boundPort(), 0);
}

const char* credentialsName(Credentials credentials) {
  switch (credentials) {
    case Credentials::None:
      return "no credentials";
    case Credentials::Secret:
      return "secret only";
    case Credentials::SignedIn:
      return "signed in";
  }
  return "?";
}

httplib::Headers prepareCredentials(Credentials credentials) {
  if (credentials == Credentials::SignedIn) {
    TokenStore::instance().setToken(validSignInToken());
  } else {
    TokenStore::instance().clear();
  }
  if (credentials == Credentials::None) return {};
  return {{"X-Api-Key", kSessionSecret}};
}

std::string Answer::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Answer sendRequest(int port, const std::string& method, const std::string& path, const httplib::Headers& headers,
                   const std::string& body, const std::string& contentType) {
  httplib::Client client("127.0.0.1", port);
  client.set_decompress(false);
  client.set_connection_timeout(5);
  client.set_read_timeout(20);
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.headers = headers;
  // An empty Accept-Encoding keeps the answer uncompressed.
  request.headers.emplace("Accept-Encoding", "");
  if (!body.empty() || method == "POST" || method == "PUT") {
    request.body = body;
    request.headers.emplace("Content-Type", contentType);
  }
  Answer answer;
  auto result = client.send(request);
  if (!result) return answer;
  answer.answered = true;
  answer.status = result->status;
  answer.body = result->body;
  answer.headers = result->headers;
  return answer;
}

std::string errorBody(const std::string& message) { return nlohmann::json{{"error", message}}.dump(); }

}  // namespace corvanta_test
