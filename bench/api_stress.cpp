// Misbehaving local clients against an API server, for bench/api: idle
// connections, clients that send a request head one line a second, and
// clients that send huge request heads; meanwhile GET /ping from a fresh
// client each time. Prints one "name value" line per figure.
//   api_stress pings <port> <idle> <slow> <count> [server pid]
//   api_stress flood <port> <clients> <MiB each> <server pid>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
      std::string line = "GET /ping HTTP/1.1\r\n";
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
  const int tried = static_cast<int>(latencies.size()) + unanswered;
  std::printf("ping_answered %zu of %d\n", latencies.size(), tried);
  std::printf("ping_ms p50 %.3f p99 %.3f max %.3f\n", percentile(latencies, 0.5), percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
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

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pings" && argc >= 6) {
    return pings(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                 argc > 6 ? std::atoi(argv[6]) : 0);
  }
  if (mode == "flood" && argc >= 6) {
    return flood(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  std::fprintf(stderr,
               "usage: api_stress pings <port> <idle> <slow> <count> [server pid]\n"
               "       api_stress flood <port> <clients> <MiB each> <server pid>\n");
  return 2;
}
