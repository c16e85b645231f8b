// The real corvanta-core shutting down while other local programs hold its
// port: clients that send a request head a line at a time and never finish
// it, and idle connections. SIGTERM, SIGINT and POST /shutdown each end the
// process within a bound, and every client with a request under way gets
// an HTTP answer (503 with the CORS headers), never a reset.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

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
