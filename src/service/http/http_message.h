// The request a route handler reads and the response it fills, the
// server's own types: the request as the transport read it (method, target,
// the percent-decoded path, the header fields as sent, the decoded body, the
// pieces of the path its route pattern captured), the response as a status,
// header fields and a body.
//
// Threads: one request and its response belong to one worker at a time.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http/byte_budget.h"

namespace corvanta::service {

// Header fields as sent, in order; names compare without regard to case.
// Their memory is charged to the connection that read them.
using HttpRequestFields = boost::beast::http::basic_fields<ChargedAllocator<char>>;

struct HttpRequest {
  std::string method;   // as sent: "GET", "POST"...
  std::string target;   // the request target as sent
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::string path;     // the target's path, percent-decoded
  std::string query;    // what follows the first "?", as sent
  HttpRequestFields headers;
  std::string body;  // the body with its content codings undone
  // The whole path, then each group its route pattern captured.
  std::vector<std::string> matches;
  ByteCharge bodyCharge;  // what the body's memory took from its connection

  HttpRequest() = default;
  HttpRequest(HttpRequest&&) = default;
  HttpRequest& operator=(HttpRequest&&) = default;

  bool hasHeader(std::string_view name) const;
  // The first field of that name, or "".
  std::string header(std::string_view name) const;
  // Adds a field (for requests made in code, as tests make them).
  void setHeader(std::string_view name, std::string_view value);
  // A query parameter (names and values percent-decoded, "+" a blank): the
  // first of that name, or "".
  bool hasParam(std::string_view name) const;
  std::string param(std::string_view name) const;
};

struct HttpResponse {
  int status = -1;  // unset: 200 once a route handled the request, else 404
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every field of that name (names compare without regard to case).
  void setHeader(std::string_view name, std::string value);
  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;
  void setContent(std::string content, std::string_view contentType);
};

// ASCII case-insensitive equality, for field names and tokens.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// "%XX" sequences decoded (others left as they are); with `plusIsBlank`, a
// "+" becomes a blank, as in a query.
std::string percentDecoded(std::string_view text, bool plusIsBlank);

}  // namespace corvanta::service
