// What one local program without the API key could do to the server, on a
// real server: every limit is refused with a 4xx the moment it is crossed
// (before the head or the body ends), hostile heads and codings cost no
// memory and leave /ping answering, and clients that trickle bodies or hoard
// the byte budget never keep a client with the key waiting.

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
#include "hostile_peer.h"
#include "raw_connection.h"
#include "request_cases.h"
#include "resident_peak.h"
#include "service/http/http_server.h"
#include "service/http/http_transport.h"
#include "service/http/token_store.h"
#include "support/hostile_http.h"
#include "support/test_env.h"

namespace {

using corvanta::service::HttpServer;
using corvanta::service::HttpTransport;
using http_test::RawConnection;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kKey = std::string("X-Api-Key: ") + corvanta_test::kSessionSecret + "\r\n";

using http_test::repeated;

class HttpLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.authenticatedProvider = [this] {
      ++routeRuns;
      return false;
    };
    corvanta_test::startServer(server);
  }
  void TearDown() override {
    server.stop();
    corvanta::service::TokenStore::instance().clear();
  }

  HttpServer server;
  std::atomic<int> routeRuns{0};
};

// Each request is cut off before its head or body ends, and the client
// waits: the refusal comes anyway, the connection closes cleanly, and no
// route runs.
TEST_F(HttpLimitsTest, RefusedTheMomentALimitIsCrossed) {
  const std::vector<http_test::LimitCase> cases = http_test::limitCases(corvanta_test::kSessionSecret);
  for (const http_test::LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    routeRuns = 0;
    RawConnection connection(server.boundPort(), 10);
    ASSERT_TRUE(connection.send(c.bytes));
    const auto start = Clock::now();
    auto answer = connection.read();
    ASSERT_TRUE(answer.complete) << "no answer";
    EXPECT_LT(Clock::now() - start, 5s) << "refused only at a deadline";
    EXPECT_EQ(answer.status, c.status);
    http_test::expectCorsHeaders(answer);
    EXPECT_EQ(answer.headers["connection"], "close");
    EXPECT_TRUE(connection.endedCleanly());
    EXPECT_EQ(routeRuns.load(), 0) << "a route ran";
  }
}

// The heads that used to take the server's memory (tens of thousands of
// fields, codings listed thousands of times, a field per coding, stacked
// brotli), many at once: each is refused, /ping answers meanwhile, and the
// memory stays where it was.
TEST_F(HttpLimitsTest, HostileHeadsCostNoMemory) {
  const int port = server.boundPort();
  const std::string post = "POST /ping HTTP/1.1\r\nHost: h\r\n";
  struct Flood {
    const char* name;
    int clients;
    std::string bytes;
    int status;
  };
  const std::vector<Flood> floods = {
      {"13,000 tiny fields", 200, post + repeated("a:\r\n", "a:\r\n", 13000) + "\r\n", 431},
      {"gzip listed 13,000 times", 20,
       post + "Content-Encoding: " + repeated("gzip", ", gzip", 13000) + "\r\nContent-Length: 2\r\n\r\n{}", 431},
      {"90 Content-Encoding fields", 20,
       post + repeated("Content-Encoding: gzip\r\n", "Content-Encoding: gzip\r\n", 90) + "Content-Length: 2\r\n\r\n{}",
       415},
      {"64 stacked br codings", 20,
       post + "Content-Encoding: " + repeated("br", ", br", 64) + "\r\nContent-Length: 2600\r\n\r\n" +
           std::string(2600, 'b'),
       415},
  };
  http_test::ResidentPeak memory;
  std::vector<std::thread> clients;
  std::vector<std::vector<int>> statuses(floods.size());
  for (size_t f = 0; f < floods.size(); ++f) {
    statuses[f].assign(static_cast<size_t>(floods[f].clients), 0);
    for (int i = 0; i < floods[f].clients; i += 10) {
      clients.emplace_back([&, f, i] {
        for (int k = i; k < std::min(i + 10, floods[f].clients); ++k) {
          RawConnection connection(port, 20);
          std::thread reader([&] {
            const auto answer = connection.read();
            statuses[f][static_cast<size_t>(k)] = answer.complete ? answer.status : -1;
          });
          connection.send(floods[f].bytes);
          reader.join();
        }
      });
    }
  }
  const double slowest = http_test::slowestPing(port, 20);
  for (auto& t : clients) t.join();
  const long peak = memory.stop();
  const long before = memory.before();
  const long after = corvanta_test::residentKiB();
  std::printf("hostile heads: resident %ld KiB before, peak %ld, after %ld; /ping slowest of 20 %.1f ms\n", before,
              peak, after, slowest);
  for (size_t f = 0; f < floods.size(); ++f) {
    SCOPED_TRACE(floods[f].name);
    for (const int status : statuses[f]) EXPECT_EQ(status, floods[f].status);
  }
  EXPECT_GE(slowest, 0) << "a ping was not answered";
  EXPECT_LT(slowest, 1000);
  if (!corvanta_test::kAddressSanitizer) {
    EXPECT_LT(peak - before, 16 * 1024) << "KiB";
    EXPECT_LT(after - before, 8 * 1024) << "KiB";
  }
}

