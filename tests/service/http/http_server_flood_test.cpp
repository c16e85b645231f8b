// Floods a local program can aim at the API, each while a fresh client asks
// GET /ping 50 times: a thousand connections that each send a whole 1 MiB
// body and one byte more (memory must come back after each request), and
// 200 clients that pipeline requests for a 1 MB answer and never read it
// (no worker may wait for them).

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "raw_connection.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"

namespace {

using corvanta::service::HttpServer;
using http_test::RawConnection;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The promise is 100 ms (bench/api measures it). The test runs beside
// others on a shared machine and only has to tell a server that makes a
// newcomer wait for the flood (seconds, before) from one that does not.
constexpr double kPingP99LimitMs = 1000;

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool makeRoomForDescriptors(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// GET /ping from a fresh connection `count` times, 20 ms apart, from when
// `start` holds; the slowest answer in ms (a 429 counts as an answer), or
// -1 when one did not come.
class Pinger {
 public:
  Pinger(int port, int count, const std::atomic<bool>& start)
      : thread_([this, port, count, &start] {
          while (!start.load()) std::this_thread::sleep_for(5ms);
          for (int i = 0; i < count; ++i) {
            const auto begin = Clock::now();
            RawConnection connection(port, 20);
            connection.send("GET /ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
            const auto answer = connection.read();
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            const bool ok = answer.complete && (answer.status == 200 || answer.status == 429);
            slowest_ = ok && slowest_ >= 0 ? std::max(slowest_, ms) : -1;
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  double slowest() {
    thread_.join();
    return slowest_;
  }

 private:
  double slowest_ = 0;
  std::thread thread_;
};

class HttpServerFloodTest : public ::testing::Test {
 protected:
  void TearDown() override { corvanta::service::TokenStore::instance().clear(); }
};

// 1,000 connections one after another, each with a whole 1 MiB POST and one
// byte of a next request: bodies wait for the shared budget and give it back
// when answered, so memory stays low; /ping is answered meanwhile.
TEST_F(HttpServerFloodTest, AThousandFullBodiesCostLittleMemory) {
  const int connections = 1000;
  if (!makeRoomForDescriptors(2 * connections + 512)) GTEST_SKIP() << "the system allows too few descriptors";
  HttpServer server;
  corvanta_test::startServer(server);
  const int port = server.boundPort();
  const std::string request = "POST /ping HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" +
                              std::string(1048576, 'b') + "G";

  const long before = residentKiB();
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), residentKiB());
      std::this_thread::sleep_for(10ms);
    }
  });
  std::atomic<bool> halfway{false};
  Pinger pinger(port, 50, halfway);
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < connections; ++i) {
    open.push_back(std::make_unique<RawConnection>(port, 30));
    ASSERT_TRUE(open.back()->send(request)) << i;
    if (i == connections / 10) halfway = true;
  }
  const double slowest = pinger.slowest();
  // Every body has been read once every connection has its answer.
  for (auto& c : open) EXPECT_EQ(c->read().status, 404);
  done = true;
  sampler.join();
  const long after = residentKiB();
  std::printf("1,000 bodies of 1 MiB: resident %ld KiB before, peak %ld, after %ld; /ping slowest of 50 %.1f ms\n",
              before, peak.load(), after, slowest);
  EXPECT_LT(peak.load() - before, 96 * 1024) << "KiB";
  EXPECT_GE(slowest, 0) << "a ping was not answered";
  EXPECT_LT(slowest, kPingP99LimitMs);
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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small window, so that the answers stay with the server.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::send(fd, pipeline.data(), pipeline.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pipeline.size()));
    readers.push_back(fd);
  }
  std::atomic<bool> start{true};
  Pinger pinger(port, 50, start);
  const double slowest = pinger.slowest();
  std::printf("200 clients not reading 1 MB answers: /ping slowest of 50 %.1f ms\n", slowest);
  EXPECT_GE(slowest, 0) << "a ping was not answered";
  EXPECT_LT(slowest, kPingP99LimitMs);
  for (const int fd : readers) ::close(fd);
  server.stop();
}

}  // namespace
