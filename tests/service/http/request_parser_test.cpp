// The request parser on its own, without sockets: every limit at its value
// and one past it, the same requests however the bytes are split, trailer
// fields dropped, and every byte it charged given back once the request
// is gone.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "raw_connection.h"
#include "service/http/byte_budget.h"
#include "service/http/request_parser.h"
#include "support/hostile_http.h"

namespace {

using corvanta::service::ByteAccount;
using corvanta::service::ByteBudget;
using corvanta::service::HttpRequest;
using corvanta::service::RequestParser;
using State = RequestParser::State;

// What came of feeding a connection's bytes: each request whole, or the
// status that refused one.
struct Outcome {
  std::vector<HttpRequest> requests;
  int refusal = 0;
};

// Feeds `bytes` in pieces of `step` (0: all at once), as a connection
// would, then ends the input when `endInput`. A body's codings are undone
// once it is whole, as the transport's decoders do.
Outcome parse(ByteAccount& account, const std::string& bytes, size_t step = 0, bool endInput = false) {
  Outcome out;
  std::string pending;
  auto parser = std::make_unique<RequestParser>(account);
  size_t at = 0;
  auto take = [&] {
    const auto codings = parser->codings();
    HttpRequest request = parser->take();
    if (!codings.empty()) {
      std::string decoded;
      corvanta::service::ByteCharge charge(&account);
      const int refusal = corvanta::service::decodeBody(codings, request.body, RequestParser::Limits{}.bodyBytes,
                                                        account, decoded, charge);
      if (refusal != 0) {
        out.refusal = refusal;
        return false;
      }
      request.body = std::move(decoded);
      request.bodyCharge = std::move(charge);
    }
    out.requests.push_back(std::move(request));
    return true;
  };
  auto drain = [&] {
    for (;;) {
      const size_t used = parser->feed(pending);
      pending.erase(0, used);
      if (parser->state() == State::Refused) {
        out.refusal = parser->refusal();
        return false;
      }
      if (parser->state() != State::Done) {
        if (used > 0 && !pending.empty()) continue;  // it stops after the head
        return true;
      }
      if (!take()) return false;
      parser = std::make_unique<RequestParser>(account);
      if (pending.empty()) return true;
    }
  };
  while (at < bytes.size()) {
    const size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - at);
    pending.append(bytes, at, n);
    at += n;
    if (!drain()) return out;
  }
  if (endInput && parser->begun()) {
    parser->endOfInput();
    if (parser->state() == State::Done) take();
    if (parser->state() == State::Refused) out.refusal = parser->refusal();
  }
  return out;
}

std::string gzipped(const std::string& data) { return corvanta_test::zlibCompressed(data, 31); }

