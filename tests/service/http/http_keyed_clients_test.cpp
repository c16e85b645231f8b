// The desktop application's requests (those with the key) against a local
// program without the key that holds the byte budget or floods the server
// with connections: every keyed request is answered 200, whatever its size
// (a head up to the 64 KiB limit with the key anywhere in it, a body of
// 1 MiB), however slowly it comes and however late its key comes. The
// flooding program runs in a process of its own where the server must tell
// it from the desktop application (http_hostile_peer).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "hostile_peer.h"
#include "raw_connection.h"
#include "service/http/http_server.h"
#include "service/http/http_transport.h"
#include "service/http/token_store.h"
#include "support/hostile_http.h"
#include "support/test_env.h"

namespace {

using corvanta::service::HttpServer;
using corvanta::service::HttpTransport;
using http_test::RawConnection;
using namespace std::chrono_literals;

const std::string kKeyLine = std::string("X-Api-Key: ") + corvanta_test::kSessionSecret + "\r\n";

// Header lines of about `bytes` in all (lines of at most 4,000 bytes).
std::string padding(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    const std::string name = "X-Pad-" + std::to_string(i) + ": ";
    out += name + std::string(std::min<size_t>(4000, bytes - out.size() + name.size() + 2), 'p') + "\r\n";
  }
  return out;
}

// {"targets":[]} padded with blanks to `bytes`.
std::string targetsBody(size_t bytes) {
  const std::string json = R"({"targets":[]})";
  return json + std::string(bytes - json.size(), ' ');
}

// Sends `pieces` with `pause` between them, then reads one answer: its
// status, -1 when the connection ended without one.
int sendInPieces(RawConnection& connection, const std::vector<std::string>& pieces,
                 std::chrono::milliseconds pause) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    if (!connection.send(pieces[i])) break;  // closed: the read tells
  }
  const auto answer = connection.read();
  return answer.complete ? answer.status : -1;
}

class HttpKeyedClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.monitorTargetUpdateHandler = [](const std::vector<corvanta::service::MonitoredGame>&, std::string&) {
      return true;
    };
    corvanta_test::startServer(server);
  }
  void TearDown() override {
    server.stop();
    corvanta::service::TokenStore::instance().clear();
  }

  HttpServer server;
};

