// The server against clients that misbehave, as any local program may: a
// flood of idle connections, request heads sent a line at a time or without
// end, oversized heads, bodies over the limit however they are framed, and
// a stop while requests are queued, running or half sent. Also what must
// keep working under the new connection handling: pipelined requests on a
// kept-alive connection and "Expect: 100-continue".

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "raw_connection.h"
#include "service/http/http_server.h"
#include "service/http/http_transport.h"
#include "service/http/token_store.h"
#include "support/test_env.h"

namespace {

using corvanta::service::HttpServer;
using corvanta::service::HttpTransport;
using corvanta::service::RecorderStatus;
using corvanta::service::TokenStore;
using http_test::expectCorsHeaders;
using http_test::RawConnection;
using http_test::requestBytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kSecretHeader = std::string("X-Api-Key: ") + corvanta_test::kSessionSecret + "\r\n";

long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

long openDescriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// One GET /ping on a fresh connection; the status (200, or 429 inside the
// route's once-a-second limit), 0 when no answer came.
int ping(int port) {
  RawConnection connection(port, 20);
  if (!connection.connected() || !connection.send(requestBytes("GET", "/ping", "Connection: close\r\n"))) return 0;
  const auto response = connection.read();
  return response.complete ? response.status : 0;
}

// Clients that send a request head one header line a second, on one
// thread; each notes the answer it got and whether the server then closed
// the connection cleanly.
class SlowHeadClients {
 public:
  // linesBeforeEnd < 0: the head never ends.
  SlowHeadClients(int port, int count, int linesBeforeEnd) : results_(static_cast<size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      connections_.push_back(std::make_unique<RawConnection>(port, 30));
      connections_.back()->send("GET /api/hotkeys HTTP/1.1\r\nHost: h\r\n");
    }
    thread_ = std::thread([this, linesBeforeEnd] { run(linesBeforeEnd); });
  }
  ~SlowHeadClients() {
    done_ = true;
    thread_.join();
  }

  struct Result {
    int status = 0;  // 0 nothing yet, -1 closed without an answer
    bool closedCleanly = false;
  };
  bool waitAllAnswered(std::chrono::seconds limit) {
    return corvanta_test::waitFor([this] { return answered() == static_cast<int>(results_.size()); }, limit);
  }
  int answered() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(results_.begin(), results_.end(), [](const Result& r) { return r.status != 0; }));
  }
  std::vector<Result> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  void run(int linesBeforeEnd) {
    for (int line = 0; !done_.load(); ++line) {
      for (int tick = 0; tick < 10 && !done_.load(); ++tick) std::this_thread::sleep_for(100ms);
      for (size_t i = 0; i < connections_.size() && !done_.load(); ++i) {
        {
          std::lock_guard lock(mutex_);
          if (results_[i].status != 0) continue;
        }
        RawConnection& c = *connections_[i];
        // Like any client, it stops sending once the server has answered.
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) {
          if (linesBeforeEnd < 0 || line < linesBeforeEnd) {
            c.send("X-Line-" + std::to_string(line) + ": slow\r\n");
            continue;
          }
          if (line > linesBeforeEnd) continue;
          c.send("\r\n");
          if (::poll(&p, 1, 20000) != 1) continue;
        }
        const auto response = c.read();
        Result result;
        result.status = response.complete ? response.status : -1;
        const auto connection = response.headers.find("connection");
        if (connection != response.headers.end() && connection->second == "close") result.closedCleanly = c.endedCleanly();
        std::lock_guard lock(mutex_);
        results_[i] = result;
      }
    }
  }

  std::vector<std::unique_ptr<RawConnection>> connections_;
  std::mutex mutex_;
  std::vector<Result> results_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class HttpServerClientsTest : public ::testing::Test {
 protected:
  void TearDown() override { TokenStore::instance().clear(); }
};

