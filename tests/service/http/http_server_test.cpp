// The server object and what the embedded server answers on its own: start
// and stop (also back to back, and with a request in flight), a port held by
// another listener, unmatched methods and paths, the payload limit, HEAD,
// the regular-expression routes, keep-alive and a handler that throws. Raw
// sockets where the exact bytes matter.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "raw_connection.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "support/test_env.h"

namespace {

using corvanta::service::HttpServer;
using corvanta::service::RecorderStatus;
using corvanta::service::TokenStore;
using corvanta_test::Answer;
using corvanta_test::sendRequest;

using http_test::expectCorsHeaders;
using http_test::RawConnection;
using http_test::requestBytes;

const std::string kSecretHeader = std::string("X-Api-Key: ") + corvanta_test::kSessionSecret + "\r\n";

class HttpServerTest : public ::testing::Test {
 protected:
  void TearDown() override { TokenStore::instance().clear(); }
};

TEST_F(HttpServerTest, StartStopAndRestart) {
  HttpServer server;
  server.stop();  // never started: nothing to do
  EXPECT_EQ(server.boundPort(), 0);

  corvanta_test::startServer(server);
  const int port = server.boundPort();
  EXPECT_FALSE(server.start(0)) << "a second start while serving";
  EXPECT_EQ(server.boundPort(), port);
  EXPECT_EQ(sendRequest(port, "GET", "/ping", {}).status, 200);

  server.stop();
  server.stop();
  EXPECT_EQ(server.boundPort(), 0);
  EXPECT_FALSE(sendRequest(port, "GET", "/ping", {}).answered) << "still serving after stop";

  ASSERT_TRUE(server.start(0)) << "start after stop";
  EXPECT_EQ(sendRequest(server.boundPort(), "GET", "/api/hotkeys", {}).status, 401);
}

// The accept loop starts on its own thread; a stop that came before it ran
// used to leave the loop running and the join waiting for ever.
TEST_F(HttpServerTest, StopRightAfterStartAndDestroyWhileServingReturn) {
  for (int i = 0; i < 50; ++i) {
    HttpServer server;
    ASSERT_TRUE(server.start(0));
    server.stop();
  }
  for (int i = 0; i < 20; ++i) {
    HttpServer server;
    ASSERT_TRUE(server.start(0));
  }  // the destructor stops and joins
}

// One server started and stopped again and again (a stop racing the end of
// the serving loop each time) holds no more descriptors than after its
// first run.
TEST_F(HttpServerTest, RestartsLeaveNoDescriptorBehind) {
  auto openDescriptors = [] {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  };
  HttpServer server;
  corvanta_test::startServer(server);
  server.stop();
  const long afterFirst = openDescriptors();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(server.start(0));
    std::thread stopper([&] { server.stop(); });
    stopper.join();
  }
  EXPECT_EQ(openDescriptors(), afterFirst);
  ASSERT_TRUE(server.start(0));
  EXPECT_EQ(sendRequest(server.boundPort(), "GET", "/ping", {}).status, 200);
}

TEST_F(HttpServerTest, PortHeldByAnotherListenerFailsTheStart) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  HttpServer server;
  EXPECT_FALSE(server.start(port));
  EXPECT_EQ(server.boundPort(), 0);
  server.stop();
  ::close(fd);
}

TEST_F(HttpServerTest, RequestInFlightIsAnsweredBeforeStopReturns) {
  HttpServer server;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  server.recorderStatusProvider = [&] {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return RecorderStatus{};
  };
  corvanta_test::startServer(server);

  Answer answer;
  std::thread client([&] { answer = sendRequest(server.boundPort(), "GET", "/ping", {}); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped.load()) << "stop returned while a request was being handled";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  client.join();
  stopper.join();
  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(answer.status, 200);
}

TEST_F(HttpServerTest, AnswersWithoutARoute) {
  HttpServer server;
  corvanta_test::startServer(server);
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "/api/status", 404},  // a CORS pre-flight finds no route
      {"PATCH", "/api/settings", 404},
      {"FROB", "/ping", 400},
      {"GET", "/nothing/here", 404},
      {"POST", "/api/status", 404},
      {"GET", "/api/status/", 404},
      {"GET", "/api/games/", 404},
      {"GET", "/api/games/a/b", 404},
      {"DELETE", "/api/transcribe/model/", 404},
      {"DELETE", "/api/transcribe/model/bad!id", 404},
      {"DELETE", "/api/transcribe/model/a/b", 404},
      // These reach their routes (and stop at authentication).
      {"GET", "/api/games/Some%20Game", 401},
      {"DELETE", "/api/transcribe/model/ggml-base.en_v1-q5", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RawConnection connection(server.boundPort());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(requestBytes(c.method, c.path, "Connection: close\r\n")));
    const auto response = connection.read();
    ASSERT_TRUE(response.complete);
    EXPECT_EQ(response.status, c.status);
    if (c.status != 401) {
      EXPECT_EQ(response.body, "");
    }
    expectCorsHeaders(response);
  }
}