// 17 clients without the key each announce a body of 1 MiB and send a byte
// of it every 2 s: together they are promised the whole open part of the
// budget. Keyed requests with heads of 4 KB to near the 64 KiB limit (the
// key first or last, in one write or in pieces) and a 1 MiB body are
// answered 200 every time. (The 4 KB head was answered 503: its header
// fields were charged to the open part before its key was read.)
TEST_F(HttpKeyedClientsTest, KeyedRequestsBesideClientsThatHoldTheBudget) {
  const int port = server.boundPort();
  std::vector<std::unique_ptr<RawConnection>> promisers;
  for (int i = 0; i < 17; ++i) {
    promisers.push_back(std::make_unique<RawConnection>(port, 30));
    ASSERT_TRUE(promisers.back()->send("POST /ping HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n"));
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    while (!done.load()) {
      for (auto& p : promisers) ::send(p->fd(), "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int tick = 0; tick < 20 && !done.load(); ++tick) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);  // every promise made

  const std::string get = "GET /health HTTP/1.1\r\nHost: h\r\n";
  const std::string put = "PUT /api/monitor/targets HTTP/1.1\r\nHost: h\r\n";
  const std::string mib = targetsBody(1048576);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 300 ms apart
  };
  const std::vector<Case> cases = {
      {"a 4 KB head", {get + kKeyLine + padding(4000) + "\r\n"}},
      {"a 60 KB head, the key last", {get + padding(60000) + kKeyLine + "\r\n"}},
      {"a 60 KB head in pieces, the key in the last",
       {get + padding(30000), padding(30000), kKeyLine + "\r\n"}},
      {"a 4 KB head and a 1 MiB body",
       {put + kKeyLine + padding(4000) + "Content-Length: 1048576\r\n\r\n" + mib}},
      {"a 1 MiB body in pieces",
       {put + kKeyLine + "Content-Length: 1048576\r\n\r\n", mib.substr(0, 524288), mib.substr(524288)}},
  };
  for (int round = 0; round < 4; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      RawConnection connection(port, 20);
      EXPECT_EQ(sendInPieces(connection, c.pieces, 300ms), 200);
    }
  }
  // The clients without the key held their promises throughout: none has
  // been answered.
  for (auto& p : promisers) {
    pollfd ready{p->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0) << "a client without the key was answered meanwhile";
  }
  done = true;
  dribble.join();
}

// One local process without the key opens connections as fast as it can
// (far past the cap), half of them starting a request head it never ends.
// Keyed requests beside it, each in pieces 300 ms apart (the key in the
// first), a keyed connection kept alive and reused after 300 ms idle, and a
// 1 MiB body in 17 writes are all answered 200. (Before, the server made
// room by closing the oldest connection, which a slow keyed request soon
// was: 0 of 10 answered.)
TEST_F(HttpKeyedClientsTest, KeyedRequestsSurviveAFloodOfConnections) {
  constexpr int kFlooders = 4;
  constexpr size_t kKeptPerFlooder = 400;  // together past the cap
  if (!corvanta_test::makeRoomForDescriptors(2 * HttpTransport::kMaxConnections + kFlooders * kKeptPerFlooder + 256)) {
    GTEST_SKIP() << "the system allows too few descriptors";
  }
  const int port = server.boundPort();
  std::atomic<bool> done{false};
  std::atomic<long> opened{0};
  std::atomic<long> closedByServer{0};
  std::vector<std::thread> flooders;
  for (int f = 0; f < kFlooders; ++f) {
    flooders.emplace_back([&, f] {
      std::deque<int> kept;
      auto drop = [&] {
        char byte;
        if (::recv(kept.front(), &byte, 1, MSG_DONTWAIT) == 0) ++closedByServer;
        ::close(kept.front());
        kept.pop_front();
      };
      for (long n = 0; !done.load(); ++n) {
        const int fd = corvanta_test::connectToLoopback(port);
        if (fd < 0) continue;
        if ((n + f) % 2 == 0) ::send(fd, "GET /ping HTTP/1.1\r\nHost: h\r\n", 30, MSG_NOSIGNAL | MSG_DONTWAIT);
        kept.push_back(fd);
        ++opened;
        if (kept.size() > kKeptPerFlooder) drop();
      }
      while (!kept.empty()) drop();
    });
  }
  ASSERT_TRUE(corvanta_test::waitFor([&] { return opened.load() > 2 * static_cast<long>(HttpTransport::kMaxConnections); }));
  const auto start = std::chrono::steady_clock::now();
  const long openedAtStart = opened.load();

  std::vector<int> inPieces, keptAlive, bodies;
  std::thread pieces([&] {
    for (int i = 0; i < 10; ++i) {
      RawConnection connection(port, 20);
      inPieces.push_back(sendInPieces(
          connection, {"GET /health HTTP/1.1\r\n" + kKeyLine, "Host: h\r\n", "Accept: */*\r\n\r\n"}, 300ms));
    }
  });
  std::thread idle([&] {
    RawConnection connection(port, 20);
    for (int i = 0; i < 20; ++i) {
      if (i > 0) std::this_thread::sleep_for(300ms);
      keptAlive.push_back(sendInPieces(connection, {"GET /health HTTP/1.1\r\nHost: h\r\n" + kKeyLine + "\r\n"}, 0ms));
    }
  });
  std::thread body([&] {
    const std::string mib = targetsBody(1048576);
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> writes = {"PUT /api/monitor/targets HTTP/1.1\r\n" + kKeyLine +
                                         "Host: h\r\nContent-Length: 1048576\r\n\r\n"};
      for (size_t at = 0; at < mib.size(); at += mib.size() / 16) writes.push_back(mib.substr(at, mib.size() / 16));
      RawConnection connection(port, 20);
      bodies.push_back(sendInPieces(connection, writes, i == 0 ? 300ms : 5ms));
    }
  });
  pieces.join();
  idle.join();
  body.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long flood = opened.load() - openedAtStart;
  done = true;
  for (auto& t : flooders) t.join();
  std::printf("%ld connections without the key in %.1f s (%.0f a second), %ld of them closed by the server\n", flood,
              seconds, flood / seconds, closedByServer.load());
  EXPECT_GT(closedByServer.load(), 0) << "the flood never reached the cap";
  for (const int status : inPieces) EXPECT_EQ(status, 200) << "a keyed request in pieces";
  for (const int status : keptAlive) EXPECT_EQ(status, 200) << "a keyed connection reused after 300 ms idle";
  for (const int status : bodies) EXPECT_EQ(status, 200) << "a keyed 1 MiB body in 17 writes";
}