// More idle connections than the server keeps, and 8 clients whose heads
// never end: a new client is still answered, the oldest idle connections
// are closed to make room, and the server's threads and descriptors stay
// bounded.
TEST_F(HttpServerClientsTest, IdleFloodAndEndlessHeadsDoNotHoldUpANewClient) {
  const size_t idleCount = HttpTransport::kMaxConnections + 100;
  if (!corvanta_test::makeRoomForDescriptors(2 * idleCount + 256)) GTEST_SKIP() << "the system allows too few descriptors";
  HttpServer server;
  corvanta_test::startServer(server);
  const int port = server.boundPort();
  ASSERT_EQ(ping(port), 200);
  const long threadsBefore = statusField("Threads");
  const long descriptorsBefore = openDescriptors();

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (size_t i = 0; i < idleCount; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port, 1));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  SlowHeadClients slow(port, 8, -1);

  std::vector<double> latencies;
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    const int status = ping(port);
    ASSERT_TRUE(status == 200 || status == 429) << "try " << i << ": " << status;
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("GET /ping among %zu idle connections and 8 endless heads: p50 %.2f ms, p99 %.2f ms\n", idleCount,
              latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);

  // The client side holds idleCount + 8 descriptors; the server side at
  // most its cap, plus the listening, epoll and wake-up descriptors.
  const long serverSide = openDescriptors() - descriptorsBefore - static_cast<long>(idleCount) - 8;
  EXPECT_LE(serverSide, static_cast<long>(HttpTransport::kMaxConnections) + 4);
  // The slow clients' one thread is ours; the server started no thread.
  EXPECT_LE(statusField("Threads"), threadsBefore + 1);
  // The oldest idle connections made room: closed, without a reset.
  int closed = 0;
  for (size_t i = 0; i < 100; ++i) closed += idle[i]->endedCleanly() ? 1 : 0;
  EXPECT_GE(closed, 90);
  EXPECT_EQ(slow.answered(), 0) << "a head in progress is never closed to make room";
}

// A head must arrive whole within the deadline: one sent a line a second
// for 3 s is answered; one that never ends is answered 408 and closed.
TEST_F(HttpServerClientsTest, HeadDeadline) {
  HttpServer server;
  corvanta_test::startServer(server);
  const auto start = Clock::now();
  SlowHeadClients finishing(server.boundPort(), 2, 3);
  SlowHeadClients endless(server.boundPort(), 2, -1);
  ASSERT_TRUE(finishing.waitAllAnswered(60s));
  for (const auto& result : finishing.results()) EXPECT_EQ(result.status, 401);  // the route answered
  ASSERT_TRUE(endless.waitAllAnswered(60s));
  EXPECT_GE(Clock::now() - start, HttpTransport::kHeadDeadline);
  for (const auto& result : endless.results()) {
    EXPECT_EQ(result.status, 408);
    EXPECT_TRUE(result.closedCleanly);
  }
}

// A kept-alive connection is closed cleanly once idle for the 5 s its
// answers promise ("Keep-Alive: timeout=5"), counted from its last answer,
// however long that answer took to make.
TEST_F(HttpServerClientsTest, KeptAliveConnectionIdlesFromItsLastAnswer) {
  HttpServer server;
  server.uploaderHistoryProvider = [] {
    std::this_thread::sleep_for(2s);
    return nlohmann::json::object();
  };
  corvanta_test::startServer(server);
  corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);
  RawConnection c(server.boundPort(), 30);
  ASSERT_TRUE(c.send(requestBytes("GET", "/api/uploader/history", kSecretHeader)));
  const auto slow = c.read();
  ASSERT_EQ(slow.status, 200);
  EXPECT_NE(slow.headers.at("keep-alive").find("timeout=5"), std::string::npos);
  // Past 5 s since the slow request began, within 5 s of its answer.
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(c.send(requestBytes("GET", "/health", kSecretHeader)));
  EXPECT_EQ(c.read().status, 200);
  const auto answered = Clock::now();
  EXPECT_TRUE(c.endedCleanly());
  const auto idle = Clock::now() - answered;
  EXPECT_GE(idle, 4500ms);
  EXPECT_LT(idle, 15s);
  server.stop();
}

