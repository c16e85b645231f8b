// Request framing has one reading only (RFC 9112). Each case sends bytes
// that some reader could take for two requests, the second a hidden
// PUT /api/monitor/targets with a valid key, and the hidden request must
// never run: the server refuses the first (and closes), or frames it so
// that the hidden bytes are its body. HTTP/1.0 and the Connection header
// close when they say so; header values are the bytes sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "raw_connection.h"
#include "request_cases.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"

namespace {

using corvanta::service::HttpServer;
using http_test::RawConnection;

const std::string kHidden = http_test::hiddenRequest(corvanta_test::kSessionSecret);
// A request whose answer shows the connection is still read in step.
const std::string kVisible = "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\n\r\n";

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
  const std::vector<http_test::FramingCase> cases = http_test::framingCases(corvanta_test::kSessionSecret);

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

  for (const http_test::FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.boundPort(), 20);
    ASSERT_TRUE(connection.send(c.bytes));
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
