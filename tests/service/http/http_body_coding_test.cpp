// Request bodies with a content coding: the 1 MiB limit holds for what they
// decode to, whatever the spelling (case, lists, several fields, nested
// codings); an unknown or malformed coding is refused 415 before any route
// runs; broken compressed data is 400. Five bombs of 600 MiB each leave the
// server's memory where it was. A coded body is read only for a request
// that has passed authentication.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "raw_connection.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "support/hostile_http.h"
#include "support/test_env.h"

namespace {

using corvanta::service::HttpServer;
using http_test::RawConnection;

const std::string kKey = std::string("X-Api-Key: ") + corvanta_test::kSessionSecret + "\r\n";

std::string gzipped(const std::string& data) { return corvanta_test::zlibCompressed(data, 31); }

std::string brotli(const std::string& data) { return corvanta_test::brotliCompressed(data); }

std::string deflated(const std::string& data) { return corvanta_test::zlibCompressed(data, 15); }

class HttpBodyCodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.authenticatedProvider = [this] {
      ++routeRuns;
      return corvanta::service::TokenStore::instance().hasValidToken();
    };
    server.hotkeySettingsUpdateHandler = [this](const corvanta::service::HotkeySettings& next, std::string&) {
      std::lock_guard lock(mutex);
      hotkeys = next;
      return true;
    };
    server.hotkeySettingsProvider = [this] {
      std::lock_guard lock(mutex);
      return hotkeys;
    };
    corvanta_test::startServer(server);
    corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);
  }
  void TearDown() override {
    server.stop();
    corvanta::service::TokenStore::instance().clear();
  }

  // PUT /api/settings with these header lines and body; the answer, read
  // while the body is still being sent.
  RawConnection::Response put(const std::string& headers, const std::string& body, bool& closed) {
    RawConnection connection(server.boundPort(), 30);
    RawConnection::Response answer;
    std::thread reader([&] { answer = connection.read(); });
    connection.send("PUT /api/settings HTTP/1.1\r\nHost: h\r\n" + kKey + "Content-Type: application/json\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    reader.join();
    closed = answer.headers["connection"] == "close" && connection.endedCleanly();
    return answer;
  }

  HttpServer server;
  std::atomic<int> routeRuns{0};
  std::mutex mutex;
  corvanta::service::HotkeySettings hotkeys;
};

TEST_F(HttpBodyCodingTest, TheLimitCountsDecodedBytesForEverySpelling) {
  const size_t mib = 1048576;
  struct Spelling {
    const char* headers;  // the Content-Encoding lines
    std::function<std::string(const std::string&)> encode;
  };
  const std::vector<Spelling> spellings = {
      {"Content-Encoding: gzip\r\n", gzipped},
      {"Content-Encoding: GZIP\r\n", gzipped},
      {"Content-Encoding: x-gzip\r\n", gzipped},
      {"Content-Encoding: deflate\r\n", deflated},
      {"Content-Encoding: Deflate\r\n", deflated},
      {"Content-Encoding: br\r\n", brotli},
      {"Content-Encoding: Br\r\n", brotli},
      {"Content-Encoding: identity\r\n", [](const std::string& s) { return s; }},
      {"Content-Encoding: identity, gzip\r\n", gzipped},
      {"Content-Encoding:  gzip ,identity \r\n", gzipped},
      {"Content-Encoding: gzip, br\r\n", [](const std::string& s) { return brotli(gzipped(s)); }},
      {"Content-Encoding: br, gzip\r\n", [](const std::string& s) { return gzipped(brotli(s)); }},
      {"Content-Encoding: gzip, gzip\r\n", [](const std::string& s) { return gzipped(gzipped(s)); }},
      {"Content-Encoding: deflate\r\nContent-Encoding: br\r\n", [](const std::string& s) { return brotli(deflated(s)); }},
  };
  for (const Spelling& spelling : spellings) {
    for (const size_t decoded : {mib, mib + 1}) {
      SCOPED_TRACE(std::string(spelling.headers) + std::to_string(decoded) + " bytes decoded");
      routeRuns = 0;
      bool closed = false;
      const auto answer = put(spelling.headers, spelling.encode(std::string(decoded, ' ')), closed);
      ASSERT_TRUE(answer.complete);
      if (decoded == mib) {
        EXPECT_EQ(answer.status, 400);  // the route read the blanks and refused them as JSON
        EXPECT_EQ(routeRuns.load(), 1);
      } else {
        EXPECT_EQ(answer.status, 413);
        EXPECT_EQ(routeRuns.load(), 0);
        EXPECT_TRUE(closed);
      }
    }
  }
}

