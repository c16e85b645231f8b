// Request framing has one reading only (RFC 9112). Each case sends bytes
// that some reader could take for two requests, the second a hidden
// PUT /api/monitor/targets with a valid key, and the hidden request must
// never run: the server refuses the first (and closes), or frames it so
// that the hidden bytes are its body. HTTP/1.0 and the Connection header
// close when they say so; header values are the bytes sent.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "raw_connection.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"

namespace {

using corvanta::service::HttpServer;
using http_test::RawConnection;

const std::string kKey = std::string("X-Api-Key: ") + corvanta_test::kSessionSecret + "\r\n";
const std::string kHiddenBody = R"({"targets":[]})";
const std::string kHidden = "PUT /api/monitor/targets HTTP/1.1\r\nHost: h\r\n" + kKey +
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(kHiddenBody.size()) + "\r\n\r\n" + kHiddenBody;
// A request whose answer shows the connection is still read in step.
const std::string kVisible = "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\n\r\n";

std::string post(const std::string& headers, const std::string& body) {
  return "POST /x HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + body;
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + data + "\r\n";
}

class HttpFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.monitorTargetUpdateHandler = [this](const std::vector<corvanta::service::MonitoredGame>&, std::string&) {
      ++hiddenRuns;
      return true;
    };
    corvanta_test::startServer(server);
  }
  void TearDown() override {
    server.stop();
    corvanta::service::TokenStore::instance().clear();
  }

  HttpServer server;
  std::atomic<int> hiddenRuns{0};
};

