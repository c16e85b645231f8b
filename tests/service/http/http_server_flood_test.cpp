// Floods a local program can aim at the API, each while a fresh client asks
// GET /ping 50 times: a thousand connections that each send a whole 1 MiB
// body and one byte more (memory must come back after each request), and
// 200 clients that pipeline requests for a 1 MB answer and never read it
// (no worker may wait for them).

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "raw_connection.h"
#include "resident_peak.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "support/hostile_http.h"
#include "support/test_env.h"

namespace {

using corvanta::service::HttpServer;
using http_test::RawConnection;
using namespace std::chrono_literals;

// The promise is 100 ms (bench/api measures it). The test runs beside
// others on a shared machine and only has to tell a server that makes a
// newcomer wait for the flood from one that does not: before, a worker
// stayed with a client that does not read for its 5 s write time-out, and a
// fresh ping waited minutes; a ping queued behind the 200 answers of 1 MB
// those clients pipelined (about 3 s of CPU) waited over a second on a
// loaded machine. Now it waits at most for a worker to finish one answer;
// and while every worker is busy with those answers, the event threads it
// crosses twice must still get a CPU (at one priority with the workers they
// waited up to 1.7 s on a machine at load 25). The bound is half the write
// time-out, so that a worker held by a client that does not read still
// fails it; a shared CI machine has taken 1.2 s for a ping the server did
// not hold up.
constexpr double kPingLimitMs = 2500;

class HttpServerFloodTest : public ::testing::Test {
 protected:
  void TearDown() override { corvanta::service::TokenStore::instance().clear(); }
};

// 1,000 connections one after another, each with a whole 1 MiB POST and one
// byte of a next request: bodies wait for the shared budget and give it back
// when answered, so memory stays low; /ping is answered meanwhile.
TEST_F(HttpServerFloodTest, AThousandFullBodiesCostLittleMemory) {
  const int connections = 1000;
  if (!corvanta_test::makeRoomForDescriptors(2 * connections + 512)) {
    GTEST_SKIP() << "the system allows too few descriptors";
  }
  HttpServer server;
  corvanta_test::startServer(server);
  const int port = server.boundPort();
  const std::string request = "POST /ping HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" +
                              std::string(1048576, 'b') + "G";

  http_test::ResidentPeak memory;
  std::vector<std::unique_ptr<RawConnection>> open;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < connections; ++i) {
      open.push_back(std::make_unique<RawConnection>(port, 30));
      open.back()->send(request);
      ++sent;
    }
  });
  // The pings go while the bodies come in.
  corvanta_test::waitFor([&] { return sent.load() > connections / 10; }, 60s);
  const double slowest = http_test::slowestPing(port, 50);
  sender.join();
  // Every body has been read once every connection has its answer.
  for (auto& c : open) EXPECT_EQ(c->read().status, 404);
  const long peak = memory.stop();
  const long before = memory.before();
  const long after = corvanta_test::residentKiB();
  std::printf("1,000 bodies of 1 MiB: resident %ld KiB before, peak %ld, after %ld; /ping slowest of 50 %.1f ms\n",
              before, peak, after, slowest);
  if (!corvanta_test::kAddressSanitizer) {
    EXPECT_LT(peak - before, 96 * 1024) << "KiB";
  }
  EXPECT_GE(slowest, 0) << "a ping was not answered";
  EXPECT_LT(slowest, kPingLimitMs);
}

// 200 clients pipeline five requests for a 1 MB answer each and never read:
// the answers wait on the event thread, the workers go on serving.
TEST_F(HttpServerFloodTest, ClientsThatNeverReadHoldNoWorker) {
  HttpServer server;
  const nlohmann::json big = {{"history", std::string(1000000, 'h')}};
  server.uploaderHistoryProvider = [&big] { return big; };
  corvanta_test::startServer(server);
  corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);
  const int port = server.boundPort();
  std::string pipeline;
  for (int i = 0; i < 5; ++i) {
    pipeline += std::string("GET /api/uploader/history HTTP/1.1\r\nHost: h\r\nX-Api-Key: ") +
                corvanta_test::kSessionSecret + "\r\n\r\n";
  }

  std::vector<int> readers;
  for (int i = 0; i < 200; ++i) {
    const int fd = corvanta_test::connectWithSmallWindow(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, pipeline.data(), pipeline.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pipeline.size()));
    readers.push_back(fd);
  }
  const double slowest = http_test::slowestPing(port, 50);
  std::printf("200 clients not reading 1 MB answers: /ping slowest of 50 %.1f ms\n", slowest);
  EXPECT_GE(slowest, 0) << "a ping was not answered";
  EXPECT_LT(slowest, kPingLimitMs);
  for (const int fd : readers) ::close(fd);
  server.stop();
}

}  // namespace
