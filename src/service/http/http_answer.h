// The request the handlers read and the bytes their answer becomes, exactly
// as the API has always served them through cpp-httplib 0.11: the path
// percent-decoded, the query as parameters, the peer in REMOTE_ADDR and
// friends; the answer with its default headers, Connection or Keep-Alive,
// Content-Type and Content-Length filled in, Range applied, the body
// compressed when the client accepts gzip or br and the type is text.
//
// Threads: any; plain functions of their arguments.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

namespace corvanta::service {

struct PeerAddresses {
  std::string remoteAddress;
  int remotePort = 0;
  std::string localAddress;
  int localPort = 0;
};

// Fills in what the handlers read beyond the parsed request line, fields and
// body (method, target, version, headers and body set). 0, or the status
// that answers the request without a route: 400 for a target with more than
// one "?", 416 for a Range it cannot read.
int completeRequest(httplib::Request& request, const PeerAddresses& peer);

struct AnswerForm {
  bool close = false;             // the connection closes after this answer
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

// The whole answer; the body is moved out of `response`. `routed`: a route
// handled the request (its status defaults to 200, Range and compression
// apply); otherwise the status defaults to 404.
AnswerBytes writeAnswer(const httplib::Request& request, httplib::Response& response, bool routed,
                        const AnswerForm& form);

// An answer without a route or body that closes the connection (the
// transport's own refusals), carrying the default headers.
AnswerBytes refusalAnswer(int status, const httplib::Headers& defaultHeaders);

// The reason phrase the API has always sent with a status.
const char* statusText(int status);

}  // namespace corvanta::service
