// The real corvanta-core shutting down while other local programs hold its
// port: clients that send a request head a line at a time and never finish
// it, and idle connections. SIGTERM, SIGINT and POST /shutdown each end the
// process within a bound, and every client with a request under way gets
// an HTTP answer (503 with the CORS headers), never a reset.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/host/service_process.h"
#include "service/http/raw_connection.h"
#include "support/test_env.h"

namespace {

using host_test::ServiceProcess;
using http_test::RawConnection;
using namespace std::chrono_literals;

TEST(HttpServiceClients, ShutdownEndsTheProcessWhateverClientsDo) {
  struct Way {
    const char* name;
    int signal;  // 0: POST /shutdown
  };
  for (const Way way : {Way{"SIGTERM", SIGTERM}, Way{"SIGINT", SIGINT}, Way{"POST /shutdown", 0}}) {
    SCOPED_TRACE(way.name);
    corvanta_test::TempDir runtime;
    ServiceProcess service(runtime.path());
    ASSERT_TRUE(service.waitListening()) << service.log();

    std::vector<std::unique_ptr<RawConnection>> slow, idle;
    for (int i = 0; i < 8; ++i) {
      slow.push_back(std::make_unique<RawConnection>(service.port(), 30));
      ASSERT_TRUE(slow.back()->send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<RawConnection>(service.port(), 30));
    // The slow clients keep their heads coming, a line every half second,
    // until the server answers.
    std::atomic<bool> done{false};
    std::thread dribble([&] {
      std::vector<bool> answered(slow.size(), false);
      for (int line = 0; !done.load(); ++line) {
        for (size_t i = 0; i < slow.size(); ++i) {
          pollfd p{slow[i]->fd(), POLLIN, 0};
          if (answered[i] || ::poll(&p, 1, 0) == 1) {
            answered[i] = true;
            continue;
          }
          slow[i]->send("X-Line-" + std::to_string(line) + ": slow\r\n");
        }
        std::this_thread::sleep_for(500ms);
      }
    });
    std::this_thread::sleep_for(1s);

    const auto start = std::chrono::steady_clock::now();
    if (way.signal != 0) {
      kill(service.pid(), way.signal);
    } else {
      auto answer = service.client()->Post("/shutdown", "", "application/json");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
    }
    const int exitCode = service.wait(20s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    dribble.join();
    EXPECT_EQ(exitCode, 0);
    std::printf("%s: the process ended after %.2f s\n", way.name, seconds);

    for (auto& c : slow) {
      const auto response = c->read();
      ASSERT_TRUE(response.complete) << "no answer";
      EXPECT_EQ(response.status, 503);
      http_test::expectCorsHeaders(response);
      EXPECT_TRUE(c->endedCleanly());
    }
    for (auto& c : idle) EXPECT_TRUE(c->endedCleanly());
  }
}

}  // namespace

namespace {

// The real service, started under the soft descriptor limit a desktop
// session gives (1,024), with 1,100 connections that each send the head of
// a 100,000-byte POST and then one byte every 2 s: at the connection cap the
// request that began longest ago makes room, so a fresh GET /ping is
// answered every time (a 429 of its once-a-second limit counts).
TEST(HttpServiceClients, DribblingBodiesAtTheCapLockNobodyOut) {
  const int flood = 1100;
  if (!corvanta_test::makeRoomForDescriptors(flood + 512)) GTEST_SKIP() << "the system allows too few descriptors";
  corvanta_test::TempDir runtime;
  std::unique_ptr<ServiceProcess> service;
  {
    corvanta_test::ScopedDescriptorLimit desktop(1024);
    service = std::make_unique<ServiceProcess>(runtime.path());
  }
  ASSERT_TRUE(service->waitListening()) << service->log();

  std::vector<std::unique_ptr<RawConnection>> dribblers;
  for (int i = 0; i < flood; ++i) {
    dribblers.push_back(std::make_unique<RawConnection>(service->port(), 2));
    dribblers.back()->send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n");
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    while (!done.load()) {
      for (auto& c : dribblers) {
        if (::send(c->fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) continue;  // closed to make room
      }
      for (int tick = 0; tick < 20 && !done.load(); ++tick) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);
  const double slowest = http_test::slowestPing(service->port(), 50);
  done = true;
  dribble.join();
  std::printf("1,100 dribbling bodies: /ping slowest of 50 %.1f ms\n", slowest);
  EXPECT_GE(slowest, 0) << "a ping was not answered";
  // The promise is 100 ms (bench/api); a shared machine gets ten times that.
  EXPECT_LT(slowest, 1000);
  EXPECT_FALSE(service->exited());
}

}  // namespace