// A head over 64 KiB is answered 431 and closed, however it is made up;
// exactly 64 KiB is served. Four heads of many megabytes sent at once leave
// the memory where it was.
TEST_F(HttpServerClientsTest, OversizedHeadsAre431AndCostNoMemory) {
  HttpServer server;
  corvanta_test::startServer(server);
  const int port = server.boundPort();
  const std::string requestLine = "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\n";

  struct Case {
    const char* name;
    size_t lineBytes;   // each header line, CR LF included (0: one line without end)
    size_t totalBytes;  // the whole head
    int status;
  };
  const std::vector<Case> cases = {
      {"exactly 64 KiB", 8000, 65536, 401},
      {"64 KiB and a byte", 8000, 65537, 431},
      {"many short lines", 8, 70000, 431},
      {"one line without end", 0, 70000, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = requestLine;
    if (c.lineBytes == 0) {
      head += "X-Long: " + std::string(c.totalBytes - head.size() - 8, 'v');
    } else {
      while (head.size() + 2 < c.totalBytes) {
        // Lines of lineBytes, the last ones sized to end exactly at totalBytes.
        const size_t room = c.totalBytes - 2 - head.size();
        const size_t line = room <= c.lineBytes ? room : room - c.lineBytes < 4 ? room - 4 : c.lineBytes;
        head += "X:" + std::string(line - 4, 'v') + "\r\n";
      }
      head += "\r\n";
    }
    RawConnection connection(port);
    connection.send(head);
    const auto response = connection.read();
    ASSERT_TRUE(response.complete);
    EXPECT_EQ(response.status, c.status);
    expectCorsHeaders(response);
    if (c.status == 431) {
      EXPECT_TRUE(connection.endedCleanly());
    }
  }

  // The flood: each client sends header lines of 8,000 bytes until the
  // server answers (or 16 MiB have gone), reading the answer meanwhile.
  const long rssBefore = corvanta_test::residentKiB();
  std::vector<int> statuses(4, 0);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < statuses.size(); ++i) {
    clients.emplace_back([&, i] {
      RawConnection connection(port, 30);
      std::atomic<bool> answered{false};
      std::thread reader([&] {
        const auto response = connection.read();
        statuses[i] = response.complete ? response.status : -1;
        answered = true;
      });
      connection.send(requestLine);
      const std::string line = "X-Fill: " + std::string(7990, 'f') + "\r\n";
      for (size_t sent = 0; sent < (16u << 20) && !answered.load(); sent += line.size()) {
        if (!connection.send(line)) break;
      }
      reader.join();
    });
  }
  for (auto& t : clients) t.join();
  const long rssAfter = corvanta_test::residentKiB();
  for (const int status : statuses) EXPECT_EQ(status, 431);
  if (!corvanta_test::kAddressSanitizer) { EXPECT_LT(rssAfter - rssBefore, 16 * 1024) << "kB"; }
  const int after = ping(port);
  EXPECT_TRUE(after == 200 || after == 429) << after;
}

// A body the way the library's compressors write it.
std::string compressed(const std::string& coding, const std::string& body) {
  std::unique_ptr<httplib::detail::compressor> compressor;
  if (coding == "br") {
    compressor = std::make_unique<httplib::detail::brotli_compressor>();
  } else {
    compressor = std::make_unique<httplib::detail::gzip_compressor>();
  }
  std::string out;
  compressor->compress(body.data(), body.size(), true, [&](const char* data, size_t n) {
    out.append(data, n);
    return true;
  });
  return out;
}