TEST_F(HttpFramingTest, OneReadingOnly) {
  const std::string len = std::to_string(kHidden.size());
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;  // the first answer is one of these
    bool closes;                // else the connection goes on in step
    bool endInput = false;      // the client shuts its sending side after the bytes
  };
  const std::vector<Case> cases = {
      // Content-Length and Transfer-Encoding together.
      {"length, then chunked",
       post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + kHidden), {400}, true},
      {"chunked, then length",
       post("Transfer-Encoding: chunked\r\nContent-Length: " + len + "\r\n", "0\r\n\r\n" + kHidden), {400}, true},
      // Lengths that some reader takes otherwise.
      {"two different lengths", post("Content-Length: 5\r\nContent-Length: " + len + "\r\n", "hello" + kHidden),
       {400}, true},
      {"the same length twice", post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello" + kHidden), {400}, true},
      {"a list of equal lengths", post("Content-Length: 5, 5\r\n", "hello" + kHidden), {400}, true},
      {"a list of lengths", post("Content-Length: 5, " + len + "\r\n", "hello" + kHidden), {400}, true},
      {"a sign", post("Content-Length: +5\r\n", "hello" + kHidden), {400}, true},
      {"a negative length", post("Content-Length: -5\r\n", "hello" + kHidden), {400}, true},
      {"hexadecimal", post("Content-Length: 0x5\r\n", "hello" + kHidden), {400}, true},
      {"percent-encoded", post("Content-Length: %35\r\n", "hello" + kHidden), {400}, true},
      {"digits and letters", post("Content-Length: 5a\r\n", "hello" + kHidden), {400}, true},
      {"digits apart", post("Content-Length: 5 5\r\n", "hello" + kHidden), {400}, true},
      {"a length that wraps to 5", post("Content-Length: 18446744073709551621\r\n", "hello" + kHidden), {400}, true},
      // Transfer codings other than exactly "chunked".
      {"chunked percent-encoded", post("Transfer-Encoding: %63hunked\r\n", "0\r\n\r\n" + kHidden), {400, 501}, true},
      {"chunked, then another", post("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n" + kHidden), {400, 501}, true},
      {"another, then chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + kHidden), {400, 501}, true},
      {"identity", post("Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello" + kHidden), {400, 501}, true},
      {"chunked twice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + kHidden),
       {400, 501}, true},
      {"a word containing chunked", post("Transfer-Encoding: xchunked\r\n", "0\r\n\r\n" + kHidden), {400, 501}, true},
      {"an empty coding", post("Transfer-Encoding:\r\n", "0\r\n\r\n" + kHidden), {400, 501}, true},
      // Malformed chunks.
      {"a chunk size that wraps", post("Transfer-Encoding: chunked\r\n", "10000000000000005\r\nhello\r\n" + kHidden),
       {400, 413}, true},
      {"a signed chunk size", post("Transfer-Encoding: chunked\r\n", "+5\r\nhello\r\n0\r\n\r\n" + kHidden), {400}, true},
      {"chunk data longer than its size", post("Transfer-Encoding: chunked\r\n", "3\r\nhello\r\n0\r\n\r\n" + kHidden),
       {400}, true},
      // Header lines a reader might split or join otherwise.
      {"a blank before the colon", post("Content-Length : 5\r\n", "hello" + kHidden), {400}, true},
      {"a blank before the colon of chunked",
       post("Transfer-Encoding : chunked\r\nContent-Length: 5\r\n", "hello" + kHidden), {400}, true},
      {"a bare CR in a value", post("X-A: a\rContent-Length: 0\r\nContent-Length: 5\r\n", "hello" + kHidden), {400},
       true},
      {"a NUL in a value", post(std::string("X-A: a") + '\0' + "b\r\nContent-Length: 5\r\n", "hello" + kHidden), {400},
       true},
      {"a NUL in a name", post(std::string("X-") + '\0' + "A: b\r\nContent-Length: 5\r\n", "hello" + kHidden), {400},
       true},
      {"a line ending in a bare LF", post("Content-Length: 5\nX-A: b\r\n", "hello" + kHidden), {400}, true},
      {"a request line ending in a bare LF", "GET /api/hotkeys HTTP/1.1\n\r\n" + kHidden, {400}, true},
      {"two blanks in the request line", "GET  /api/hotkeys HTTP/1.1\r\n\r\n" + kHidden, {400}, true},
      {"another version", "GET /api/hotkeys HTTP/1.2\r\n\r\n" + kHidden, {400}, true},
      // Bodies on methods that take none are framed by their length.
      {"a body on GET", "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nContent-Length: " + len + "\r\n\r\n" + kHidden,
       {401}, false},
      {"a body on HEAD", "HEAD /api/hotkeys HTTP/1.1\r\nHost: h\r\nContent-Length: " + len + "\r\n\r\n" + kHidden,
       {401}, false},
      {"a body on OPTIONS",
       "OPTIONS /api/hotkeys HTTP/1.1\r\nHost: h\r\nContent-Length: " + len + "\r\n\r\n" + kHidden, {404}, false},
      {"a body on DELETE",
       "DELETE /api/transcribe/model/m HTTP/1.1\r\nHost: h\r\nContent-Length: " + len + "\r\n\r\n" + kHidden, {401}, false},
      {"a chunked body on GET",
       "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(kHidden) + "0\r\n\r\n",
       {401}, false},
      {"a POST without a length runs to the end of input",
       "POST /x HTTP/1.1\r\nHost: h\r\n\r\n" + kHidden, {404}, true, true},
      // Connection tokens in any case, in lists and in several fields.
      {"Connection: Close", "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n" + kHidden, {401},
       true},
      {"Connection: CLOSE", "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nConnection: CLOSE\r\n\r\n" + kHidden, {401},
       true},
      {"Connection: keep-alive, close",
       "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n" + kHidden, {401}, true},
      {"close in a second Connection field",
       "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" + kHidden, {401},
       true},
      // RFC 9112 3.2: one Host, always one in HTTP/1.1.
      {"no Host", "GET /api/hotkeys HTTP/1.1\r\n\r\n" + kHidden, {400}, true},
      {"two Hosts", "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n" + kHidden, {400}, true},
      {"a Host with a path", "GET /api/hotkeys HTTP/1.1\r\nHost: h/x\r\n\r\n" + kHidden, {400}, true},
      // HTTP/1.0 closes unless it asked to keep the connection.
      {"HTTP/1.0", "GET /api/hotkeys HTTP/1.0\r\n\r\n" + kHidden, {401}, true},
      {"HTTP/1.0 asking for keep-alive, then close",
       "GET /api/hotkeys HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET /api/hotkeys HTTP/1.0\r\n\r\n" + kHidden, {401},
       false},
      {"HTTP/1.0 with a transfer coding",
       "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kHidden, {404},
       true},
      // Header values are not percent-decoded: the key included.
      {"a percent-encoded key", [] {
         std::string encoded;
         for (const char c : std::string(corvanta_test::kSessionSecret)) {
           char hex[4];
           std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
           encoded += hex;
         }
         std::string bytes = kHidden;
         bytes.replace(bytes.find(corvanta_test::kSessionSecret), std::string(corvanta_test::kSessionSecret).size(),
                       encoded);
         return bytes;
       }(),
       {401}, false},
  };

  // The hidden request on its own does run.
  {
    RawConnection connection(server.boundPort());
    ASSERT_TRUE(connection.send(kHidden));
    const auto answer = connection.read();
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(hiddenRuns.load(), 1);
    hiddenRuns = 0;
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.boundPort(), 20);
    ASSERT_TRUE(connection.send(c.bytes));
    if (c.endInput) ::shutdown(connection.fd(), SHUT_WR);
    const bool head = c.bytes.rfind("HEAD", 0) == 0;
    auto answer = connection.read(!head);
    ASSERT_TRUE(answer.complete) << "no answer";
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), answer.status), c.statuses.end()) << answer.status;
    http_test::expectCorsHeaders(answer);
    if (c.closes) {
      EXPECT_EQ(answer.headers["connection"], "close");
      EXPECT_TRUE(connection.closedByServer()) << "left open";
    } else {
      EXPECT_NE(answer.headers["connection"], "close");
      // HTTP/1.0 keep-alive: its second request closes the connection.
      if (c.bytes.find("HTTP/1.0\r\nConnection: Keep-Alive") != std::string::npos) {
        EXPECT_EQ(answer.headers["connection"], "keep-alive");
        auto second = connection.read();
        ASSERT_TRUE(second.complete) << "the kept connection did not answer";
        EXPECT_EQ(second.headers["connection"], "close");
        EXPECT_TRUE(connection.closedByServer());
      } else {
        ASSERT_TRUE(connection.send(kVisible));
        const auto visible = connection.read();
        ASSERT_TRUE(visible.complete) << "the next request was not read in step";
        EXPECT_EQ(visible.status, 401);
      }
    }
    EXPECT_EQ(hiddenRuns.load(), 0) << "the hidden request ran";
    hiddenRuns = 0;
  }
}

// A secret is compared as sent, so one holding "%" matches itself and
// nothing it would decode to.
TEST(HttpHeaderValues, ASecretWithPercentMatchesOnlyItself) {
  HttpServer server;
  corvanta_test::startServer(server, "50%25-off");
  struct Case {
    const char* key;
    int status;
  };
  for (const Case c : {Case{"50%25-off", 200}, Case{"50%-off", 401}, Case{"%35%30%25%32%35-off", 401}}) {
    SCOPED_TRACE(c.key);
    const auto answer = corvanta_test::sendRequest(server.boundPort(), "POST", "/heartbeat", {{"X-Api-Key", c.key}});
    EXPECT_EQ(answer.status, c.status);
  }
}

}  // namespace
