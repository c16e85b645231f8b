// Other users of the machine against the API's connections: a crowd of
// programs at the connection cap, spread over many users or all of one, and
// a burst of request bodies with a content coding, reset half way. The
// desktop application's keyed GET on a fresh connection (a newcomer at the
// cap) waits at most the README's quarter second whatever the crowd: judged
// at p90 300 ms and 600 ms each, none failed; beside the coded bodies at
// p90 250 ms. Other users are played by the hostile peer (http_hostile_peer)
// changing its uid, which takes root: the cases that need it are skipped
// where it cannot.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "hostile_peer.h"
#include "raw_connection.h"
#include "service/http/http_server.h"
#include "service/http/http_transport.h"
#include "service/http/token_store.h"
#include "support/test_env.h"

namespace {

using corvanta::service::HttpTransport;
using http_test::RawConnection;
using namespace std::chrono_literals;

// Uids no account on a test machine has.
constexpr long kFirstUid = 40000;

// How long keyed newcomers waited for their answers, and those that got none.
struct Waits {
  std::vector<double> ms;
  int failed = 0;
  std::string others;

  double at(double share) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(share * static_cast<double>(sorted.size())))];
  }
  std::string summary() const {
    char text[160];
    std::snprintf(text, sizeof(text), "%zu answered, %d failed%s; p50 %.0f ms, p90 %.0f ms, max %.0f ms", ms.size(),
                  failed, others.c_str(), at(0.5), at(0.9), at(1.0));
    return text;
  }
};

// `count` keyed GET /health, each on a fresh connection, `gap` apart: from
// the connect to the whole answer.
Waits keyedNewcomers(int port, const std::string& keyLine, int count, std::chrono::milliseconds gap) {
  Waits waits;
  const std::string request = "GET /health HTTP/1.1\r\nHost: h\r\n" + keyLine + "\r\n";
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    RawConnection connection(port, 5);
    const auto answer = connection.connected() && connection.send(request) ? connection.read()
                                                                           : RawConnection::Response{};
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (answer.complete && answer.status == 200) {
      waits.ms.push_back(ms);
    } else {
      ++waits.failed;
      waits.others += " " + std::to_string(answer.complete ? answer.status : -1) + " after " +
                      std::to_string(static_cast<int>(ms)) + " ms";
    }
    std::this_thread::sleep_for(gap);
  }
  return waits;
}

// A transport whose every route answers 200, with the key "the-key", at a
// connection cap of its own.
class CappedTransport {
 public:
  explicit CappedTransport(size_t cap) {
    transport_.setRouter([](corvanta::service::HttpRequest&, corvanta::service::HttpResponse& response) {
      response.setContent("ok", "text/plain");
      return true;
    });
    transport_.setKeyTest([](std::string_view key) { return key == "the-key"; });
    HttpTransport::Limits limits;
    limits.maxConnections = cap;
    transport_.setLimits(limits);
    port_ = transport_.bind("127.0.0.1", 0);
    if (port_ > 0) runner_ = std::thread([this] { transport_.run(); });
  }
  ~CappedTransport() {
    transport_.requestStop();
    if (runner_.joinable()) runner_.join();
  }
  int port() const { return port_; }
  size_t cap() const { return transport_.connectionCap(); }

 private:
  HttpTransport transport_;
  int port_ = -1;
  std::thread runner_;
};

