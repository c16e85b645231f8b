// From a parsed request to the bytes of its answer: the path and query
// split off the target (the path percent-decoded by our own code), the
// route run, and the answer written as the API has always written it:
// status line, the default headers and the route's, Connection or
// Keep-Alive, Content-Type and Content-Length filled in, the body gzip
// compressed (bounded, by zlib) when the client accepts gzip and the type
// is text. Range is ignored: every answer is whole (RFC 9110 14.2 lets a
// server answer 200 with the whole body), which is all a JSON API needs.
//
// Threads: any; plain functions of their arguments.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "service/http/http_message.h"

namespace corvanta::service {

// Runs a request through the routes: true when a route handled it.
using Router = std::function<bool(HttpRequest& request, HttpResponse& response)>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct AnswerForm {
  bool close = false;              // the connection closes after this answer
  bool keepAliveOfHttp10 = false;  // an HTTP/1.0 client asked to keep it
  int keepAliveSeconds = 5;
  size_t keepAliveMax = 100;
};

// An answer as it goes on the wire: the status line and header fields, then
// the body (none for HEAD), kept apart so that a large body is not copied.
struct AnswerBytes {
  std::string head;
  std::string body;
  size_t size() const { return head.size() + body.size(); }
};

// Splits the target into path and query at its first "?" and decodes the
// path. 0, or the status that answers the request without a route (400 for
// a target without a path).
int completeRequest(HttpRequest& request);

// The whole answer to a parsed request: completeRequest, the router (an
// exception that escapes it is answered 500 with its text in
// "EXCEPTION_WHAT"), then writeAnswer. The response starts with `defaults`.
AnswerBytes answerRequest(HttpRequest& request, const Router& router, const HeaderList& defaults,
                          const AnswerForm& form);
// The same into `out`, whose memory is reused: a body of up to
// kCopiedBodyBytes is copied into it, a larger one moved.
void answerRequest(HttpRequest& request, const Router& router, const HeaderList& defaults, const AnswerForm& form,
                   AnswerBytes& out);
inline constexpr size_t kCopiedBodyBytes = 4096;

// The bytes of a response; the body is moved out of it. `routed`: a route
// handled the request (its status defaults to 200, compression applies);
// otherwise the status defaults to 404.
AnswerBytes writeAnswer(const HttpRequest& request, HttpResponse& response, bool routed, const AnswerForm& form);
void writeAnswer(const HttpRequest& request, HttpResponse& response, bool routed, const AnswerForm& form,
                 AnswerBytes& out);

// An answer without a route or body that closes the connection (the
// transport's own refusals), carrying the default headers.
AnswerBytes refusalAnswer(int status, const HeaderList& defaults);

// "HTTP/1.1 100 Continue" and its blank line.
const std::string& continueAnswer();

// The reason phrase the API has always sent with a status.
const char* statusText(int status);

}  // namespace corvanta::service