TEST_F(HttpBodyCodingTest, UnknownOrMalformedCodingsAreRefused) {
  const std::string json = R"({"hotkeys":{"mute_mic":"F9"}})";
  const std::string gz = gzipped(json);
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"compress", "Content-Encoding: compress\r\n", json, 415},
      {"zstd", "Content-Encoding: zstd\r\n", json, 415},
      {"a parameter", "Content-Encoding: gzip;q=1\r\n", gz, 415},
      {"percent-encoded", "Content-Encoding: %67zip\r\n", gz, 415},
      {"a percent-encoded NUL", "Content-Encoding: gzip%00\r\n", gz, 415},
      {"a known and an unknown", "Content-Encoding: gzip, foo\r\n", gz, 415},
      {"a known and an unknown field", "Content-Encoding: gzip\r\nContent-Encoding: foo\r\n", gz, 415},
      {"a separator inside", "Content-Encoding: gz/ip\r\n", gz, 415},
      {"a raw NUL", std::string("Content-Encoding: gzip") + '\0' + "\r\n", gz, 400},
      {"not gzip", "Content-Encoding: gzip\r\n", "not gzip at all", 400},
      {"gzip cut short", "Content-Encoding: gzip\r\n", gz.substr(0, gz.size() / 2), 400},
      {"gzip and then more", "Content-Encoding: gzip\r\n", gz + "trailing", 400},
      {"brotli cut short", "Content-Encoding: br\r\n", brotli(json).substr(0, 5), 400},
      {"not brotli", "Content-Encoding: br\r\n", json, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routeRuns = 0;
    bool closed = false;
    const auto answer = put(c.headers, c.body, closed);
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(routeRuns.load(), 0) << "the route ran";
    EXPECT_TRUE(closed);
    http_test::expectCorsHeaders(answer);
  }

  // The same JSON in any coding the server knows reaches the route decoded.
  for (const std::string coding : {"gzip", "deflate", "br", "gzip, br"}) {
    SCOPED_TRACE(coding);
    const std::string body = coding == "gzip"      ? gz
                             : coding == "deflate" ? deflated(json)
                             : coding == "br"      ? brotli(json)
                                                   : brotli(gz);
    bool closed = false;
    const auto answer = put("Content-Encoding: " + coding + "\r\n", body, closed);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::lock_guard lock(mutex);
    EXPECT_EQ(hotkeys.mute_mic, "F9");
    hotkeys.mute_mic = "F7";
  }
}

// Five requests each decoding to 600 MiB, at once: each is refused 413 once
// its body passes 1 MiB, and the server's memory hardly moves.
TEST_F(HttpBodyCodingTest, FiveBombsOf600MiBCostNoMemory) {
  const size_t decoded = 600u << 20;
  const std::string gzipBomb = corvanta_test::zlibCompressedZeros(decoded, 31);
  const std::string zlibBomb = corvanta_test::zlibCompressedZeros(decoded, 15);
  const std::string brotliBomb = corvanta_test::brotliCompressedZeros(decoded);
  ASSERT_LT(gzipBomb.size(), 1048576u);
  ASSERT_LT(brotliBomb.size(), 1048576u);
  struct Bomb {
    const char* coding;
    const std::string* body;
  };
  const std::vector<Bomb> bombs = {{"gzip", &gzipBomb}, {"GZIP", &gzipBomb}, {"x-gzip, identity", &gzipBomb},
                                   {"deflate", &zlibBomb}, {"br", &brotliBomb}};
  const long before = corvanta_test::residentKiB();
  std::vector<int> statuses(bombs.size(), 0);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < bombs.size(); ++i) {
    clients.emplace_back([&, i] {
      bool closed = false;
      const auto answer = put(std::string("Content-Encoding: ") + bombs[i].coding + "\r\n", *bombs[i].body, closed);
      statuses[i] = answer.complete && closed ? answer.status : -1;
    });
  }
  for (auto& client : clients) client.join();
  const long after = corvanta_test::residentKiB();
  std::printf("5 bombs of 600 MiB: resident %ld KiB before, %ld KiB after\n", before, after);
  for (const int status : statuses) EXPECT_EQ(status, 413);
  if (!corvanta_test::kAddressSanitizer) { EXPECT_LT(after - before, 64 * 1024) << "KiB"; }
  EXPECT_EQ(routeRuns.load(), 0);
}

// A coded body whose request has not passed authentication is neither read
// nor decoded: its head is answered 401 at once, whatever its route, and
// the connection closed; with the key the body is waited for and decoded.
// (It was read and decoded first, at the cost of whoever shared the
// server's threads: the answer came only after the body.)
TEST_F(HttpBodyCodingTest, ACodedBodyIsReadOnlyForARequestThatPassedAuthentication) {
  const std::string json = R"({"hotkeys":{"mute_mic":"F9"}})";
  const std::string gz = gzipped(json);
  const std::string coded = "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;  // 0: the body is waited for
  };
  const std::vector<Case> cases = {
      {"a route that wants the key, without it", "PUT /api/settings HTTP/1.1\r\nHost: h\r\n" + coded, 401},
      {"a route that wants nothing", "GET /ping HTTP/1.1\r\nHost: h\r\n" + coded, 401},
      {"a path no route takes", "POST /nowhere HTTP/1.1\r\nHost: h\r\n" + coded, 401},
      {"a wrong key", "PUT /api/settings HTTP/1.1\r\nHost: h\r\nX-Api-Key: not-the-key\r\n" + coded, 401},
      {"the key", "PUT /api/settings HTTP/1.1\r\nHost: h\r\n" + kKey + coded, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routeRuns = 0;
    RawConnection connection(server.boundPort(), 3);
    ASSERT_TRUE(connection.send(c.head));
    pollfd answered{connection.fd(), POLLIN, 0};
    if (c.status == 0) {
      EXPECT_EQ(::poll(&answered, 1, 300), 0) << "answered before its body came";
      ASSERT_TRUE(connection.send(gz));
      const auto answer = connection.read();
      EXPECT_EQ(answer.status, 200) << answer.body;
      continue;
    }
    auto answer = connection.read();
    ASSERT_TRUE(answer.complete) << "no answer before the body";
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers["connection"], "close");
    EXPECT_TRUE(connection.closedByServer());
    http_test::expectCorsHeaders(answer);
    EXPECT_EQ(routeRuns.load(), 0) << "the route ran";
  }
}

}  // namespace
