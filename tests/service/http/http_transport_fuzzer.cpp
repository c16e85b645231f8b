// libFuzzer target: the API's transport itself (HttpTransport: sessions,
// the byte budget and its line, eviction at the connection cap, the answer
// queue, keep-alive, interim answers, the stop) over loopback sockets. Each
// input is a script (transport_script.h) for up to 12 clients of a
// transport with a small cap (8 connections) and budget (its open part 2.5
// times one body's limit), so that a few clients crowd it: they connect,
// send bytes of the input or a request from a small table (requests with
// the key, bodies that wait for the budget, chunked and coded bodies, with
// the key and without, pipelines), pause, read, half-close, close or reset. The inputs share one
// transport (starting one costs more than most scripts), but for those
// that stop it while their clients are still connected, which get one of
// their own. Whatever the script:
// - every client reads answers, each a status the server gives and whole
//   (but where the server closed the connection inside it: to make room, for
//   an answer not taken in time, at the stop), and nothing after one that
//   closed the connection;
// - once the clients end their input, the server ends every connection and
//   every byte of the budget comes back;
// - a stop returns, every byte of the budget back.
//
// Built only in the sanitized tree (scripts/sanitized-http.sh), with
// -fsanitize=fuzzer,address,undefined.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/http/http_transport.h"
#include "transport_script.h"

namespace {

using namespace corvanta::service;
using Clock = std::chrono::steady_clock;

using namespace http_test::transport_script;

constexpr char kKey[] = "fuzz-transport-key";
// What counts as never: the fuzzer runs at idle priority beside other work
// (a loaded machine held a stop of 1.6 s for over 5 s), so these bounds
// catch a server that hangs, not one that is late; the tests keep the
// times.
constexpr std::chrono::seconds kNever{60};

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "http_transport_fuzzer: %s\n", what);
  __builtin_trap();
}

// Routes: an echo of what came, a large answer (written in pieces), and one
// that throws. HEAD is answered with no body, so that every answer a client
// reads carries the body its Content-Length says.
bool route(HttpRequest& request, HttpResponse& response) {
  if (request.path == "/throw") throw std::runtime_error("thrown");
  if (request.method == "HEAD") return true;
  if (request.path == "/big") {
    response.setContent(std::string(200000, 'b'), "text/plain");
    return true;
  }
  response.setContent(request.method + " " + request.path + " " + std::to_string(request.body.size()),
                      "text/plain");
  return true;
}

// One client: its socket and what it has read.
struct Client {
  int fd = -1;
  bool writeShut = false;
  std::string in;
};

void open(Client& c, int port) {
  if (c.fd < 0) c.fd = corvanta_test::connectToLoopback(port);
}