// The path ends at the first "?" and the query is all after it, a "?"
// included (RFC 3986 3.4); a target that starts with "?" has no path and
// is no route's. (The parts between question marks were taken, empty ones
// left out: "?/health" was served as /health, "/health?a=1?b" answered 400.)
TEST_F(HttpServerTest, ThePathEndsAtTheFirstQuestionMark) {
  HttpServer server;
  server.settingsEnforcementStatusProvider = [](const std::string& id) { return nlohmann::json{{"id", id}}; };
  corvanta_test::startServer(server);
  struct Case {
    const char* target;
    int status;
    const char* body;  // a part of the answer's body, or ""
  };
  const std::vector<Case> cases = {
      {"/health?a=1?b", 200, ""},
      {"/health?", 200, ""},
      {"/health??", 200, ""},
      {"/api/settings-enforcement/status?game_store_id=a?b", 200, R"("id":"a?b")"},
      {"/api/settings-enforcement/status?x=1&game_store_id=%3F?", 200, R"("id":"??")"},
      // Not UTF-8 once decoded: given back with U+FFFD, not a 500.
      {"/api/settings-enforcement/status?game_store_id=%9C?b", 200, "\"id\":\"\xef\xbf\xbd?b\""},
      {"?/health", 400, ""},
      {"?\?/health", 400, ""},
      {"?", 400, ""},
      {"/he%3Falth", 404, ""},  // a decoded "?" is the path's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawConnection connection(server.boundPort());
    ASSERT_TRUE(connection.send(requestBytes("GET", c.target, kSecretHeader)));
    const auto response = connection.read();
    ASSERT_TRUE(response.complete);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_NE(response.body.find(c.body), std::string::npos) << response.body;
  }
}

TEST_F(HttpServerTest, BodyOfOneMebibyteReachesTheRouteOneByteMoreDoesNot) {
  HttpServer server;
  std::atomic<int> authChecks{0};
  server.authenticatedProvider = [&] {
    ++authChecks;
    return TokenStore::instance().hasValidToken();
  };
  corvanta_test::startServer(server);
  corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);

  struct Case {
    size_t bytes;
    int status;
    int authChecks;  // the route's authentication ran
  };
  for (const Case c : {Case{1048576, 400, 1}, Case{1048577, 413, 0}}) {
    SCOPED_TRACE(c.bytes);
    authChecks = 0;
    RawConnection connection(server.boundPort());
    ASSERT_TRUE(connection.send(
        requestBytes("PUT", "/api/settings", kSecretHeader + "Connection: close\r\n", std::string(c.bytes, ' '))));
    const auto response = connection.read();
    ASSERT_TRUE(response.complete);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(authChecks.load(), c.authChecks);
    expectCorsHeaders(response);
  }
}

TEST_F(HttpServerTest, HeadRunsTheGetHandlerAndSendsNoBody) {
  HttpServer server;
  corvanta_test::startServer(server);
  RawConnection connection(server.boundPort());
  ASSERT_TRUE(connection.send(requestBytes("HEAD", "/api/hotkeys", "Connection: close\r\n")));
  const auto response = connection.read(false);
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.status, 401);  // the GET route's authentication answered
  EXPECT_EQ(response.headers.count("content-type") ? response.headers.at("content-type") : "", "application/json");
  expectCorsHeaders(response);
  EXPECT_TRUE(connection.closedByServer()) << "a body followed the HEAD answer";
}

TEST_F(HttpServerTest, KeepAliveServesOneHundredRequestsPerConnection) {
  HttpServer server;
  corvanta_test::startServer(server);
  RawConnection connection(server.boundPort());
  ASSERT_TRUE(connection.connected());
  for (int i = 1; i <= 100; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(connection.send(requestBytes("GET", "/api/hotkeys")));
    const auto response = connection.read();
    ASSERT_TRUE(response.complete);
    EXPECT_EQ(response.status, 401);
    const bool closing = response.headers.count("connection") && response.headers.at("connection") == "close";
    EXPECT_EQ(closing, i == 100);
  }
  EXPECT_TRUE(connection.closedByServer());
}

// An exception escaping a handler is answered 500 with its text in a header
// (line breaks escaped), and the worker goes on serving.
TEST_F(HttpServerTest, HandlerThatThrowsGets500AndTheServerKeepsServing) {
  HttpServer server;
  std::atomic<int> calls{0};
  server.recorderStatusProvider = [&]() -> RecorderStatus {
    const int call = ++calls;
    if (call == 1) throw std::runtime_error("first line\r\nsecond line");
    if (call == 2) throw 42;
    return RecorderStatus{};
  };
  corvanta_test::startServer(server);
  const httplib::Headers secret{{"X-Api-Key", corvanta_test::kSessionSecret}};

  const Answer first = sendRequest(server.boundPort(), "GET", "/health", secret);
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.header("EXCEPTION_WHAT"), "first line\\r\\nsecond line");
  EXPECT_EQ(first.header("Access-Control-Allow-Origin"), "*");
  const Answer second = sendRequest(server.boundPort(), "GET", "/health", secret);
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.header("EXCEPTION_WHAT"), "UNKNOWN");
  const Answer third = sendRequest(server.boundPort(), "GET", "/health", secret);
  EXPECT_EQ(third.status, 200);
}

}  // namespace
