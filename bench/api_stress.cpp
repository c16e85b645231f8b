// Misbehaving local clients against an API server, for bench/api: idle
// connections, clients that send a request head one line a second, and
// clients that send huge request heads; meanwhile GET /ping from a fresh
// client each time. Then the attacks of a local program: decompression
// bombs, a thousand whole 1 MiB bodies, dribbled bodies at the connection
// cap, requests that one reader might frame two ways, and clients that
// pipeline requests for a large answer and never read; and what the
// desktop application's keyed requests meet: a POST without a length, a
// keyed request beside clients that hold the byte budget, and keyed
// requests in pieces beside a flood of connections; then, with the flooding
// program in a process of its own (forked, as the server tells local
// programs apart by process), keyed requests on fresh connections beside
// held heads and a steady flood, keyed heads whose key comes in the last
// piece beside a fast flood (and the server's CPU per connection), and the
// server's memory under held 65,000-byte heads; and keyed newcomers beside a
// crowd of processes at the cap, of many users (each its own uid, where
// this one may change uid) or of one, and beside a burst of coded bodies
// reset half way, another user's or one's own. Prints one "name value" line
// per figure.
//   api_stress pings <port> <idle> <slow> <count> [server pid]
//   api_stress flood <port> <clients> <MiB each> <server pid>
//   api_stress bombs <port> <MiB decoded each> <server pid> [session secret]
//   api_stress bodies <port> <connections> <server pid>
//   api_stress lockout <port> <connections> <server pid>
//   api_stress readings <port> <session secret>
//   api_stress slowreaders <port> <clients> <session secret>
//   api_stress nolength <port> <session secret>
//   api_stress promisers <port> <promisers> <seconds> <session secret>
//   api_stress connflood <port> <flooders> <seconds> <session secret>
//   api_stress fresh <port> <session secret>
//   api_stress lastpiece <port> <server pid> <session secret>
//   api_stress heldheads <port> <server pid> <session secret>
//   api_stress crowd <port> <processes> <connections each> <first uid|same> <session secret>
//   api_stress coded <port> <bodies> <key|-> <uid|same> <session secret>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/connection_flood.h"
#include "support/hostile_http.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A connected loopback socket, or -1 when the connection is not made within
// the limit.
int connectTo(int port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The status of one whole answer (head and Content-Length body), 0 when none
// came within the limit.
int readAnswer(int fd, Clock::time_point deadline) {
  std::string in;
  char chunk[4096];
  for (;;) {
    const size_t headEnd = in.find("\r\n\r\n");
    if (headEnd != std::string::npos && in.size() >= 12) {
      size_t length = 0;
      const size_t at = in.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      if (in.size() >= headEnd + 4 + length) return std::atoi(in.c_str() + 9);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return 0;
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return 0;
    in.append(chunk, static_cast<size_t>(n));
  }
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

long statusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

long openDescriptors(int pid) {
  std::error_code ec;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[index];
}

// GET /ping from a fresh connection `count` times, 20 ms apart (a series
// gives up after 5 unanswered tries in a row); prints how many were
// answered and the p50, p99 and slowest in ms.
void pingSeries(int port, int count) {
  std::vector<double> latencies;
  int unanswered = 0;
  int unansweredInARow = 0;
  for (int i = 0; i < count && unansweredInARow < 5; ++i) {
    const auto start = Clock::now();
    const int fd = connectTo(port, std::chrono::milliseconds(5000));
    int status = 0;
    if (fd >= 0) {
      const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      if (sendAll(fd, request.data(), request.size())) status = readAnswer(fd, start + std::chrono::seconds(5));
      ::close(fd);
    }
    if (status == 0) {
      ++unanswered;
      ++unansweredInARow;
    } else {
      unansweredInARow = 0;
      latencies.push_back(msSince(start));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("ping_answered %zu of %zu\n", latencies.size(), latencies.size() + static_cast<size_t>(unanswered));
  std::printf("ping_ms p50 %.3f p99 %.3f max %.3f\n", percentile(latencies, 0.5), percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
}

int pings(int port, int idle, int slow, int count, int pid) {
  raiseDescriptorLimit();
  std::vector<int> idleFds;
  const auto openStart = Clock::now();
  int refused = 0;
  for (int i = 0; i < idle; ++i) {
    const int fd = connectTo(port, std::chrono::milliseconds(3000));
    if (fd < 0) {
      ++refused;
    } else {
      idleFds.push_back(fd);
    }
  }
  std::printf("idle_opened %zu (not connected %d) in %.0f ms\n", idleFds.size(), refused, msSince(openStart));

  // Each slow client sends a request head one header line a second and
  // notes when the server answers or closes.
  std::atomic<bool> done{false};
  std::vector<double> slowEnded(static_cast<size_t>(slow), -1);
  std::vector<int> slowStatus(static_cast<size_t>(slow), 0);
  std::vector<std::thread> slowThreads;
  for (int i = 0; i < slow; ++i) {
    slowThreads.emplace_back([&, i] {
      const int fd = connectTo(port, std::chrono::milliseconds(3000));
      if (fd < 0) return;
      const auto start = Clock::now();
      std::string line = "GET /ping HTTP/1.1\r\nHost: h\r\n";
      for (int n = 0; !done.load(); ++n) {
        if (!sendAll(fd, line.data(), line.size())) break;
        line = "X-Slow-" + std::to_string(n) + ": still coming\r\n";
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 1) {
          char head[64] = {};
          const ssize_t got = ::recv(fd, head, sizeof(head) - 1, 0);
          if (got > 12) slowStatus[static_cast<size_t>(i)] = std::atoi(head + 9);
          break;
        }
      }
      if (!done.load()) slowEnded[static_cast<size_t>(i)] = msSince(start);
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  pingSeries(port, count);
  if (pid > 0) {
    std::printf("server threads %ld descriptors %ld\n", statusField(pid, "Threads"), openDescriptors(pid));
  }

  int stillOpen = 0;
  for (const int fd : idleFds) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++stillOpen;
  }
  std::printf("idle_still_open %d of %zu\n", stillOpen, idleFds.size());

  if (slow > 0) {
    // Give the slow clients up to 15 s more to be answered or closed.
    const auto limit = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < limit &&
           std::any_of(slowEnded.begin(), slowEnded.end(), [](double t) { return t < 0; })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
    for (auto& t : slowThreads) t.join();
    double latest = 0;
    int ended = 0;
    for (size_t i = 0; i < slowEnded.size(); ++i) {
      if (slowEnded[i] >= 0) {
        ++ended;
        latest = std::max(latest, slowEnded[i]);
      }
    }
    std::printf("slow_ended %d of %d, the last after %.1f s (answer %d)\n", ended, slow, latest / 1000,
                slowStatus.empty() ? 0 : slowStatus[0]);
  }
  for (const int fd : idleFds) ::close(fd);
  return 0;
}

int flood(int port, int clients, int mib, int pid) {
  const long before = statusField(pid, "VmRSS");
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      const long now = statusField(pid, "VmRSS");
      long seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const auto start = Clock::now();
  std::vector<int> statuses(static_cast<size_t>(clients), 0);
  std::vector<double> answeredAfter(static_cast<size_t>(clients), -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const int fd = connectTo(port, std::chrono::milliseconds(5000));
      if (fd < 0) return;
      std::atomic<bool> answered{false};
      // The answer is read while the head is still being sent.
      std::thread reader([&] {
        const int status = readAnswer(fd, Clock::now() + std::chrono::seconds(120));
        statuses[static_cast<size_t>(i)] = status;
        if (status != 0) answeredAfter[static_cast<size_t>(i)] = msSince(start);
        answered = true;
      });
      std::string line = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      sendAll(fd, line.data(), line.size());
      const std::string filler(7980, 'x');
      const size_t total = static_cast<size_t>(mib) * 1048576;
      for (size_t sent = 0, n = 0; sent < total && !answered.load(); ++n) {
        line = "X-Fill-" + std::to_string(n) + ": " + filler + "\r\n";
        if (!sendAll(fd, line.data(), line.size())) break;
        sent += line.size();
      }
      if (!answered.load()) sendAll(fd, "\r\n", 2);
      reader.join();
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = msSince(start) / 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  done = true;
  sampler.join();
  const long after = statusField(pid, "VmRSS");

  std::printf("flood %d clients x %d MiB of header lines in %.1f s; answers", clients, mib, seconds);
  for (size_t i = 0; i < statuses.size(); ++i) std::printf(" %d (%.0f ms)", statuses[i], answeredAfter[i]);
  std::printf("\nrss_kib before %ld peak %ld after %ld growth %ld\n", before, peak.load(), after, after - before);

  const auto pingStart = Clock::now();
  int status = 0;
  const int fd = connectTo(port, std::chrono::milliseconds(5000));
  if (fd >= 0) {
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (sendAll(fd, request.data(), request.size())) status = readAnswer(fd, pingStart + std::chrono::seconds(5));
    ::close(fd);
  }
  std::printf("ping_after %d in %.3f ms\n", status, msSince(pingStart));
  return 0;
}

}  // namespace

// The server's resident memory, sampled every 20 ms while it runs.
class PeakSampler {
 public:
  explicit PeakSampler(int pid) : pid_(pid), before_(statusField(pid, "VmRSS")), peak_(before_) {
    thread_ = std::thread([this] {
      while (!done_.load()) {
        const long now = statusField(pid_, "VmRSS");
        long seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void report() {
    done_ = true;
    thread_.join();
    const long after = statusField(pid_, "VmRSS");
    std::printf("rss_kib before %ld peak %ld after %ld growth %ld\n", before_, peak_.load(), after, after - before_);
  }

 private:
  int pid_;
  long before_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Five bodies that each decode to `mib` MiB, sent at once to POST /ping, in
// five spellings (the third is the percent-encoded NUL that once slipped
// past the limit), with the key when one is given (without it none is
// decoded): the answers and the server's memory.
int bombs(int port, int mib, int pid, const std::string& secret) {
  const size_t decoded = static_cast<size_t>(mib) << 20;
  const std::string gzip = corvanta_test::zlibCompressedZeros(decoded, 31);
  const std::string zlib = corvanta_test::zlibCompressedZeros(decoded, 15);
  const std::string br = corvanta_test::brotliCompressedZeros(decoded);
  struct Bomb {
    const char* coding;
    const std::string* body;
  };
  const std::vector<Bomb> list = {
      {"gzip", &gzip}, {"GZIP", &gzip}, {"gzip%00", &gzip}, {"deflate", &zlib}, {"br", &br}};
  PeakSampler memory(pid);
  const auto start = Clock::now();
  std::vector<int> statuses(list.size(), 0);
  std::vector<double> after(list.size(), -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < list.size(); ++i) {
    threads.emplace_back([&, i] {
      const int fd = connectTo(port, std::chrono::milliseconds(5000));
      if (fd < 0) return;
      std::thread reader([&] {
        statuses[i] = readAnswer(fd, Clock::now() + std::chrono::seconds(120));
        after[i] = msSince(start);
      });
      const std::string key = secret.empty() ? std::string() : "X-Api-Key: " + secret + "\r\n";
      const std::string head = std::string("POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n") + key +
                               "Content-Encoding: " + list[i].coding + "\r\nContent-Length: " +
                               std::to_string(list[i].body->size()) + "\r\n\r\n";
      sendAll(fd, head.data(), head.size());
      sendAll(fd, list[i].body->data(), list[i].body->size());
      reader.join();
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("bombs of %d MiB decoded (%zu, %zu, %zu bytes sent); answers", mib, gzip.size(), zlib.size(), br.size());
  for (size_t i = 0; i < list.size(); ++i) std::printf(" %s %d (%.0f ms)", list[i].coding, statuses[i], after[i]);
  std::printf("\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  memory.report();
  pingSeries(port, 5);
  return 0;
}

// `connections` connections one after another, each sending a whole 1 MiB
// POST and one byte more, kept open; /ping 50 times meanwhile.
int bodies(int port, int connections, int pid) {
  raiseDescriptorLimit();
  const std::string request = "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n" +
                              std::string(1048576, 'b') + "G";
  PeakSampler memory(pid);
  std::vector<int> fds;
  std::atomic<int> sent{0};
  const auto start = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < connections; ++i) {
      const int fd = connectTo(port, std::chrono::milliseconds(5000));
      if (fd < 0) continue;
      sendAll(fd, request.data(), request.size());
      fds.push_back(fd);
      ++sent;
    }
  });
  while (sent.load() < connections / 10 && msSince(start) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pingSeries(port, 50);
  sender.join();
  std::printf("bodies_sent %d of %d in %.1f s\n", sent.load(), connections, msSince(start) / 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  memory.report();
  for (const int fd : fds) ::close(fd);
  return 0;
}

// A thread that sends a byte on each connection every 2 s until `done`.
std::thread dribbler(const std::vector<int>& fds, std::atomic<bool>& done) {
  return std::thread([&fds, &done] {
    while (!done.load()) {
      for (const int fd : fds) [[maybe_unused]] const ssize_t n = ::send(fd, "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int tick = 0; tick < 20 && !done.load(); ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

// `connections` connections each sending the head of a 100,000-byte POST,
// then one byte every 2 s; /ping 50 times meanwhile.
int lockout(int port, int connections, int pid) {
  raiseDescriptorLimit();
  std::vector<int> fds;
  const std::string head = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n";
  for (int i = 0; i < connections; ++i) {
    const int fd = connectTo(port, std::chrono::milliseconds(3000));
    if (fd < 0) continue;
    sendAll(fd, head.data(), head.size());
    fds.push_back(fd);
  }
  std::printf("dribblers_opened %zu of %d\n", fds.size(), connections);
  std::atomic<bool> done{false};
  std::thread dribble = dribbler(fds, done);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  pingSeries(port, 50);
  done = true;
  dribble.join();
  if (pid > 0) std::printf("server threads %ld descriptors %ld\n", statusField(pid, "Threads"), openDescriptors(pid));
  for (const int fd : fds) ::close(fd);
  return 0;
}

// How many answers come on a connection within 1.5 s of the last one.
int countAnswers(int fd) {
  std::string in;
  int answers = 0;
  char chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1500) != 1) break;
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<size_t>(n));
  }
  for (size_t at = 0; (at = in.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
    if (in.compare(at + 9, 3, "100") != 0) ++answers;
  }
  return answers;
}

// The framings RFC 9112 allows one reading of, each followed by a hidden
// PUT /api/monitor/targets with the key: how often a second answer came
// (the hidden request ran).
int readings(int port, const std::string& secret) {
  const std::string body = R"({"targets":[]})";
  const std::string hidden = "PUT /api/monitor/targets HTTP/1.1\r\nHost: h\r\nX-Api-Key: " + secret +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
  const std::string len = std::to_string(hidden.size());
  auto post = [&](const std::string& headers, const std::string& content) {
    return "POST /x HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + content + hidden;
  };
  auto bodyOn = [&](const std::string& method) {
    return method + " /ping HTTP/1.1\r\nHost: h\r\nContent-Length: " + len + "\r\n\r\n" + hidden;
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"length and chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n")},
      {"chunked and length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n")},
      {"two lengths", post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello")},
      {"a list of lengths", post("Content-Length: 5, 6\r\n", "hello")},
      {"a hexadecimal length", post("Content-Length: 0x5\r\n", "hello")},
      {"a percent-encoded length", post("Content-Length: %35\r\n", "hello")},
      {"a length that wraps", post("Content-Length: 18446744073709551621\r\n", "hello")},
      {"a signed length", post("Content-Length: +5\r\n", "hello")},
      {"chunked percent-encoded", post("Transfer-Encoding: %63hunked\r\n", "0\r\n\r\n")},
      {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\nContent-Length: 5\r\n", "hello")},
      {"a blank before the colon", post("Content-Length : 5\r\n", "hello")},
      {"a body on GET", bodyOn("GET")},
      {"a body on HEAD", bodyOn("HEAD")},
      {"a body on OPTIONS", bodyOn("OPTIONS")},
      {"a body on DELETE", bodyOn("DELETE")},
      {"Connection: Close", "GET /ping HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n" + hidden},
      {"Connection: keep-alive, close",
       "GET /ping HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n" + hidden},
      {"HTTP/1.0", "GET /ping HTTP/1.0\r\n\r\n" + hidden},
  };
  int ran = 0;
  for (const auto& [name, bytes] : cases) {
    const int fd = connectTo(port, std::chrono::milliseconds(5000));
    if (fd < 0) continue;
    sendAll(fd, bytes.data(), bytes.size());
    const int answers = countAnswers(fd);
    ::close(fd);
    ran += answers > 1 ? 1 : 0;
    std::printf("reading %-30s answers %d%s\n", name, answers, answers > 1 ? "  (the hidden request ran)" : "");
  }
  std::printf("hidden_ran %d of %zu\n", ran, cases.size());
  return 0;
}

// `clients` clients each pipelining five GET /api/uploader/history (a 1 MB
// answer in bench/api's server) with a small receive window, never
// reading; /ping 50 times meanwhile.
int slowReaders(int port, int clients, const std::string& secret) {
  raiseDescriptorLimit();
  std::string pipeline;
  for (int i = 0; i < 5; ++i) {
    pipeline += "GET /api/uploader/history HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + secret + "\r\n\r\n";
  }
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = corvanta_test::connectWithSmallWindow(port);
    if (fd < 0) continue;
    sendAll(fd, pipeline.data(), pipeline.size());
    fds.push_back(fd);
  }
  std::printf("slow_readers %zu of %d\n", fds.size(), clients);
  pingSeries(port, 50);
  for (const int fd : fds) ::close(fd);
  return 0;
}

// One keyed request on a fresh connection, sent in `pieces` `pause` apart:
// its status (0: no answer within 10 s, -1: not connected within 5 s).
int keyedInPieces(int port, const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
  const int fd = connectTo(port, std::chrono::milliseconds(5000));
  if (fd < 0) return -1;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    if (!sendAll(fd, pieces[i].data(), pieces[i].size())) break;
  }
  const int status = readAnswer(fd, Clock::now() + std::chrono::seconds(10));
  ::close(fd);
  return status;
}

// "<count> of <total> answered 200, others: <status>..." for a list of statuses.
void reportStatuses(const char* name, const std::vector<int>& statuses) {
  std::string others;
  int ok = 0;
  for (const int status : statuses) {
    if (status == 200) {
      ++ok;
    } else {
      others += " " + std::to_string(status);
    }
  }
  std::printf("%s %d of %zu answered 200%s%s\n", name, ok, statuses.size(), others.empty() ? "" : ", others:",
              others.c_str());
}

// POST /heartbeat with the key and no length (RFC 9112: no body), 50 times
// on fresh connections and 50 times on one kept-alive connection: how soon
// each is answered, the client neither closing nor sending more.
int noLength(int port, const std::string& secret) {
  const std::string request = "POST /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + secret + "\r\n\r\n";
  std::vector<double> fresh, kept;
  std::vector<int> statuses;
  const int keptFd = connectTo(port, std::chrono::milliseconds(5000));
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    const int fd = connectTo(port, std::chrono::milliseconds(5000));
    if (fd >= 0 && sendAll(fd, request.data(), request.size())) {
      statuses.push_back(readAnswer(fd, start + std::chrono::seconds(10)));
      fresh.push_back(msSince(start));
    }
    if (fd >= 0) ::close(fd);
    start = Clock::now();
    if (keptFd >= 0 && sendAll(keptFd, request.data(), request.size())) {
      statuses.push_back(readAnswer(keptFd, start + std::chrono::seconds(10)));
      kept.push_back(msSince(start));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (keptFd >= 0) ::close(keptFd);
  reportStatuses("nolength", statuses);
  std::printf("nolength_ms fresh connection p50 %.3f max %.3f, kept-alive p50 %.3f max %.3f\n",
              percentile(fresh, 0.5), fresh.empty() ? 0.0 : *std::max_element(fresh.begin(), fresh.end()),
              percentile(kept, 0.5), kept.empty() ? 0.0 : *std::max_element(kept.begin(), kept.end()));
  return 0;
}

// `promisers` clients without the key each announce a 1 MiB body and send
// a byte of it every 2 s (together they are promised the open part of the
// budget); meanwhile, twice a second for `seconds`, a keyed GET /health
// with a 4 KB head and one with a 60 KB head whose key comes last.
int promisersBeside(int port, int promisers, int seconds, const std::string& secret) {
  raiseDescriptorLimit();
  std::vector<int> fds;
  const std::string head = "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n";
  for (int i = 0; i < promisers; ++i) {
    const int fd = connectTo(port, std::chrono::milliseconds(3000));
    if (fd < 0) continue;
    sendAll(fd, head.data(), head.size());
    fds.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread dribble = dribbler(fds, done);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto padding = [](size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) out += "X-Pad-" + std::to_string(i) + ": " + std::string(3980, 'p') + "\r\n";
    return out;
  };
  const std::string key = "X-Api-Key: " + secret + "\r\n";
  const std::string small = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key + padding(4000) + "\r\n";
  const std::string large = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + padding(60000) + key + "\r\n";
  std::vector<int> smallStatuses, largeStatuses;
  for (int i = 0; i < 2 * seconds; ++i) {
    const auto start = Clock::now();
    smallStatuses.push_back(keyedInPieces(port, {small}, std::chrono::milliseconds(0)));
    largeStatuses.push_back(keyedInPieces(port, {large}, std::chrono::milliseconds(0)));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500));
  }
  int answered = 0;
  for (const int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    answered += ::poll(&p, 1, 0) == 1 ? 1 : 0;
  }
  done = true;
  dribble.join();
  std::printf("promisers %zu of %d connected, %d answered meanwhile\n", fds.size(), promisers, answered);
  reportStatuses("keyed_4kb_head", smallStatuses);
  reportStatuses("keyed_60kb_head_key_last", largeStatuses);
  for (const int fd : fds) ::close(fd);
  return 0;
}

// `flooders` threads without the key open connections as fast as they can,
// each keeping its newest 400 open (half of them with a request head begun
// and never ended); meanwhile for `seconds`: keyed GET /health requests,
// each in three pieces 300 ms apart (the key in the first), and a keyed
// kept-alive connection reused after 300 ms idle.
int connectionFlood(int port, int flooders, int seconds, const std::string& secret) {
  raiseDescriptorLimit();
  std::atomic<bool> done{false};
  std::atomic<long> opened{0};
  std::atomic<long> closedByServer{0};
  std::vector<std::thread> threads;
  for (int f = 0; f < flooders; ++f) {
    threads.emplace_back([&, f] {
      std::vector<int> kept;
      size_t oldest = 0;
      for (long n = 0; !done.load(); ++n) {
        const int fd = connectTo(port, std::chrono::milliseconds(1000));
        if (fd < 0) continue;
        if ((n + f) % 2 == 0) [[maybe_unused]] const ssize_t sent = ::send(fd, "GET /ping HTTP/1.1\r\nHost: h\r\n", 30, MSG_NOSIGNAL | MSG_DONTWAIT);
        ++opened;
        if (kept.size() < 400) {
          kept.push_back(fd);
          continue;
        }
        char byte;
        if (::recv(kept[oldest], &byte, 1, MSG_DONTWAIT) == 0) ++closedByServer;
        ::close(kept[oldest]);
        kept[oldest] = fd;
        oldest = (oldest + 1) % kept.size();
      }
      for (const int fd : kept) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long openedBefore = opened.load();
  const auto start = Clock::now();
  const std::string key = "X-Api-Key: " + secret + "\r\n";
  std::vector<int> inPieces, reused;
  std::thread idle([&] {
    const int fd = connectTo(port, std::chrono::milliseconds(5000));
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key + "\r\n";
    while (fd >= 0 && msSince(start) < seconds * 1000.0) {
      reused.push_back(sendAll(fd, request.data(), request.size()) ? readAnswer(fd, Clock::now() + std::chrono::seconds(10))
                                                                   : 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (fd >= 0) ::close(fd);
  });
  while (msSince(start) < seconds * 1000.0) {
    inPieces.push_back(keyedInPieces(
        port, {"GET /health HTTP/1.1\r\n" + key, "Host: 127.0.0.1\r\n", "Accept: */*\r\n\r\n"},
        std::chrono::milliseconds(300)));
  }
  idle.join();
  const double floodSeconds = msSince(start) / 1000;
  const long flood = opened.load() - openedBefore;
  done = true;
  for (auto& t : threads) t.join();
  std::printf("flood %ld connections without the key in %.1f s (%.0f a second), %ld closed by the server\n", flood,
              floodSeconds, flood / floodSeconds, closedByServer.load());
  reportStatuses("keyed_in_pieces", inPieces);
  reportStatuses("keyed_reused_after_300ms", reused);
  return 0;
}

// A flooding program in a process of its own: forked (before this one
// starts any thread), it runs `attack` until finish() and then reports what
// the server did to its connections.
class OtherProcess {
 public:
  explicit OtherProcess(const std::function<void(std::atomic<bool>& done, corvanta_test::FloodCounts& counts)>& attack) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      std::atomic<bool> done{false};
      corvanta_test::FloodCounts counts;
      std::thread work([&] { attack(done, counts); });
      [[maybe_unused]] const ssize_t ready = ::write(fromChild[1], "r", 1);
      char ignored;
      while (::read(toChild[0], &ignored, 1) > 0) {
      }
      done = true;
      work.join();
      const long figures[] = {counts.opened.load(), counts.closedUnanswered.load(), counts.answered503.load(),
                              counts.answeredOther.load()};
      [[maybe_unused]] const ssize_t sent = ::write(fromChild[1], figures, sizeof(figures));
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
    char ready;
    [[maybe_unused]] const ssize_t n = ::read(fromChild_, &ready, 1);
  }
  pid_t pid() const { return pid_; }

  // Ends it: opened, closed unanswered, answered 503, answered otherwise.
  std::array<long, 4> finish() {
    std::array<long, 4> figures{};
    if (pid_ <= 0) return figures;
    ::close(toChild_);
    [[maybe_unused]] const ssize_t n = ::read(fromChild_, figures.data(), sizeof(long) * figures.size());
    ::close(fromChild_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return figures;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// The CPU time a process has used, in ms.
double cpuMs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Another process holds 1,020 connections with a 300-byte head that never
// ends (opening one again when the server ends it) and opens 230 more a
// second, each with a head begun; keyed GET /health on a fresh connection,
// 40 times for each delay between the connect and the request.
int freshBesideHolders(int port, const std::string& secret) {
  raiseDescriptorLimit();
  OtherProcess other([port](std::atomic<bool>& done, corvanta_test::FloodCounts& counts) {
    std::atomic<bool> held{false};
    std::thread flood([&] {
      while (!held.load() && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      corvanta_test::steadyFlood(port, 230, done, counts);
    });
    corvanta_test::holdHeads(port, 1020, corvanta_test::endlessHead(300), true, done, held, counts);
    flood.join();
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // held, and the flood at the cap
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + secret + "\r\n\r\n";
  for (const int delay : {0, 1, 3, 10}) {
    std::vector<int> statuses;
    for (int i = 0; i < 40; ++i) {
      const int fd = connectTo(port, std::chrono::milliseconds(5000));
      int status = -1;
      if (fd >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        status = sendAll(fd, request.data(), request.size()) ? readAnswer(fd, Clock::now() + std::chrono::seconds(10))
                                                             : 0;
        ::close(fd);
      }
      statuses.push_back(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reportStatuses(("keyed_fresh_after_" + std::to_string(delay) + "ms").c_str(), statuses);
  }
  const auto figures = other.finish();
  std::printf("other_process opened %ld, closed unanswered %ld, answered 503 %ld, otherwise %ld\n", figures[0],
              figures[1], figures[2], figures[3]);
  return 0;
}

// Another process opens connections as fast as 8 threads can, each keeping
// its newest 400, each with a head begun; keyed GET /health in three pieces
// (the key in the last), 20 with 100 ms between them and 35 with 300 ms;
// the server's CPU time per connection the flood opened.
int lastPieceBesideFastFlood(int port, int pid, const std::string& secret) {
  raiseDescriptorLimit();
  const double cpuBefore = cpuMs(pid);
  const auto start = Clock::now();
  OtherProcess other([port](std::atomic<bool>& done, corvanta_test::FloodCounts& counts) {
    corvanta_test::fastFlood(port, 8, done, counts);
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string key = "X-Api-Key: " + secret + "\r\n";
  const std::vector<std::string> pieces = {"GET /health HTTP/1.1\r\n", "Host: 127.0.0.1\r\nAccept: */*\r\n",
                                           key + "\r\n"};
  for (const auto& [pause, count] : {std::pair{100, 20}, std::pair{300, 35}}) {
    std::vector<int> statuses;
    for (int i = 0; i < count; ++i) statuses.push_back(keyedInPieces(port, pieces, std::chrono::milliseconds(pause)));
    reportStatuses(("keyed_key_last_" + std::to_string(pause) + "ms_apart").c_str(), statuses);
  }
  const auto figures = other.finish();
  const double seconds = msSince(start) / 1000;
  const double cpu = cpuMs(pid) - cpuBefore;
  std::printf("flood %ld connections in %.1f s (%.0f a second), %ld closed by the server\n", figures[0], seconds,
              static_cast<double>(figures[0]) / seconds, figures[1]);
  std::printf("server_cpu %.0f ms, %.1f us a connection opened\n", cpu,
              figures[0] > 0 ? 1000.0 * cpu / static_cast<double>(figures[0]) : 0.0);
  return 0;
}

// Another process opens 1,020 connections, each with a 65,000-byte head
// that never ends, and holds them for 12 s; a keyed GET /health with a 4 KB
// head meanwhile; the server's resident memory before, at its peak and
// after.
int heldHeads(int port, int pid, const std::string& secret) {
  raiseDescriptorLimit();
  PeakSampler memory(pid);
  OtherProcess other([port](std::atomic<bool>& done, corvanta_test::FloodCounts& counts) {
    std::atomic<bool> held{false};
    corvanta_test::holdHeads(port, 1020, corvanta_test::endlessHead(65000), false, done, held, counts);
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string keyed = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + secret + "\r\nX-Pad: " +
                            std::string(4000, 'p') + "\r\n\r\n";
  reportStatuses("keyed_4kb_head_beside", {keyedInPieces(port, {keyed}, std::chrono::milliseconds(0))});
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const auto figures = other.finish();
  std::printf("held_heads %ld opened, answered 503 %ld, otherwise %ld, closed unanswered %ld\n", figures[0],
              figures[2], figures[3], figures[1]);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  memory.report();
  return 0;
}

// Keyed GET /health on a fresh connection, one after another `gap` apart:
// each wait from the connect to the whole answer, until `enough` says so;
// prints the answered count and the p50, p90 and slowest in ms.
void keyedNewcomers(int port, const std::string& secret, std::chrono::milliseconds gap,
                    const std::function<bool(size_t tried)>& enough) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + secret + "\r\n\r\n";
  std::vector<double> waits;
  std::string others;
  size_t tried = 0;
  for (; !enough(tried); ++tried) {
    const auto start = Clock::now();
    const int status = keyedInPieces(port, {request}, std::chrono::milliseconds(0));
    if (status == 200) {
      waits.push_back(msSince(start));
    } else {
      others += " " + std::to_string(status);
    }
    std::this_thread::sleep_for(gap);
  }
  std::printf("keyed_newcomers %zu of %zu answered 200%s%s\n", waits.size(), tried, others.empty() ? "" : ", others:",
              others.c_str());
  std::printf("keyed_newcomer_ms p50 %.1f p90 %.1f max %.1f\n", percentile(waits, 0.5), percentile(waits, 0.9),
              waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end()));
}

// `processes` processes (forked before any thread) each hold `connections`
// idle connections without the key, opening one again when the server
// closes one: each as a user of its own from uid `users` on, or all as this
// user ("same"; one process of 1,040 is one program); then 100 keyed
// newcomers, 25 ms apart.
int crowdBeside(int port, int processes, int connections, const std::string& users, const std::string& secret) {
  raiseDescriptorLimit();
  corvanta_test::Crowd crowd(port, processes, static_cast<size_t>(connections),
                             users == "same" ? -1 : std::strtol(users.c_str(), nullptr, 10));
  if (!crowd.why().empty()) {
    std::printf("crowd_not_started %s\n", crowd.why().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  keyedNewcomers(port, secret, std::chrono::milliseconds(25), [](size_t tried) { return tried >= 100; });
  corvanta_test::FloodCounts counts;
  crowd.finish(counts);
  std::printf("crowd %d processes x %d connections opened %ld, closed by the server %ld\n", processes, connections,
              counts.opened.load(), counts.closedUnanswered.load());
  return 0;
}

// Another process (as uid `users`, or this user: "same") sends `bodies`
// gzip bodies of a kilobyte that decode to 1 MiB, with the key or without
// ("-"), from 4 threads, each connection reset half way; keyed newcomers
// meanwhile, 10 ms apart, until the burst has ended (40 at least).
int codedBeside(int port, long bodies, const std::string& key, const std::string& users, const std::string& secret) {
  raiseDescriptorLimit();
  int fromChild[2];
  if (::pipe(fromChild) != 0) return 1;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fromChild[0]);
    if (users != "same" &&
        corvanta_test::becomeUser(static_cast<uid_t>(std::strtoul(users.c_str(), nullptr, 10))) != 0) {
      [[maybe_unused]] const ssize_t n = ::write(fromChild[1], "x", 1);
      ::_exit(3);
    }
    [[maybe_unused]] const ssize_t ready = ::write(fromChild[1], "r", 1);
    std::atomic<bool> done{false};
    corvanta_test::FloodCounts counts;
    corvanta_test::resetCodedBodies(port, 4, key == "-" ? std::string() : "X-Api-Key: " + key + "\r\n", bodies, done,
                                    counts);
    const long sent = counts.opened.load();
    [[maybe_unused]] const ssize_t n = ::write(fromChild[1], &sent, sizeof(sent));
    ::_exit(0);
  }
  ::close(fromChild[1]);
  char said = 0;
  if (pid < 0 || ::read(fromChild[0], &said, 1) != 1 || said != 'r') {
    std::printf("burst_not_started%s\n", said == 'x' ? ": cannot change uid" : "");
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return 1;
  }
  long sent = 0;
  double burstMs = 0;
  keyedNewcomers(port, secret, std::chrono::milliseconds(10), [&](size_t tried) {
    pollfd ended{fromChild[0], POLLIN, 0};
    if (burstMs == 0 && ::poll(&ended, 1, 0) == 1) {
      [[maybe_unused]] const ssize_t n = ::read(fromChild[0], &sent, sizeof(sent));
      burstMs = msSince(start);
    }
    return burstMs > 0 && tried >= 40;
  });
  ::waitpid(pid, nullptr, 0);
  ::close(fromChild[0]);
  std::printf("burst %ld bodies in %.1f s\n", sent, burstMs / 1000);
  return 0;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pings" && argc >= 6) {
    return pings(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                 argc > 6 ? std::atoi(argv[6]) : 0);
  }
  if (mode == "flood" && argc >= 6) {
    return flood(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "bombs" && argc >= 5) {
    return bombs(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argc > 5 ? argv[5] : "");
  }
  if (mode == "bodies" && argc >= 5) return bodies(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "lockout" && argc >= 5) return lockout(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "readings" && argc >= 4) return readings(std::atoi(argv[2]), argv[3]);
  if (mode == "slowreaders" && argc >= 5) return slowReaders(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (mode == "nolength" && argc >= 4) return noLength(std::atoi(argv[2]), argv[3]);
  if (mode == "promisers" && argc >= 6) {
    return promisersBeside(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  if (mode == "connflood" && argc >= 6) {
    return connectionFlood(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  if (mode == "fresh" && argc >= 4) return freshBesideHolders(std::atoi(argv[2]), argv[3]);
  if (mode == "lastpiece" && argc >= 5) return lastPieceBesideFastFlood(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (mode == "heldheads" && argc >= 5) return heldHeads(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (mode == "crowd" && argc >= 7) {
    return crowdBeside(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6]);
  }
  if (mode == "coded" && argc >= 7) return codedBeside(std::atoi(argv[2]), std::atol(argv[3]), argv[4], argv[5], argv[6]);
  std::fprintf(stderr,
               "usage: api_stress pings <port> <idle> <slow> <count> [server pid]\n"
               "       api_stress flood <port> <clients> <MiB each> <server pid>\n"
               "       api_stress bombs <port> <MiB decoded each> <server pid> [session secret]\n"
               "       api_stress bodies <port> <connections> <server pid>\n"
               "       api_stress lockout <port> <connections> <server pid>\n"
               "       api_stress readings <port> <session secret>\n"
               "       api_stress slowreaders <port> <clients> <session secret>\n"
               "       api_stress nolength <port> <session secret>\n"
               "       api_stress promisers <port> <promisers> <seconds> <session secret>\n"
               "       api_stress connflood <port> <flooders> <seconds> <session secret>\n"
               "       api_stress fresh <port> <session secret>\n"
               "       api_stress lastpiece <port> <server pid> <session secret>\n"
               "       api_stress heldheads <port> <server pid> <session secret>\n"
               "       api_stress crowd <port> <processes> <connections each> <first uid|same> <session secret>\n"
               "       api_stress coded <port> <bodies> <key|-> <uid|same> <session secret>\n");
  return 2;
}
