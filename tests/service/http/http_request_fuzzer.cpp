// libFuzzer target: raw bytes through the whole request path of the local
// API as a connection brings them, without a socket: framing and header
// parsing (RequestParser on Boost.Beast), body decoding, route lookup over
// the API's route table, authentication and the answer, request after
// request until one closes the connection. The first byte says how the
// rest arrives: 0 at once, else in pieces of that many bytes, as a client's
// writes may split it. Whatever the bytes: every answer is a whole head,
// every refusal a status the server gives, and every byte charged to the
// connection's account is given back once it is done.
//
// Built only in the sanitized tree (scripts/sanitized-http.sh), with
// -fsanitize=fuzzer,address,undefined.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/route_table.h"
#include "service/http/byte_budget.h"
#include "service/http/http_answer.h"
#include "service/http/http_server.h"
#include "service/http/request_parser.h"

namespace {

using namespace corvanta::service;

// The key the seeds carry (http_fuzz_seeds writes them with it).
constexpr char kSecret[] = "fuzz-session-secret";

// The service's server with its routes and secret and no hooks: the routes
// answer as they do before anything is wired (503, or a fallback).
HttpServer& server() {
  static HttpServer* const instance = [] {
    auto* s = new HttpServer();
    s->setRoutes(routeTable());
    s->sessionSecret = kSecret;
    return s;
  }();
  return *instance;
}

const RequestParser::KeyTest& keyTest() {
  static const RequestParser::KeyTest test = [](std::string_view key) { return server().isSessionSecret(key); };
  return test;
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool isRefusal(int status) {
  switch (status) {
    case 400:
    case 413:
    case 414:
    case 415:
    case 431:
    case 501:
    case 503:
      return true;
    default:
      return false;
  }
}

void answer(HttpRequest request, bool keepOpen) {
  const Router router = [](HttpRequest& r, HttpResponse& a) { return server().serve(r, a); };
  const AnswerBytes bytes = answerRequest(request, router, HttpServer::answerHeaders(), AnswerForm{!keepOpen});
  check(bytes.head.rfind("HTTP/1.1 ", 0) == 0);
  check(bytes.head.size() >= 4 && bytes.head.compare(bytes.head.size() - 4, 4, "\r\n\r\n") == 0);
  check(bytes.head.find("\r\n\r\n") == bytes.head.size() - 4);
}

// One connection's bytes, the way the transport reads them.
class Connection {
 public:
  explicit Connection(ByteBudget& budget) : account_(&budget, 8192) {}
  ~Connection() {
    parser_.reset();
    check(account_.held() == 0);  // every charge given back
  }

  // False once the connection would be closed.
  bool bytes(std::string_view more) {
    pending_.append(more);
    for (;;) {
      if (!parser_) {
        parser_.emplace(account_, RequestParser::Limits{}, &keyTest());
        headSeen_ = false;
      }
      const size_t used = parser_->feed(pending_);
      pending_.erase(0, used);
      if (!step()) return false;
      if (parser_ && (used == 0 || pending_.empty())) return true;
    }
  }

  void end() {
    if (!parser_ || !parser_->begun()) return;
    parser_->endOfInput();
    step();
  }

 private:
  // What the transport does after a feed; false when it would close.
  bool step() {
    RequestParser& p = *parser_;
    if (p.state() == RequestParser::State::Refused) {
      check(isRefusal(p.refusal()));
      parser_.reset();
      account_.forgetPromise();
      return false;
    }
    if (!headSeen_ && p.headDone()) {
      headSeen_ = true;
      // A body with a length waits for a promise of its size; here there
      // is always room (one connection).
      if (p.state() == RequestParser::State::Body && p.lengthToHold() > 0 && !account_.keyed()) {
        check(account_.promise(p.lengthToHold()));
      }
    }
    if (p.state() == RequestParser::State::Done) {
      const bool keepOpen = p.keepsOpen();
      answer(p.take(), keepOpen);
      parser_.reset();
      account_.forgetPromise();
      return keepOpen;
    }
    return !p.starved();
  }

  ByteAccount account_;
  std::optional<RequestParser> parser_;
  std::string pending_;
  bool headSeen_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] == 0 ? size : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ByteBudget budget(16u << 20, 8u << 20);
  {
    Connection connection(budget);
    bool open = true;
    for (size_t at = 0; at < input.size() && open; at += step) {
      open = connection.bytes(input.substr(at, step));
    }
    if (open) connection.end();
  }
  // Everything the connection held went back with it.
  check(budget.drawn() == 0 && budget.promised() == 0);
  return 0;
}