// Reads what has come, waiting at most `waitMs` for the first byte: false
// once the server has ended the connection (or reset it).
bool readSome(Client& c, int waitMs) {
  pollfd p{c.fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      c.in.append(buffer, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

bool isStatus(int status) {
  switch (status) {
    case 100:
    case 200:
    case 400:
    case 401:
    case 404:
    case 408:
    case 413:
    case 414:
    case 415:
    case 431:
    case 500:
    case 501:
    case 503:
      return true;
    default:
      return false;
  }
}

// Everything a client read is answers, each whole but the last, which may
// end where the connection did (the server cuts an answer when it closes a
// connection to make room, gives up on one whose client does not take its
// answer in time or stops), and nothing follows one that closed the
// connection. The statuses, in order.
std::vector<int> answersOf(const Client& c) {
  std::vector<int> statuses;
  std::string_view in = c.in;
  while (!in.empty()) {
    const size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
      check(std::string_view("HTTP/1.1 ").substr(0, std::min<size_t>(in.size(), 9)) == in.substr(0, 9),
            "bytes that begin no answer");
      break;  // cut short
    }
    const std::string_view head = in.substr(0, headEnd + 4);
    check(head.substr(0, 9) == "HTTP/1.1 " && head.size() > 12, "not a status line");
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    check(isStatus(status), "a status the server never gives");
    statuses.push_back(status);
    size_t length = 0;
    const size_t at = head.find("\r\nContent-Length: ");
    check(at != std::string_view::npos || status == 100, "an answer without a length");
    if (at != std::string_view::npos) length = std::strtoul(std::string(head.substr(at + 18, 12)).c_str(), nullptr, 10);
    if (in.size() < head.size() + length) break;  // cut short
    in.remove_prefix(head.size() + length);
    if (head.find("\r\nConnection: close\r\n") != std::string_view::npos) {
      check(in.empty(), "bytes after an answer that closed the connection");
    }
  }
  return statuses;
}

// A transport of the input's own: its thread serves until stopped.
class Server {
 public:
  Server() {
    transport_.setRouter(route);
    transport_.setKeyTest([](std::string_view key) { return key == kKey; });
    transport_.setDefaultHeaders({{"Access-Control-Allow-Origin", "*"}});
    transport_.setKeepAliveMax(4);
    HttpTransport::Limits limits;
    limits.maxConnections = 8;
    limits.floorBytes = 8192;
    limits.reserveBytes = 384u << 10;
    // Bodies in line for the budget hold their heads meanwhile (the cap's
    // worth of 64 KiB heads at most): the open part always leaves room for
    // the first in line to be admitted once the others have gone.
    limits.budgetBytes = 8 * limits.floorBytes + limits.reserveBytes + (2560u << 10);
    transport_.setLimits(limits);
    port_ = transport_.bind("127.0.0.1", 0);
    check(port_ > 0, "the transport did not bind");
    thread_ = std::thread([this] { transport_.run(); });
  }
  ~Server() { stop(); }
  int port() const { return port_; }
  size_t budgetInUse() const { return transport_.budgetInUse(); }

  // Stops, and checks it was on time and gave every byte back.
  void stop() {
    if (!thread_.joinable()) return;
    const auto start = Clock::now();
    transport_.requestStop();
    thread_.join();
    check(Clock::now() - start < kNever, "the stop never returned");
    check(transport_.budgetInUse() == 0, "bytes still drawn or promised after the stop");
  }

 private:
  HttpTransport transport_;
  int port_ = -1;
  std::thread thread_;
};

Server& sharedServer() {
  static Server* const server = new Server();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool stopsMidway = (data[0] & kStopsMidway) != 0;
  std::optional<Server> own;
  if (stopsMidway) own.emplace();
  Server& server = stopsMidway ? *own : sharedServer();
  std::array<Client, kClients> clients;
  int pausedMs = 0;
  size_t at = 1;
  static const std::vector<std::string> table = requestTable(kKey);
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  auto send = [&](Client& c, std::string_view bytes) {
    open(c, server.port());
    if (c.fd < 0 || c.writeShut) return;
    // What the socket does not take at once is dropped: the server may
    // rightly read no more (a body in line for the budget, answers unread).
    (void)::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  while (at < size) {
    const uint8_t step = next();
    Client& c = clients[clientOf(step)];
    switch (stepOf(step)) {
      case Connect:
        open(c, server.port());
        break;
      case Send: {
        size_t n = 1 + next();
        if (step & kTimes64) n *= 64;
        n = std::min(n, size - at);
        send(c, std::string_view(reinterpret_cast<const char*>(data) + at, n));
        at += n;
        break;
      }
      case Pause: {
        const int ms = std::min(next() % 16, kMaxPauseMs - pausedMs);
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        pausedMs += std::max(ms, 0);
        break;
      }
      case Reset:
        if (c.fd >= 0) {
          linger abort{1, 0};
          ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
          ::close(c.fd);
          c = Client{};
        }
        break;
      case HalfClose:
        if (c.fd >= 0 && !c.writeShut) {
          ::shutdown(c.fd, SHUT_WR);
          c.writeShut = true;
        }
        break;
      case Read:
        if (c.fd >= 0) readSome(c, 2);
        break;
      case Close:
        if (c.fd >= 0) {
          ::close(c.fd);
          c = Client{};
        }
        break;
      case SendRequest:
        send(c, table[next() % table.size()]);
        break;
    }
  }
  if (stopsMidway) {
    // The stop answers or closes every connection.
    server.stop();
  } else {
    // The clients end their input (all of them: one may wait in line behind
    // another's body); the server must then end every connection, having
    // answered whole what it answered.
    for (Client& c : clients) {
      if (c.fd >= 0 && !c.writeShut) ::shutdown(c.fd, SHUT_WR);
    }
  }
  // Every client reads at once, none left unread while another is waited for.
  const auto until = Clock::now() + kNever;
  for (bool anyOpen = true; anyOpen;) {
    anyOpen = false;
    for (Client& c : clients) {
      if (c.fd < 0) continue;
      if (readSome(c, 1)) {
        anyOpen = true;
        continue;
      }
      answersOf(c);
      ::close(c.fd);
      c.fd = -1;
    }
    check(!anyOpen || Clock::now() < until,
          stopsMidway ? "a connection left open after the stop" : "a connection left open after its client ended");
  }
  if (stopsMidway) return 0;
  while (server.budgetInUse() != 0) {
    check(Clock::now() < until, "bytes still held after every client ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
