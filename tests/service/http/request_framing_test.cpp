// Where a request ends, as the transport frames it, against the HTTP
// library's own reading of the same bytes: every request the framer calls
// complete must be exactly the bytes the library consumes for it, fed whole
// or a byte at a time. Then the limits: the head, the body by length, by
// chunks and up to the end of input.

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "service/http/request_framing.h"
#include "raw_connection.h"

namespace {

using corvanta::service::RequestFramer;
using Result = RequestFramer::Result;

// The bytes of one connection, read by the library as it reads a socket;
// past the end, the client's end of input.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, bytes_.size() - pos_);
    std::memcpy(ptr, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    written_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return 3; }

  size_t consumed() const { return pos_; }
  const std::string& written() const { return written_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  std::string written_;
};

// The library's request handling with routes that echo the body they got.
class LibraryReader : public httplib::Server {
 public:
  LibraryReader() {
    const Handler echo = [](const httplib::Request& request, httplib::Response& response) {
      response.set_content("body=" + request.body, "text/plain");
    };
    Get(".*", echo);
    Post(".*", echo);
    Put(".*", echo);
    Patch(".*", echo);
    Delete(".*", echo);
    set_payload_max_length(1048576);
  }
  MemoryStream read(const std::string& bytes) {
    MemoryStream stream(bytes);
    bool closed = false;
    process_request(stream, false, closed, {});
    return stream;
  }
};

const std::string kAfter = "GET /next HTTP/1.1\r\n\r\n";  // a pipelined request after the one framed

struct FramingCase {
  const char* name;
  std::string request;  // one whole request
  std::string body;     // what the handler sees
  bool untilEnd;        // the body runs to the client's end of input
};

std::vector<FramingCase> framingCases() {
  return {
      {"get", "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", "", false},
      {"get with a length: the library reads no body", "GET /ping HTTP/1.1\r\nContent-Length: 4\r\n\r\n", "", false},
      {"head", "HEAD /ping HTTP/1.1\r\n\r\n", "", false},
      {"post by length", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello", false},
      {"put by length, name in any case", "PUT /x HTTP/1.1\r\ncontent-LENGTH:  3 \t\r\n\r\nabc", "abc", false},
      {"delete by length", "DELETE /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", "ok", false},
      {"delete without a length has no body", "DELETE /x HTTP/1.1\r\nContent-Type: application/json\r\n\r\n", "",
       false},
      {"patch by length", "PATCH /x HTTP/1.1\r\nContent-Length: 1\r\n\r\nz", "z", false},
      {"post of length 0", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "", false},
      {"the first of two lengths", "POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nab", "ab", false},
      {"a percent-encoded length", "POST /x HTTP/1.1\r\nContent-Length: %31%30\r\n\r\n0123456789", "0123456789",
       false},
      {"a length line ending in a bare LF is skipped",
       "POST /x HTTP/1.1\r\nContent-Length: 3\n\r\nabc", "abc", true},
      {"an empty length is no length", "POST /x HTTP/1.1\r\nContent-Length:\r\n\r\nabc", "abc", true},
      {"no length: up to the end of input", "POST /x HTTP/1.1\r\nHost: a\r\n\r\n{\"a\":1}", "{\"a\":1}", true},
      {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world", false},
      {"chunked wins over a length",
       "POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc", false},
      {"chunk extensions and hexadecimal sizes",
       "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na;name=value\r\n0123456789\r\n0x2\r\nab\r\n0\r\n\r\n",
       "0123456789ab", false},
      {"chunked with nothing in it", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "", false},
      {"only the first transfer coding counts",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\nabcd",
       "abcd", false},
  };
}

TEST(RequestFraming, EndsWhereTheLibraryStopsReading) {
  LibraryReader library;
  for (const FramingCase& c : framingCases()) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.untilEnd ? c.request : c.request + kAfter;

    RequestFramer whole;
    Result result = whole.scan(bytes);
    if (c.untilEnd) {
      EXPECT_EQ(result, Result::NeedMore);
      result = whole.endOfInput(bytes);
    }
    ASSERT_EQ(result, Result::Complete);
    EXPECT_EQ(whole.requestEnd(), c.request.size());

    // Byte by byte: incomplete until the last byte of the request.
    RequestFramer incremental;
    for (size_t n = 1; n <= bytes.size(); ++n) {
      const Result step = incremental.scan(std::string_view(bytes).substr(0, n));
      if (c.untilEnd || n < c.request.size()) {
        ASSERT_EQ(step, Result::NeedMore) << "at byte " << n;
      } else {
        ASSERT_EQ(step, Result::Complete) << "at byte " << n;
        EXPECT_EQ(incremental.requestEnd(), c.request.size());
        break;
      }
    }

    // The body as the transport finds it for the decoder: the chunk data.
    std::string pieces;
    whole.forEachBodyPiece(bytes.substr(0, c.request.size()), [&](std::string_view piece) { pieces += piece; });
    EXPECT_EQ(pieces, c.body);

    const MemoryStream read = library.read(bytes);
    EXPECT_EQ(read.consumed(), c.request.size());
    EXPECT_EQ(read.written().substr(0, 12), "HTTP/1.1 200") << read.written();
    if (c.request.rfind("HEAD", 0) != 0) {  // a HEAD answer has no body to show
      EXPECT_NE(read.written().find("\r\n\r\nbody=" + c.body), std::string::npos) << read.written();
    }
  }
}

// A request line or chunk framing the library refuses: the request ends
// where the library stops reading, and it answers 400 there.
TEST(RequestFraming, WhatTheLibraryRefusesEndsWhereItStopsReading) {
  struct Case {
    const char* name;
    std::string request;
    size_t end;  // where the framer ends it
  };
  const std::string head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "Content-Length: 2\r\n\r\nab";
  const std::vector<Case> cases = {
      {"an unknown method", "FROB /x HTTP/1.1\r\n" + body, 18},
      {"another version", "POST /x HTTP/2.0\r\n" + body, 18},
      {"four words", "POST /x y HTTP/1.1\r\n" + body, 20},
      {"a request line ending in a bare LF", "POST /x HTTP/1.1\n" + body, 17},
      {"a chunk size that is not hexadecimal", head + "zz\r\nmore", head.size() + 4},
      {"a negative chunk size", head + "-1\r\nmore", head.size() + 4},
  };
  LibraryReader library;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFramer framer;
    ASSERT_EQ(framer.scan(c.request), Result::Malformed);
    EXPECT_EQ(framer.requestEnd(), c.end);
    EXPECT_EQ(framer.scan(c.request), Result::Malformed) << "asked again";
    const MemoryStream read = library.read(c.request);
    EXPECT_EQ(read.consumed(), c.end);
    EXPECT_EQ(read.written().substr(0, 12), "HTTP/1.1 400") << read.written();
  }
}

TEST(RequestFraming, Limits) {
  const std::string requestLine = "GET /api/hotkeys HTTP/1.1\r\n";
  // A head of `total` bytes: the request line, filler header lines, the blank line.
  auto headOf = [&](size_t total) {
    std::string head = requestLine;
    while (head.size() + 2 < total) {
      // Lines of "X-Fill: " + value + " \r\n", the last one sized to fit.
      const size_t room = total - 2 - head.size();
      const size_t value = room <= 7011 ? room - 11 : room - 7011 < 11 ? 6000 : 7000;
      head += "X-Fill: " + std::string(value, 'v') + " \r\n";
    }
    return head + "\r\n";
  };
  const std::string body1m(1048576, 'b');
  auto chunked = [](const std::string& body, size_t chunk) {
    return "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + http_test::chunkedBody(body, chunk);
  };
  struct Case {
    const char* name;
    std::string bytes;
    Result result;
    bool atEnd = false;  // the result once the client's input ends
  };
  const std::vector<Case> cases = {
      {"a head of exactly 64 KiB", headOf(65536), Result::Complete},
      {"a head of 64 KiB and a byte", headOf(65537), Result::HeadTooLarge},
      {"64 KiB of head still coming", requestLine + std::string(65536, 'h'), Result::HeadTooLarge},
      {"a length of 1 MiB", "PUT /x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + body1m, Result::Complete},
      {"a length of 1 MiB and a byte, before any body", "PUT /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       Result::BodyTooLarge},
      {"a negative length", "PUT /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Result::BodyTooLarge},
      {"1 MiB in chunks", chunked(body1m, 65536), Result::Complete},
      {"1 MiB and a byte in chunks", chunked(body1m + "b", 65536), Result::BodyTooLarge},
      {"one chunk of 1 MiB and a byte, announced",
       "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", Result::BodyTooLarge},
      {"chunk framing over its limit", chunked(std::string(20000, 'b'), 1), Result::BodyTooLarge},
      {"a chunk-size line without end",
       "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(70000, 'e'), Result::BodyTooLarge},
      {"1 MiB up to the end of input", "POST /x HTTP/1.1\r\n\r\n" + body1m, Result::NeedMore, true},
      {"1 MiB and a byte up to the end of input", "POST /x HTTP/1.1\r\n\r\n" + body1m + "b", Result::BodyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFramer framer;
    EXPECT_EQ(framer.scan(c.bytes), c.result);
    // The transport may scan the same bytes again (a worker looks ahead on
    // a kept-alive connection, then hands it back): the answer stands.
    EXPECT_EQ(framer.scan(c.bytes), c.result) << "scanned again";
    if (c.atEnd) {
      EXPECT_EQ(framer.endOfInput(c.bytes), Result::Complete);
      EXPECT_EQ(framer.requestEnd(), c.bytes.size());
    }
  }
}

// What the transport may read next: never beyond the request's limits.
TEST(RequestFraming, WantsNoMoreThanTheRequestCanUse) {
  RequestFramer framer;
  EXPECT_EQ(framer.wanted(0), 65537u);
  const std::string head = "PUT /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  ASSERT_EQ(framer.scan(head + "abc"), Result::NeedMore);
  EXPECT_EQ(framer.wanted(head.size() + 3), 7u);
}

}  // namespace
