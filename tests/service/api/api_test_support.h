#pragma once
// Shared by the HTTP server and route tests: a server on a free loopback
// port wired for sign-in as the service host wires it, sign-in tokens, and
// one request sent the way the desktop application sends it.

#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "service/http/http_server.h"
#include "support/test_token.h"

namespace corvanta_test {

inline constexpr char kSessionSecret[] = "test-session-secret-0123456789";

// A JWT-shaped token carrying the payload (the signature is never checked).
std::string makeJwt(const nlohmann::json& payload, bool padded = false);
// A token that expires in a day, with a user id.
std::string validSignInToken();

// Gives the server the API's route table and installs the sign-in test the
// service host installs (a valid stored token means signed in) unless the
// test installed its own, sets the secret (none when empty) and starts on
// port 0.
// Fails the test when the server does not start.
void startServer(corvanta::service::HttpServer& server, const std::string& secret = kSessionSecret);

enum class Credentials { None, Secret, SignedIn };
const char* credentialsName(Credentials credentials);

// Headers of a request with these credentials. SignedIn also stores a valid
// sign-in token; None and Secret leave the token store empty.
httplib::Headers prepareCredentials(Credentials credentials);

struct Answer {
  bool answered = false;  // false: no HTTP answer at all (refused, reset, timed out)
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const;
};

// One request on a new connection. No Accept-Encoding is sent, so the body
// comes back as the server wrote it.
Answer sendRequest(int port, const std::string& method, const std::string& path, const httplib::Headers& headers,
                   const std::string& body = "", const std::string& contentType = "application/json");

// The compact JSON error body the routes answer.
std::string errorBody(const std::string& message);

}  // namespace corvanta_test