std::string fields(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

// A line of exactly `bytes` with its CR LF.
std::string line(const std::string& start, size_t bytes) { return start + std::string(bytes - start.size() - 2, 'a') + "\r\n"; }

std::string ranges(size_t count) {
  std::string out = "0-0";
  for (size_t i = 1; i < count; ++i) out += ",0-0";
  return out;
}

TEST(RequestParser, EachLimitAtItsValueIsReadAndOnePastItRefused) {
  const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n";
  const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::string mib(1048576, ' ');
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: read whole
  };
  const std::vector<Case> cases = {
      {"a request line of 8 KiB", "GET /" + std::string(8192 - 16, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"a request line of 8 KiB and a byte", "GET /" + std::string(8193 - 16, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       414},
      {"a header line of 8 KiB", get + line("X: ", 8192) + "\r\n", 0},
      {"a header line of 8 KiB and a byte", get + line("X: ", 8193) + "\r\n", 431},
      {"32 KB of Range, 8,000 ranges", get + "Range: bytes=" + ranges(8000) + "\r\n\r\n", 431},
      {"100 header fields", get + fields(99) + "\r\n", 0},
      {"101 header fields", get + fields(100) + "\r\n", 431},
      {"13,000 tiny header fields", get + [] {
         std::string tiny;
         for (int i = 0; i < 13000; ++i) tiny += "a:\r\n";
         return tiny;
       }() + "\r\n", 431},
      {"a head of 64 KiB", "GET /x HTTP/1.1\r\n" + [] {
         std::string head;
         while (head.size() + 17 + 8000 + 2 <= 65536) head += line("X" + std::to_string(head.size()) + ": ", 8000);
         return head + line("Host: ", 65536 - 17 - 2 - head.size());
       }() + "\r\n", 0},
      {"a head of 64 KiB and a byte", "GET /x HTTP/1.1\r\n" + [] {
         std::string head;
         while (head.size() + 17 + 8000 + 2 <= 65537) head += line("X" + std::to_string(head.size()) + ": ", 8000);
         return head + line("Host: ", 65537 - 17 - 2 - head.size());
       }() + "\r\n", 431},
      {"no Host in HTTP/1.1", "GET /x HTTP/1.1\r\n\r\n", 400},
      {"no Host in HTTP/1.0", "GET /x HTTP/1.0\r\n\r\n", 0},
      {"two Hosts", get + "Host: h\r\n\r\n", 400},
      {"two Hosts in HTTP/1.0", "GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a Host with a path", "GET /x HTTP/1.1\r\nHost: h/x\r\n\r\n", 400},
      {"a Host with a blank", "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"a Host with a port", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 0},
      {"an IPv6 Host", "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 0},
      {"a body of 1 MiB", post + "Content-Length: 1048576\r\n\r\n" + mib, 0},
      {"a body of 1 MiB and a byte", post + "Content-Length: 1048577\r\n\r\n" + mib + " ", 413},
      {"two codings", post + "Content-Encoding: gzip, identity\r\nContent-Length: " +
                          std::to_string(gzipped("{}").size()) + "\r\n\r\n" + gzipped("{}"), 0},
      {"three codings in one field", post + "Content-Encoding: gzip, gzip, gzip\r\nContent-Length: 2\r\n\r\n{}", 415},
      {"three codings in three fields",
       post + "Content-Encoding: identity\r\nContent-Encoding: identity\r\nContent-Encoding: gzip\r\n"
              "Content-Length: 2\r\n\r\n{}", 415},
      {"64 codings of br", post + "Content-Encoding: br" + [] {
         std::string more;
         for (int i = 1; i < 64; ++i) more += ", br";
         return more;
       }() + "\r\nContent-Length: 2\r\n\r\n{}", 415},
      {"2,000 codings of gzip", post + "Content-Encoding: gzip" + [] {
         std::string more;
         for (int i = 1; i < 2000; ++i) more += ", gzip";
         return more;
       }() + "\r\nContent-Length: 2\r\n\r\n{}", 431},
      {"three codings without a body", get + "Content-Encoding: gzip, gzip, gzip\r\n\r\n", 0},
      {"64 KiB of chunk framing",
       post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(65536 - 10, '0') + "1\r\na\r\n0\r\n\r\n", 0},
      {"64 KiB and a byte of chunk framing",
       post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(65536 - 9, '0') + "1\r\na\r\n0\r\n\r\n", 413},
      {"100 fields with the trailer",
       post + fields(97) + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + fields(1) + "\r\n", 0},
      {"101 fields with the trailer",
       post + fields(97) + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + fields(2) + "\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteAccount account;
    {
      const Outcome out = parse(account, c.bytes);
      EXPECT_EQ(out.refusal, c.status);
      if (c.status == 0) {
        EXPECT_EQ(out.requests.size(), 1u);
      }
    }
    EXPECT_EQ(account.held(), 0u) << "bytes still charged";
  }
}

// Pipelined requests of every framing read the same whether their bytes
// come all at once or a byte at a time (an empty chunked body split after
// its "0\r\n" once tripped the sanitized build); a trailer field is read
// and dropped, so it never passes for a header field.
TEST(RequestParser, TheSameRequestsHoweverTheBytesAreSplitAndNoTrailerField) {
  const std::string body = R"({"mute_mic":"F9"})";
  const std::string gz = gzipped(body);
  const std::string bytes =
      "GET /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Api-Key: k\r\nX-Api-Key: second\r\n\r\n"
      "PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
      "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + http_test::chunkedBody(body, 5)
          .substr(0, http_test::chunkedBody(body, 5).size() - 2) + "X-Api-Key: from-the-trailer\r\n\r\n"
      "PUT /d HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
      "\r\n\r\n" + gz +
      "POST /e HTTP/1.0\r\nContent-Length: 0\r\n\r\n"
      "PUT /g HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
      "POST /f HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /last HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(step);
    ByteAccount account;
    {
      const Outcome out = parse(account, bytes, step, true);
      ASSERT_EQ(out.refusal, 0);
      ASSERT_EQ(out.requests.size(), 8u);
      EXPECT_EQ(out.requests[0].target, "/a?x=1");
      EXPECT_EQ(out.requests[0].header("x-api-key"), "k");
      EXPECT_EQ(out.requests[1].body, body);
      EXPECT_EQ(out.requests[2].body, body);
      EXPECT_FALSE(out.requests[2].hasHeader("X-Api-Key")) << "a trailer field read as a header field";
      EXPECT_EQ(out.requests[3].body, body);
      EXPECT_EQ(out.requests[4].version, "HTTP/1.0");
      EXPECT_EQ(out.requests[5].target, "/g");
      EXPECT_EQ(out.requests[5].body, "") << "an empty chunked body";
      EXPECT_EQ(out.requests[6].body, "") << "a POST without a length has no body";
      EXPECT_EQ(out.requests[7].target, "/last");
    }
    EXPECT_EQ(account.held(), 0u);
  }
}

// Bytes above the floor come from the open pool; a request with the key
// also draws on the reserve, one without it never; everything goes back.
TEST(ByteBudgetTest, FloorOpenPoolAndReserve) {
  ByteBudget budget(1000, 500);
  {
    ByteAccount first(&budget, 100);
    ByteAccount second(&budget, 100);
    EXPECT_TRUE(first.grow(100));  // on its floor
    EXPECT_EQ(budget.drawn(), 0u);
    EXPECT_TRUE(first.grow(1000));  // the whole open pool
    EXPECT_FALSE(second.grow(101)) << "no key: the reserve is not for it";
    EXPECT_TRUE(second.grow(100));  // its own floor still is
    second.setKeyed(true);
    EXPECT_TRUE(second.grow(500));
    EXPECT_FALSE(second.grow(1));
    second.growAnyway(10);
    EXPECT_TRUE(second.overdrawn());
    second.shrink(10);
    EXPECT_FALSE(second.overdrawn());
    first.shrink(600);
    EXPECT_TRUE(second.grow(600)) << "given back to the open pool";
  }
  EXPECT_EQ(budget.drawn(), 0u) << "an account gives back what it drew when it goes";
}

// A head still arriving draws on the open pool like any request without
// the key, refused once the bytes held there leave none, but it may use
// bytes promised to a body and not yet held; a body short of its promise
// for that gets them once the head lets go. Once the head shows its key,
// what it drew moves to the reserve, and from then on it is never refused.
TEST(ByteBudgetTest, AHeadStillArrivingUsesBytesPromisedButNotHeld) {
  ByteBudget budget(1000, 500);
  ByteAccount body(&budget, 0);
  ASSERT_TRUE(body.promise(1000));  // the whole open pool promised, none held
  {
    ByteAccount head(&budget, 100);
    head.headArriving();
    EXPECT_TRUE(head.grow(500));
    EXPECT_EQ(budget.drawn(), 400u) << "past its floor, from the open pool";
    EXPECT_FALSE(head.grow(700)) << "more than the open pool holds";
    EXPECT_FALSE(body.grow(700)) << "the head holds part of the body's promise";
    head.setKeyed(true);
    EXPECT_EQ(budget.drawn(), 400u) << "moved, not drawn again";
    EXPECT_TRUE(body.grow(1000)) << "the body's promise is whole again";
    EXPECT_TRUE(head.grow(300)) << "with the key: from the reserve, the rest beyond the pools";
    EXPECT_EQ(budget.drawn(), 1500u);
    EXPECT_FALSE(head.overdrawn());
    head.headDone();
    EXPECT_FALSE(head.grow(1)) << "the head is whole: drawn as usual";
  }
  EXPECT_EQ(budget.drawn(), 1000u) << "everything the head held went back";
  {
    ByteAccount head(&budget, 0);
    head.headArriving();
    EXPECT_FALSE(head.grow(1)) << "the open pool is held: a head without the key is refused";
  }
}

// The fields of a 4 KB head that carries the key come out of the reserve
// while clients without it hold the open pool; without the key the same
// head is refused 503 (it was, with the key too: its fields were charged
// before its key was read), and so is one whose key's line has a line
// folded onto it (its fields were charged to the reserve).
TEST(RequestParser, AHeadWithTheKeyDrawsOnTheReserve) {
  const RequestParser::KeyTest isKey = [](std::string_view key) { return key == "the-key"; };
  const std::string pad = "X-Pad: " + std::string(4000, 'p') + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool keyed;
  };
  const std::vector<Case> cases = {
      {"the key first", "GET /x HTTP/1.1\r\nX-Api-Key: the-key\r\nHost: h\r\n" + pad + "\r\n", true},
      {"the key last, in lower case, blanks around it",
       "GET /x HTTP/1.1\r\nHost: h\r\n" + pad + "x-api-key: \t the-key \r\n\r\n", true},
      {"a wrong key", "GET /x HTTP/1.1\r\nHost: h\r\nX-Api-Key: the-kez\r\n" + pad + "\r\n", false},
      {"the key second", "GET /x HTTP/1.1\r\nHost: h\r\nX-Api-Key: no\r\nX-Api-Key: the-key\r\n" + pad + "\r\n",
       false},
      {"the key, then a line folded onto it",
       "GET /x HTTP/1.1\r\nHost: h\r\nX-Api-Key: the-key\r\n folded\r\n" + pad + "\r\n", false},
      {"no key", "GET /x HTTP/1.1\r\nHost: h\r\n" + pad + "\r\n", false},
  };
  for (const Case& c : cases) {
    for (const size_t step : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step == 0 ? ", at once" : ", a byte at a time"));
      ByteBudget budget(1u << 20, 1u << 20);
      ByteAccount hoarder(&budget, 0);
      ASSERT_TRUE(hoarder.grow(1u << 20));
      ByteAccount account(&budget, 1024);
      {
        RequestParser parser(account, RequestParser::Limits{}, &isKey);
        size_t used = 0;
        for (size_t at = 0; at < c.head.size() && parser.state() == State::Head;) {
          at += step == 0 ? c.head.size() : 1;
          used += parser.feed(std::string_view(c.head).substr(used, at - used));
        }
        EXPECT_EQ(parser.keyed(), c.keyed);
        EXPECT_EQ(parser.state(), c.keyed ? State::Done : State::Refused);
        if (!c.keyed) {
          EXPECT_EQ(parser.refusal(), 503);
        }
      }
      EXPECT_EQ(account.held(), 0u);
    }
  }
}

}  // namespace