// A body over 1 MiB is refused 413 before any route runs, whether its size
// is given, announced chunk by chunk, or what a content coding yields;
// 1 MiB itself reaches the route (which refuses the blanks as JSON).
TEST_F(HttpServerClientsTest, BodiesOverTheLimitAre413HoweverTheyAreSent) {
  HttpServer server;
  std::atomic<int> authChecks{0};
  server.authenticatedProvider = [&] {
    ++authChecks;
    return TokenStore::instance().hasValidToken();
  };
  corvanta_test::startServer(server);
  corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);

  auto chunked = [&](size_t bytes, size_t chunk) { return http_test::chunkedBody(std::string(bytes, ' '), chunk); };
  auto coded = [&](const std::string& coding, size_t bytes) {
    const std::string body = compressed(coding, std::string(bytes, ' '));
    return "Content-Encoding: " + coding + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string head = "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kSecretHeader +
                           "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"1 MiB in chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1048576, 65536), 400},
      {"1 MiB and a byte in chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1048577, 65536), 413},
      {"a chunk of 1 MiB and a byte, announced only", head + "Transfer-Encoding: chunked\r\n\r\n100001\r\n", 413},
      {"1 MiB and a byte by length, with Expect",
       head + "Expect: 100-continue\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"1 MiB, gzip", head + coded("gzip", 1048576), 400},
      {"1 MiB and a byte, gzip", head + coded("gzip", 1048577), 413},
      {"1 MiB and a byte, deflate in chunks",
       head + "Content-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n" +
           http_test::chunkedBody(compressed("gzip", std::string(1048577, ' ')), 100),
       413},
      {"1 MiB, brotli", head + coded("br", 1048576), 400},
      {"1 MiB and a byte, brotli", head + coded("br", 1048577), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authChecks = 0;
    RawConnection connection(server.boundPort());
    RawConnection::Response response;
    std::thread reader([&] { response = connection.read(); });
    connection.send(c.bytes);
    reader.join();
    ASSERT_TRUE(response.complete);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(authChecks.load(), c.status == 413 ? 0 : 1);
    expectCorsHeaders(response);
    if (c.status == 413) {
      EXPECT_EQ(response.headers["connection"], "close");
      EXPECT_TRUE(connection.endedCleanly());
    }
  }
}

// RFC 9112 6.3: a request with neither Content-Length nor Transfer-Encoding
// has no body. Each is answered as the same request with "Content-Length:
// 0" is, while the client waits without closing or sending more, and the
// connection goes on with the next request. (A POST or PUT was read to the
// end of input: answered 400 once the 5 s read gap had passed.)
TEST_F(HttpServerClientsTest, ARequestWithoutALengthHasNoBody) {
  HttpServer server;
  corvanta_test::startServer(server);
  corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);
  const int port = server.boundPort();
  const std::string next = "GET /health HTTP/1.1\r\nHost: h\r\n" + kSecretHeader + "\r\n";
  struct Case {
    const char* method;
    const char* path;
  };
  for (const Case c : {Case{"POST", "/heartbeat"}, Case{"POST", "/api/record/stop"}, Case{"PUT", "/api/hotkeys"},
                       Case{"PATCH", "/api/settings"}, Case{"DELETE", "/api/transcribe/model/m"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const std::string head = std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: h\r\n" + kSecretHeader;
    RawConnection withLength(port);
    ASSERT_TRUE(withLength.send(head + "Content-Length: 0\r\n\r\n"));
    const auto expected = withLength.read();
    ASSERT_TRUE(expected.complete);

    RawConnection connection(port);
    ASSERT_TRUE(connection.send(head + "\r\n"));
    const auto answer = connection.read();
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, expected.status);
    EXPECT_EQ(answer.body, expected.body);
    ASSERT_TRUE(connection.send(next));
    EXPECT_EQ(connection.read().status, 200) << "the next request was not read in step";
  }
  // HTTP/1.0 too, closing after its answer as it did not ask to keep it.
  RawConnection connection(port);
  ASSERT_TRUE(connection.send("POST /heartbeat HTTP/1.0\r\n" + kSecretHeader + "\r\n"));
  EXPECT_EQ(connection.read().status, 200);
  EXPECT_TRUE(connection.endedCleanly());
}

// Requests sent back to back on one kept-alive connection are answered in
// order, whatever their framing; a client that waits for "100 Continue"
// gets exactly one.
TEST_F(HttpServerClientsTest, PipelinedRequestsAndContinue) {
  HttpServer server;
  std::mutex mutex;
  corvanta::service::HotkeySettings hotkeys;
  server.hotkeySettingsProvider = [&] {
    std::lock_guard lock(mutex);
    return hotkeys;
  };
  server.hotkeySettingsUpdateHandler = [&](const corvanta::service::HotkeySettings& next, std::string&) {
    std::lock_guard lock(mutex);
    hotkeys = next;
    return true;
  };
  corvanta_test::startServer(server);
  corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);
  RawConnection connection(server.boundPort());
  const std::string pipeline =
      requestBytes("GET", "/api/hotkeys", kSecretHeader) +
      requestBytes("PUT", "/api/hotkeys", kSecretHeader, R"({"mute_mic":"F9"})") +
      "PUT /api/hotkeys HTTP/1.1\r\nHost: h\r\n" + kSecretHeader +
      "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"start_\r\n10\r\nrecording\":\"F1\"}\r\n0\r\n\r\n" +
      requestBytes("GET", "/nothing") + requestBytes("GET", "/api/hotkeys", kSecretHeader);
  ASSERT_TRUE(connection.send(pipeline));
  const std::vector<int> expected = {200, 200, 200, 404, 200};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto response = connection.read();
    ASSERT_TRUE(response.complete);
    EXPECT_EQ(response.status, expected[i]);
    if (i == 4) {
      EXPECT_NE(response.body.find(R"("mute_mic":"F9")"), std::string::npos) << response.body;
      EXPECT_NE(response.body.find(R"("start_recording":"F1")"), std::string::npos) << response.body;
    }
  }

  // Expect: 100-continue, the body sent only after the interim answer.
  const std::string body = R"({"toggle_overlay":"F10"})";
  ASSERT_TRUE(connection.send("PUT /api/hotkeys HTTP/1.1\r\nHost: h\r\n" + kSecretHeader +
                              "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  const auto interim = connection.read(false);
  ASSERT_TRUE(interim.complete);
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(connection.send(body));
  const auto final = connection.read();
  ASSERT_TRUE(final.complete);
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(connection.pending(), "");
}

// "100 Continue" goes only to a request with a body that has passed its
// route's authentication; one that has not is answered at once (the
// connection then closes, its body never read), one without a body is
// answered as usual. (A GET without a body and a PUT without the key got
// "100 Continue" first, the PUT then waiting for its body to be told 401.)
TEST_F(HttpServerClientsTest, ContinueOnlyForABodyThatPassedAuthentication) {
  HttpServer server;
  server.hotkeySettingsProvider = [] { return corvanta::service::HotkeySettings{}; };
  server.hotkeySettingsUpdateHandler = [](const corvanta::service::HotkeySettings&, std::string&) { return true; };
  corvanta_test::startServer(server);
  corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);
  const std::string body = R"({"toggle_overlay":"F10"})";
  const std::string put = "PUT /api/hotkeys HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool interim;  // "100 Continue" first, then the body is sent
    int status;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"a body with the key", put + kSecretHeader + "\r\n", true, 200, false},
      {"a body without the key", put + "\r\n", false, 401, true},
      {"a body with a wrong key", put + "X-Api-Key: not-the-secret\r\n\r\n", false, 401, true},
      {"a body to no route", "PUT /nothing HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n",
       true, 404, false},
      {"a GET without a body", "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n" + kSecretHeader +
                                   "\r\n",
       false, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.boundPort(), 10);
    ASSERT_TRUE(connection.send(c.head));
    auto answer = connection.read();
    ASSERT_TRUE(answer.complete);
    if (c.interim) {
      EXPECT_EQ(answer.status, 100);
      ASSERT_TRUE(connection.send(body));
      answer = connection.read();
      ASSERT_TRUE(answer.complete);
    }
    EXPECT_EQ(answer.status, c.status);
    if (c.closes) {
      EXPECT_EQ(answer.headers["connection"], "close");
      EXPECT_TRUE(connection.endedCleanly());
    } else {
      EXPECT_EQ(connection.pending(), "") << "a second answer";
    }
  }
}