// 33 clients without the key trickle bodies (chunked, gzip, brotli) and 30
// more send all but the last byte of 1 MiB bodies and hold them: a client
// with the key still gets its small POSTs (a 2-byte chunked body, a 20 KB
// body) answered within a second, and resident memory stays within the
// budget plus a little while they hold on and after they leave.
TEST_F(HttpLimitsTest, ClientsWithoutTheKeyNeverKeepTheKeyWaiting) {
  if (!corvanta_test::makeRoomForDescriptors(512)) GTEST_SKIP() << "the system allows too few descriptors";
  const int port = server.boundPort();
  const std::string gzipStream = corvanta_test::zlibCompressedZeros(1u << 20, 31);
  const std::string brotliStream = corvanta_test::brotliCompressedZeros(1u << 20);
  const long before = corvanta_test::residentKiB();

  std::vector<std::unique_ptr<RawConnection>> tricklers;
  std::vector<std::string> trickled;  // what each trickler sends a byte at a time
  for (int i = 0; i < 33; ++i) {
    tricklers.push_back(std::make_unique<RawConnection>(port, 30));
    switch (i % 3) {
      case 0:
        tricklers.back()->send("POST /ping HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
        trickled.push_back(repeated("1\r\nx\r\n", "1\r\nx\r\n", 1000));
        break;
      case 1:
        tricklers.back()->send("POST /ping HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: " +
                               std::to_string(gzipStream.size()) + "\r\n\r\n");
        trickled.push_back(gzipStream);
        break;
      default:
        tricklers.back()->send("POST /ping HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                               "Content-Encoding: br\r\n\r\n" + std::to_string(brotliStream.size()) + "\r\n");
        trickled.push_back(brotliStream);
        break;
    }
  }
  const std::string mib(1048575, 'h');
  std::vector<std::unique_ptr<RawConnection>> hoarders;
  for (int i = 0; i < 30; ++i) {
    hoarders.push_back(std::make_unique<RawConnection>(port, 30));
    hoarders.back()->send("POST /ping HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n");
  }
  // The hoarders' bodies go at once, each from its own thread (the server
  // may refuse some when the open pool is spent; their sends then fail).
  std::vector<std::thread> senders;
  for (auto& h : hoarders) senders.emplace_back([&h, &mib] { h->send(mib); });
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread keepUp([&] {
    for (size_t at = 0; !done.load(); ++at) {
      for (size_t i = 0; i < tricklers.size(); ++i) {
        if (at < trickled[i].size()) ::send(tricklers[i]->fd(), &trickled[i][at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      peak = std::max(peak.load(), corvanta_test::residentKiB());
      for (int tick = 0; tick < 10 && !done.load(); ++tick) std::this_thread::sleep_for(100ms);
    }
  });
  for (auto& s : senders) s.join();
  std::this_thread::sleep_for(1s);

  struct Keyed {
    const char* name;
    std::string bytes;
  };
  const std::vector<Keyed> keyed = {
      {"a 2-byte chunked POST",
       "POST /heartbeat HTTP/1.1\r\nHost: h\r\n" + kKey + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"a 20 KB POST", "POST /heartbeat HTTP/1.1\r\nHost: h\r\n" + kKey + "Content-Length: 20000\r\n\r\n" +
                           std::string(20000, ' ')},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Keyed& k : keyed) {
      SCOPED_TRACE(k.name);
      const auto start = Clock::now();
      RawConnection connection(port, 10);
      ASSERT_TRUE(connection.send(k.bytes));
      const auto answer = connection.read();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::printf("%s beside 33 tricklers and 30 hoarders: %d in %.1f ms\n", k.name, answer.status, ms);
      ASSERT_TRUE(answer.complete);
      EXPECT_EQ(answer.status, 200);
      EXPECT_LT(ms, 1000);
    }
  }
  const long held = corvanta_test::residentKiB();
  done = true;
  keepUp.join();
  tricklers.clear();
  hoarders.clear();
  ASSERT_TRUE(corvanta_test::waitFor([&] { return http_test::slowestPing(port, 1) >= 0; }, 10s));
  std::this_thread::sleep_for(500ms);
  const long after = corvanta_test::residentKiB();
  std::printf("tricklers and hoarders: resident %ld KiB before, %ld while held (peak %ld), %ld after\n", before, held,
              peak.load(), after);
  const long budgetKiB = static_cast<long>(HttpTransport::kBudgetBytes / 1024);
  if (!corvanta_test::kAddressSanitizer) {
    EXPECT_LT(std::max(held, peak.load()) - before, budgetKiB + 16 * 1024) << "KiB";
    EXPECT_LT(after - before, 16 * 1024) << "KiB";
  }
}

// Another program opens 1,020 connections, each with a 65,000-byte head
// that never ends, and holds them. Every byte of a head still arriving
// counts against the byte budget: resident memory rises by no more than the
// budget and a few MiB, the heads past it are answered 503, a keyed request
// beside them is answered from the reserve, and once the program has gone
// the memory is back near where it was. (The heads were held on their
// connections' floors beyond the budget: +70 MiB, and 35 MiB kept after.)
TEST_F(HttpLimitsTest, HeldHeadsStayInsideTheBudget) {
  if (!corvanta_test::makeRoomForDescriptors(2 * HttpTransport::kMaxConnections + 256)) {
    GTEST_SKIP() << "the system allows too few descriptors";
  }
  const int port = server.boundPort();
  http_test::ResidentPeak memory;
  http_test::HostilePeer peer(port, {"keep", "1020", "65000"});
  ASSERT_TRUE(peer.ready());
  std::this_thread::sleep_for(2s);
  RawConnection keyed(port, 10);
  ASSERT_TRUE(keyed.send("GET /health HTTP/1.1\r\nHost: h\r\n" + kKey + "X-Pad: " + std::string(4000, 'p') +
                         "\r\n\r\n"));
  EXPECT_EQ(keyed.read().status, 200) << "a keyed request beside the held heads";
  const long held = corvanta_test::residentKiB();
  const long refused = peer.figure("answered_503");
  const long others = peer.figure("answered_other");
  ASSERT_TRUE(corvanta_test::waitFor([&] { return http_test::slowestPing(port, 1) >= 0; }, 10s));
  std::this_thread::sleep_for(1s);
  const long after = corvanta_test::residentKiB();
  const long peak = memory.stop();
  const long before = memory.before();
  std::printf("1,020 held heads of 65,000 bytes: %ld answered 503; resident %ld KiB before, %ld held (peak %ld), "
              "%ld after\n",
              refused, before, held, peak, after);
  EXPECT_GT(refused, 0) << "no head past the budget was refused";
  EXPECT_EQ(others, 0) << "heads answered otherwise than 503";
  const long budgetKiB = static_cast<long>(HttpTransport::kBudgetBytes / 1024);
  if (!corvanta_test::kAddressSanitizer) {
    EXPECT_LT(peak - before, budgetKiB + 8 * 1024) << "KiB";
    EXPECT_LT(after - before, 8 * 1024) << "KiB";
  }
}

// Sixteen clients are promised the whole open part of the budget for 1 MiB
// bodies; then 250 heads of 60 KB arrive and hold most of it (a head still
// arriving may use bytes promised and not yet held); then the bodies come
// whole, and the heads end. Every admitted body still finishes: one whose
// promised bytes the heads hold waits for them instead of being refused.
TEST_F(HttpLimitsTest, AdmittedBodiesFinishWhileHeadsHoldTheirBytes) {
  if (!corvanta_test::makeRoomForDescriptors(1024)) GTEST_SKIP() << "the system allows too few descriptors";
  const int port = server.boundPort();
  std::vector<std::unique_ptr<RawConnection>> bodies;
  for (int i = 0; i < 16; ++i) {
    bodies.push_back(std::make_unique<RawConnection>(port, 30));
    ASSERT_TRUE(bodies.back()->send("POST /ping HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n"));
  }
  std::this_thread::sleep_for(200ms);  // every body admitted on its promise
  const std::string head = "GET /ping HTTP/1.1\r\nHost: h\r\n" + repeated("X-Pad: " + std::string(4000, 'p') + "\r\n",
                                                                         "X-Pad: " + std::string(4000, 'p') + "\r\n", 15);
  std::vector<std::unique_ptr<RawConnection>> heads;
  for (int i = 0; i < 250; ++i) {
    heads.push_back(std::make_unique<RawConnection>(port, 30));
    heads.back()->send(head);
  }
  std::this_thread::sleep_for(200ms);
  const std::string mib(1048576, 'b');
  std::vector<std::thread> senders;
  for (auto& b : bodies) senders.emplace_back([&b, &mib] { b->send(mib); });
  std::this_thread::sleep_for(300ms);
  for (auto& h : heads) h->send("\r\n");
  for (auto& t : senders) t.join();
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE("body " + std::to_string(i));
    const auto answer = bodies[i]->read();
    ASSERT_TRUE(answer.complete) << "no answer";
    EXPECT_NE(answer.status, 503) << "an admitted body was refused";
  }
}

}  // namespace
