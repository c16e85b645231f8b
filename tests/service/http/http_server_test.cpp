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
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "support/test_env.h"

namespace {

using corvanta::service::HttpServer;
using corvanta::service::RecorderStatus;
using corvanta::service::TokenStore;
using corvanta_test::Answer;
using corvanta_test::sendRequest;

// One TCP connection to the loopback server, spoken to byte by byte.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  struct Response {
    bool complete = false;
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // One response: the head, then as many body bytes as Content-Length says
  // (none for the answer to a HEAD request).
  Response read(bool withBody = true) {
    Response response;
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return response;
    }
    const std::string head = buffer_.substr(0, headEnd);
    buffer_.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return response;
    response.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      response.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const size_t length =
        withBody && response.headers.count("content-length") ? std::stoul(response.headers["content-length"]) : 0;
    while (buffer_.size() < length) {
      if (!fill()) return response;
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    response.complete = true;
    return response;
  }

  // True when the server has closed the connection (and sent nothing more).
  bool closedByServer() { return buffer_.empty() && !fill(); }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string requestBytes(const std::string& method, const std::string& path, const std::string& extraHeaders = "",
                         const std::string& body = "") {
  std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") {
    bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return bytes + "\r\n" + body;
}

void expectCorsHeaders(const RawConnection::Response& response) {
  EXPECT_EQ(response.headers.count("access-control-allow-origin") ? response.headers.at("access-control-allow-origin")
                                                                  : "<missing>",
            "*");
  EXPECT_EQ(response.headers.count("access-control-allow-methods") ? response.headers.at("access-control-allow-methods")
                                                                   : "<missing>",
            "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(response.headers.count("access-control-allow-headers") ? response.headers.at("access-control-allow-headers")
                                                                   : "<missing>",
            "Authorization, Content-Type, X-Api-Key");
}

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