// A request refused for its size right behind one that was served on the
// same connection is refused as it would be on its own (413 or 431, and
// closed), however its body is framed.
TEST_F(HttpServerClientsTest, OversizedRequestPipelinedBehindAServedOneIsRefused) {
  HttpServer server;
  corvanta_test::startServer(server);
  const std::string put = "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kSecretHeader;
  struct Case {
    const char* name;
    std::string second;
    int status;
  };
  const std::vector<Case> cases = {
      {"a chunk of 1 MiB and a byte, announced only", put + "Transfer-Encoding: chunked\r\n\r\n100001\r\n", 413},
      {"a length of 1 MiB and a byte", put + "Content-Length: 1048577\r\n\r\n", 413},
      {"a head over 64 KiB", "GET /api/hotkeys HTTP/1.1\r\nX-Long: " + std::string(70000, 'v'), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.boundPort(), 20);
    ASSERT_TRUE(connection.send(requestBytes("GET", "/nothing") + c.second));
    const auto first = connection.read();
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.status, 404);
    auto second = connection.read();
    ASSERT_TRUE(second.complete) << "no answer within the wait";
    EXPECT_EQ(second.status, c.status);
    EXPECT_EQ(second.headers["connection"], "close");
    EXPECT_TRUE(connection.endedCleanly());
  }
}