// A crowd of processes at the cap, each holding idle connections without
// the key and opening them again as the server closes them: many users'
// (each process a uid of its own), or all of this user's. Before, another
// user's connections were known as theirs only after a look at every
// process, at most every quarter second, and accepting stopped while a
// newcomer waited for it: 130 users of 8 held newcomers up for seconds.
TEST(OtherUsersOfTheMachine, AKeyedNewcomerWaitsAQuarterSecondWhateverTheCrowd) {
  struct Crowd {
    const char* name;
    int processes;
    int connections;  // each
    bool ownUsers;    // each process a user of its own
    size_t cap;
  };
  const Crowd crowds[] = {
      {"12 other users holding 6 connections each, a cap of 50", 12, 6, true, 50},
      {"12 programs of this user holding 6 connections each, a cap of 50", 12, 6, false, 50},
      {"130 other users holding 8 connections each, the cap of 1,024", 130, 8, true, 1024},
      {"130 programs of this user holding 8 connections each, the cap of 1,024", 130, 8, false, 1024},
  };
  if (!corvanta_test::makeRoomForDescriptors(2 * HttpTransport::kMaxConnections + 256)) {
    GTEST_SKIP() << "the system allows too few descriptors";
  }
  for (const Crowd& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    CappedTransport server(crowd.cap);
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(server.cap(), crowd.cap);
    http_test::HostilePeer peer(server.port(),
                                {"crowd", std::to_string(crowd.processes), std::to_string(crowd.connections),
                                 crowd.ownUsers ? std::to_string(kFirstUid) : "same"});
    if (peer.mayNotChangeUser()) GTEST_SKIP() << "other users cannot be played here: " << peer.said();
    ASSERT_TRUE(peer.ready()) << peer.said();
    std::this_thread::sleep_for(1s);  // the crowd at the cap, and the idle ones it lost opened again
    const Waits waits = keyedNewcomers(server.port(), "X-Api-Key: the-key\r\n", 40, 25ms);
    std::printf("%s: keyed newcomers %s\n", crowd.name, waits.summary().c_str());
    EXPECT_EQ(waits.failed, 0) << waits.summary();
    EXPECT_LE(waits.at(0.9), 300.0) << waits.summary();
    EXPECT_LE(waits.at(1.0), 600.0) << waits.summary();
    const long closed = peer.figure("closed_unanswered");
    std::printf("%s: the crowd opened %ld connections, %ld closed by the server\n", crowd.name,
                peer.figure("opened"), closed);
    EXPECT_GT(closed, 0) << "the crowd never reached the cap";
  }
}

// 4,000 bodies in gzip (a kilobyte that decodes to 1 MiB), each connection
// reset half way, as fast as 4 threads can send them: another user's
// without the key, and the desktop application's own with it. Neither is
// decoded on the threads that accept and answer (another user's not at
// all), so a keyed newcomer beside them is answered as fast as ever.
// Before, each half body was decoded as it came, on those threads:
// newcomers waited seconds.
TEST(OtherUsersOfTheMachine, CodedBodiesHoldUpNoKeyedNewcomer) {
  struct Sender {
    const char* name;
    bool anotherUser;
    bool keyed;
  };
  const Sender senders[] = {
      {"another user's bodies without the key", true, false},
      {"the desktop application's own bodies with the key", false, true},
  };
  if (!corvanta_test::makeRoomForDescriptors(2 * HttpTransport::kMaxConnections + 256)) {
    GTEST_SKIP() << "the system allows too few descriptors";
  }
  const std::string keyLine = std::string("X-Api-Key: ") + corvanta_test::kSessionSecret + "\r\n";
  for (const Sender& sender : senders) {
    SCOPED_TRACE(sender.name);
    corvanta::service::HttpServer server;
    corvanta_test::startServer(server);
    std::vector<std::string> what;
    if (sender.anotherUser) what = {"as", std::to_string(kFirstUid)};
    what.insert(what.end(), {"coded", "4", sender.keyed ? corvanta_test::kSessionSecret : "-", "4000"});
    http_test::HostilePeer peer(server.boundPort(), what);
    if (peer.mayNotChangeUser()) GTEST_SKIP() << "another user cannot be played here: " << peer.said();
    ASSERT_TRUE(peer.ready()) << peer.said();
    // Newcomers one after another while the burst lasts, 40 at least.
    Waits waits;
    std::string line;
    bool sent = false;
    for (int tries = 0; (!sent || waits.ms.size() + static_cast<size_t>(waits.failed) < 40) && tries < 400; ++tries) {
      const Waits one = keyedNewcomers(server.boundPort(), keyLine, 1, 0ms);
      waits.ms.insert(waits.ms.end(), one.ms.begin(), one.ms.end());
      waits.failed += one.failed;
      waits.others += one.others;
      sent = sent || peer.readLine(line, 20ms);
    }
    EXPECT_TRUE(sent) << "the burst did not end";
    std::printf("%s: %s; keyed newcomers %s\n", sender.name, line.c_str(), waits.summary().c_str());
    EXPECT_EQ(waits.failed, 0) << waits.summary();
    EXPECT_LE(waits.at(0.9), 250.0) << waits.summary();
    server.stop();
    corvanta::service::TokenStore::instance().clear();
  }
}

}  // namespace