// Another program holds 1,020 connections with a 300-byte head that never
// ends and opens 230 more a second, each with a head begun: the server is
// at its cap throughout, and every newcomer closes a connection to make
// room. The desktop application's keyed GET /health on a fresh connection,
// sent at once or a few milliseconds after the connect, is answered every
// time. (It was closed unanswered in 37 of 40 tries at 10 ms: a newcomer
// that had not spoken yet was the first idle connection to close.)
TEST_F(HttpKeyedClientsTest, KeyedRequestsOnFreshConnectionsBesideAProgramAtTheCap) {
  if (!corvanta_test::makeRoomForDescriptors(2 * HttpTransport::kMaxConnections + 256)) {
    GTEST_SKIP() << "the system allows too few descriptors";
  }
  const int port = server.boundPort();
  http_test::HostilePeer peer(port, {"hold", "1020", "300", "steady", "230"});
  ASSERT_TRUE(peer.ready());
  std::this_thread::sleep_for(1s);  // the steady flood has reached the cap
  const std::string request = "GET /health HTTP/1.1\r\nHost: h\r\n" + kKeyLine + "\r\n";
  for (const auto delay : {0ms, 1ms, 3ms, 10ms}) {
    int answered = 0;
    std::string others;
    for (int i = 0; i < 10; ++i) {
      RawConnection connection(port, 10);
      if (delay > 0ms) std::this_thread::sleep_for(delay);
      const int status = sendInPieces(connection, {request}, 0ms);
      if (status == 200) {
        ++answered;
      } else {
        others += " " + std::to_string(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(answered, 10) << "sent " << delay.count() << " ms after the connect; others:" << others;
  }
  const long closed = peer.figure("closed_unanswered") + peer.figure("answered_503");
  std::printf("the other program opened %ld connections, %ld of them closed\n", peer.figure("opened"), closed);
  EXPECT_GT(closed, 0) << "the other program never reached the cap";
}

// Another program opens connections as fast as it can (thousands a second,
// far past the cap). A keyed head that comes in three pieces, its key in
// the last, 100 ms or 300 ms apart, is answered every time: until its key
// comes it is a connection without the key like the flood's, but it is not
// the flooding program's. (A third to nine tenths of them were closed.)
TEST_F(HttpKeyedClientsTest, KeyInTheLastPieceBesideAFastFlood) {
  if (!corvanta_test::makeRoomForDescriptors(2 * HttpTransport::kMaxConnections + 256)) {
    GTEST_SKIP() << "the system allows too few descriptors";
  }
  const int port = server.boundPort();
  http_test::HostilePeer peer(port, {"fast", "4"});
  ASSERT_TRUE(peer.ready());
  std::this_thread::sleep_for(1s);
  const std::vector<std::string> pieces = {"GET /health HTTP/1.1\r\n", "Host: h\r\nAccept: */*\r\n",
                                           kKeyLine + "\r\n"};
  for (const auto pause : {100ms, 300ms}) {
    int answered = 0;
    std::string others;
    for (int i = 0; i < 10; ++i) {
      RawConnection connection(port, 20);
      const int status = sendInPieces(connection, pieces, pause);
      if (status == 200) {
        ++answered;
      } else {
        others += " " + std::to_string(status);
      }
    }
    EXPECT_EQ(answered, 10) << "pieces " << pause.count() << " ms apart; others:" << others;
  }
  const long opened = peer.figure("opened");
  const long closed = peer.figure("closed_unanswered");
  std::printf("the flood opened %ld connections, the server closed %ld of them\n", opened, closed);
  EXPECT_GT(closed, 0) << "the flood never reached the cap";
}

// A request with the key whose key line has a line folded onto it (its
// value is then more than the key; the fold comes in a later piece) leaves
// its connection one without the key: at the cap it is the one closed to make room, not the connection
// that showed the key. (It was taken for keyed, and the keyed one was
// closed instead.)
TEST(HttpTransportKeyTest, AFoldedKeyLineLeavesItsConnectionWithoutTheKey) {
  corvanta::service::HttpTransport transport;
  transport.setRouter([](corvanta::service::HttpRequest&, corvanta::service::HttpResponse& response) {
    response.setContent("ok", "text/plain");
    return true;
  });
  transport.setKeyTest([](std::string_view key) { return key == "the-key"; });
  HttpTransport::Limits limits;
  limits.maxConnections = 2;
  transport.setLimits(limits);
  const int port = transport.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread runner([&] { transport.run(); });
  RawConnection keyed(port, 10);
  ASSERT_TRUE(keyed.send("GET /a HTTP/1.1\r\nHost: h\r\nX-Api-Key: the-key\r\n\r\n"));
  EXPECT_EQ(keyed.read().status, 200);
  RawConnection folded(port, 10);
  EXPECT_EQ(sendInPieces(folded, {"GET /b HTTP/1.1\r\nHost: h\r\nX-Api-Key: the-key\r\n", " more\r\n\r\n"}, 100ms),
            200);
  RawConnection newcomer(port, 10);
  ASSERT_TRUE(newcomer.send("GET /c HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(newcomer.read().status, 200);
  // Closed now, not when its 5 s of idling are up.
  pollfd ended{folded.fd(), POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(::poll(&ended, 1, 1000), 1) << "the folded one was not closed to make room";
  EXPECT_TRUE(folded.closedByServer());
  ASSERT_TRUE(keyed.send("GET /d HTTP/1.1\r\nHost: h\r\nX-Api-Key: the-key\r\n\r\n"));
  EXPECT_EQ(keyed.read().status, 200) << "the keyed connection was closed";
  transport.requestStop();
  runner.join();
}

}  // namespace