// stop() with every worker busy, more complete requests queued behind them,
// heads half sent and idle connections: every accepted request gets an HTTP
// answer (its own, or 503 with the CORS headers once it can no longer be
// served in time), idle connections are closed, nothing is reset, and stop
// returns once the running handlers have finished.
TEST_F(HttpServerClientsTest, StopAnswersEveryAcceptedRequest) {
  HttpServer server;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool release = false;
  server.recorderStatusProvider = [&] {
    std::unique_lock lock(mutex);
    ++running;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return RecorderStatus{};
  };
  corvanta_test::startServer(server);
  const int port = server.boundPort();
  const int workers = static_cast<int>(HttpTransport::workerCount());

  // Every worker held by a handler...
  std::vector<std::unique_ptr<RawConnection>> inFlight;
  for (int i = 0; i < workers; ++i) {
    inFlight.push_back(std::make_unique<RawConnection>(port, 30));
    ASSERT_TRUE(inFlight.back()->send(requestBytes("GET", "/api/recorder/status", kSecretHeader)));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return running == workers; }));
  }
  // ...complete requests queued behind them, heads half sent, idle connections.
  std::vector<std::unique_ptr<RawConnection>> queued, halfSent, idle;
  for (int i = 0; i < 4; ++i) {
    queued.push_back(std::make_unique<RawConnection>(port, 30));
    ASSERT_TRUE(queued.back()->send(requestBytes("GET", "/api/hotkeys", kSecretHeader)));
    halfSent.push_back(std::make_unique<RawConnection>(port, 30));
    ASSERT_TRUE(halfSent.back()->send("GET /api/hotkeys HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    idle.push_back(std::make_unique<RawConnection>(port, 30));
  }
  std::this_thread::sleep_for(200ms);  // the server has read them all

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.stop();
    stopped = true;
  });
  // Once the listening socket is gone, the stop has begun; a second later
  // the queued requests are past serving.
  ASSERT_TRUE(corvanta_test::waitFor([&] { return !RawConnection(port, 1).connected(); }, 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(stopped.load()) << "stop returned while handlers ran";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  stopper.join();

  struct Group {
    const char* name;
    std::vector<std::unique_ptr<RawConnection>>* connections;
    int status;  // 0: closed without an answer
  };
  for (const Group& group : {Group{"in flight", &inFlight, 200}, Group{"queued", &queued, 503},
                             Group{"half sent", &halfSent, 503}, Group{"idle", &idle, 0}}) {
    SCOPED_TRACE(group.name);
    for (auto& c : *group.connections) {
      if (group.status != 0) {
        const auto response = c->read();
        ASSERT_TRUE(response.complete);
        EXPECT_EQ(response.status, group.status);
        expectCorsHeaders(response);
      }
      EXPECT_TRUE(c->endedCleanly()) << "reset or left open";
    }
  }
}

}  // namespace
