// libFuzzer target: raw bytes through the whole request path of the local
// API as a connection brings them, without a socket: framing and header
// parsing (RequestParser on Boost.Beast), the key's early reading, the
// authentication a coded body needs before it is read, body decoding (once
// the body is whole, into an account of its own, as the transport's
// decoders do), route lookup over the API's route table, authentication, the
// routes' own parsing of what they are sent, the hooks and the answer,
// request after request until one closes the connection. The server is
// signed in and every hook has a stand-in that keeps what it is given and
// gives it back (echo_hooks.h), so bodies reach every route and what one
// request stored comes out in the answers to the next. The first byte says
// how the rest arrives: 0 at once, else in pieces of that many bytes, as a
// client's writes may split it. Whatever the bytes: every answer is a whole
// head, every refusal a status the server gives, no route answers 500, and
// every byte charged to the connection's account is given back once it is
// done. (The transport itself, with sockets, is http_transport_fuzzer's.)
//
// Built only in the sanitized tree (scripts/sanitized-http.sh), with
// -fsanitize=fuzzer,address,undefined.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "echo_hooks.h"
#include "service/api/route_table.h"
#include "service/http/byte_budget.h"
#include "service/http/http_answer.h"
#include "service/http/http_server.h"
#include "service/http/request_parser.h"
#include "service/http/token_store.h"

namespace {

using namespace corvanta::service;

// The key the seeds carry (http_fuzz_seeds writes them with it).
constexpr char kSecret[] = "fuzz-session-secret";
// A sign-in that lasts until 2100 (its signature is never checked).
constexpr char kSignIn[] = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJzdWIiOiJmdXp6IiwiZXhwIjo0MTAyNDQ0ODAwfQ.c2ln";

// The service's server with its routes and secret, every hook a stand-in.
HttpServer& server() {
  static HttpServer* const instance = [] {
    auto* s = new HttpServer();
    s->setRoutes(routeTable());
    s->sessionSecret = kSecret;
    http_test::installEchoHooks(*s);
    return s;
  }();
  return *instance;
}

const RequestParser::KeyTest& keyTest() {
  static const RequestParser::KeyTest test = [](std::string_view key) { return server().isSessionSecret(key); };
  return test;
}

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "http_request_fuzzer: %s\n", what);
  __builtin_trap();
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

// The answer's status.
int answer(HttpRequest request, bool keepOpen) {
  const Router router = [](HttpRequest& r, HttpResponse& a) { return server().serve(r, a); };
  const AnswerBytes bytes = answerRequest(request, router, HttpServer::answerHeaders(), AnswerForm{!keepOpen});
  check(bytes.head.rfind("HTTP/1.1 ", 0) == 0, "an answer without a status line");
  check(bytes.head.size() >= 4 && bytes.head.compare(bytes.head.size() - 4, 4, "\r\n\r\n") == 0 &&
            bytes.head.find("\r\n\r\n") == bytes.head.size() - 4,
        "an answer's head that does not end once, at its end");
  const int status = std::atoi(bytes.head.c_str() + 9);
  // A route's own failure is a finding (a handler that threw, or a hook
  // it could not reach).
  check(status != 500, "a route answered 500");
  return status;
}

// One connection's bytes, the way the transport reads them.
class Connection {
 public:
  explicit Connection(ByteBudget& budget) : budget_(budget), account_(&budget, 8192) {}
  ~Connection() {
    parser_.reset();
    check(account_.held() == 0, "bytes still charged to a connection that has gone");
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
      check(isRefusal(p.refusal()), "a refusal the server never gives");
      parser_.reset();
      account_.forgetPromise();
      return false;
    }
    if (!headSeen_ && p.headDone()) {
      headSeen_ = true;
      // A coded body is read only for a request that passed
      // authentication; the others are answered now, and closed.
      if (!p.codings().empty()) {
        HttpRequest head = p.head();
        HttpResponse refusal;
        if (!server().mayDecode(head, refusal)) {
          check(refusal.status == 401 || refusal.status == 503, "a coded body refused otherwise than 401 or 503");
          parser_.reset();
          account_.forgetPromise();
          return false;
        }
      }
      // A body with a length waits for a promise of its size; here there
      // is always room (one connection).
      if (p.state() == RequestParser::State::Body && p.lengthToHold() > 0 && !account_.keyed()) {
        check(account_.promise(p.lengthToHold()), "no promise for a body on a connection of its own");
      }
    }
    if (p.state() == RequestParser::State::Done) {
      const bool keepOpen = p.keepsOpen();
      const std::vector<BodyDecoder::Coding> codings = p.codings();
      const bool keyed = account_.keyed();
      HttpRequest request = p.take();
      parser_.reset();
      account_.forgetPromise();
      if (codings.empty()) {
        answer(std::move(request), keepOpen);
        return keepOpen;
      }
      ByteAccount decodedAccount(&budget_, 0);
      decodedAccount.setKeyed(keyed);
      {
        std::string decoded;
        ByteCharge decodedCharge(&decodedAccount);
        const int refusal = decodeBody(codings, request.body, RequestParser::Limits{}.bodyBytes, decodedAccount,
                                       decoded, decodedCharge);
        if (refusal != 0) {
          check(isRefusal(refusal), "a body refused with a status the server never gives");
          return false;
        }
        request.body = std::move(decoded);
        request.bodyCharge = std::move(decodedCharge);
        answer(std::move(request), keepOpen);
      }
      check(decodedAccount.held() == 0, "a decoded body's bytes still charged after its answer");
      return keepOpen;
    }
    return !p.starved();
  }

  ByteBudget& budget_;
  ByteAccount account_;
  std::optional<RequestParser> parser_;
  std::string pending_;
  bool headSeen_ = false;
};

}  // namespace

// Before the first input: the wiring reaches the routes' bodies (a change
// that left a route at 401 or 503 would leave it unfuzzed).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TokenStore::instance().setToken(kSignIn);
  const std::string key = std::string("X-Api-Key: ") + kSecret + "\r\n";
  const std::string games = R"({"targets":[{"name":"Game","exe":"game.exe","gameStoreId":"g1"}]})";
  for (const auto& [bytes, status] : std::vector<std::pair<std::string, int>>{
           {"PUT /api/monitor/targets HTTP/1.1\r\nHost: h\r\n" + key + "Content-Length: " +
                std::to_string(games.size()) + "\r\n\r\n" + games, 200},
           {"GET /api/games/game.exe HTTP/1.1\r\nHost: h\r\n" + key + "\r\n", 200},
           {"POST /api/record/start HTTP/1.1\r\nHost: h\r\n" + key + "\r\n", 200}}) {
    ByteAccount account;
    RequestParser parser(account, RequestParser::Limits{}, &keyTest());
    for (size_t used = 0, n = 1; used < bytes.size() && n > 0;) {
      n = parser.feed(std::string_view(bytes).substr(used));
      used += n;
    }
    check(parser.state() == RequestParser::State::Done, "a request of the wiring check was not read whole");
    if (answer(parser.take(), true) != status) {
      std::fprintf(stderr, "http_request_fuzzer: %s answered otherwise than %d\n", bytes.substr(0, 40).c_str(), status);
      __builtin_trap();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Each input starts signed in, with stand-ins that hold nothing yet.
  TokenStore::instance().setToken(kSignIn);
  http_test::resetEchoHooks();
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
  check(budget.drawn() == 0 && budget.promised() == 0, "bytes still drawn or promised after the connection");
  return 0;
}
