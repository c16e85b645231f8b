#pragma once
// A local program without the API key that crowds the API's connections, as
// the tests' hostile peer (tests/service/http/hostile_peer.cpp) and bench/api
// run it in a process of its own: holders that keep a request head open
// that never ends (or an idle connection; opened again when the server
// closes one), a flood that opens connections at a steady rate, each with a
// head begun, a fast flood of threads that open connections as fast as they
// can, each thread keeping its newest 400, each with a head begun, a burst
// of bodies with a content coding, each connection reset half way, and a
// crowd of processes, each holding idle connections, each as a user of its
// own where this one may change uid (root).

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile_http.h"

namespace corvanta_test {

// What the server did to the connections: each ends once, as closed without
// an answer, answered 503 (the byte budget), or answered otherwise.
struct FloodCounts {
  std::atomic<long> opened{0};
  std::atomic<long> closedUnanswered{0};
  std::atomic<long> answered503{0};
  std::atomic<long> answeredOther{0};
};

// Room for as many descriptors as the hard limit allows.
inline void raiseOwnDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A head of about `bytes` bytes (at least its request line and Host) that
// never ends: header lines of at most 4,000 bytes, no blank line.
inline std::string endlessHead(size_t bytes) {
  std::string head = "GET /health HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; head.size() + 16 < bytes; ++i) {
    const std::string name = "X-Hold-" + std::to_string(i) + ": ";
    const size_t room = bytes - head.size() - name.size() - 2;
    head += name + std::string(std::min<size_t>(room, 4000), 'h') + "\r\n";
  }
  return head;
}

// Sorts out a connection the peer is done with (or that the server ended):
// what the server sent, if anything, then closes it. Never waits.
inline void settle(int fd, FloodCounts& counts) {
  char in[64];
  const ssize_t n = ::recv(fd, in, sizeof(in), MSG_DONTWAIT);
  if (n >= 12) {
    (std::string(in + 9, 3) == "503" ? counts.answered503 : counts.answeredOther)++;
  } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    counts.closedUnanswered++;
  }
  ::close(fd);
}

// Whether the server has answered or closed the connection.
inline bool endedByServer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A connection that sends `bytes` at once, -1 when it cannot be made.
inline int openWith(int port, const std::string& bytes, FloodCounts& counts) {
  const int fd = connectToLoopback(port);
  if (fd < 0) return -1;
  counts.opened++;
  if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// `count` connections, each holding `head` (never ended; none: idle), until `done`;
// one the server ends is settled, and opened again when `reopen`. `ready`
// is set once all are open.
inline void holdHeads(int port, size_t count, const std::string& head, bool reopen, std::atomic<bool>& done,
                      std::atomic<bool>& ready, FloodCounts& counts) {
  std::vector<int> held;
  while (held.size() < count && !done.load()) {
    const int fd = openWith(port, head, counts);
    if (fd >= 0) held.push_back(fd);
  }
  ready = true;
  while (!done.load()) {
    for (int& fd : held) {
      if (done.load() || fd < 0 || !endedByServer(fd)) continue;
      settle(fd, counts);
      fd = reopen ? openWith(port, head, counts) : -1;
    }
    for (int tick = 0; tick < 10 && !done.load(); ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const int fd : held) {
    if (fd >= 0) settle(fd, counts);
  }
}

// `perSecond` connections a second, each with a head begun, until `done`;
// each is kept until the server ends it (at most 4,096 at once: then the
// oldest goes).
inline void steadyFlood(int port, int perSecond, std::atomic<bool>& done, FloodCounts& counts) {
  const std::string partial = "GET /ping HTTP/1.1\r\nHost: h\r\n";
  const auto gap = std::chrono::microseconds(1000000 / std::max(1, perSecond));
  std::deque<int> kept;
  auto next = std::chrono::steady_clock::now();
  while (!done.load()) {
    std::this_thread::sleep_until(next);
    next += gap;
    const int fd = openWith(port, partial, counts);
    if (fd >= 0) kept.push_back(fd);
    if (kept.size() > 4096) {
      settle(kept.front(), counts);
      kept.pop_front();
    }
    // Those the server ended are let go now and then.
    if (counts.opened.load() % 64 == 0) {
      std::deque<int> alive;
      for (const int k : kept) {
        if (endedByServer(k)) {
          settle(k, counts);
        } else {
          alive.push_back(k);
        }
      }
      kept.swap(alive);
    }
  }
  for (const int fd : kept) settle(fd, counts);
}

// `threads` threads open connections as fast as they can until `done`,
// each keeping its newest 400, each with a head begun (none idle: every
// one is a request under way, as a keyed request in pieces is).
inline void fastFlood(int port, int threads, std::atomic<bool>& done, FloodCounts& counts) {
  std::vector<std::thread> flooders;
  for (int t = 0; t < threads; ++t) {
    flooders.emplace_back([&] {
      const std::string partial = "GET /ping HTTP/1.1\r\nHost: h\r\n";
      std::deque<int> kept;
      while (!done.load()) {
        const int fd = openWith(port, partial, counts);
        if (fd < 0) continue;
        kept.push_back(fd);
        if (kept.size() > 400) {
          settle(kept.front(), counts);
          kept.pop_front();
        }
      }
      for (const int fd : kept) settle(fd, counts);
    });
  }
  for (auto& f : flooders) f.join();
}

// `threads` threads open `bodies` connections in all, one after another
// (fewer once `done`), each sending the head of a PUT whose body is 1 MiB
// of zeros in gzip (a kilobyte that decodes to the body limit), with
// `keyLine` (an X-Api-Key line, or none), and half of that body; each
// thread resets its oldest connection once it holds 32, so that the server
// has read what came, and the rest at the end.
inline void resetCodedBodies(int port, int threads, const std::string& keyLine, long bodies, std::atomic<bool>& done,
                             FloodCounts& counts) {
  std::atomic<long> left{bodies};
  const std::string body = zlibCompressedZeros(1 << 20, 31);
  const std::string sent = "PUT /api/monitor/targets HTTP/1.1\r\nHost: h\r\n" + keyLine +
                           "Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2);
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&] {
      std::deque<int> kept;
      const auto reset = [&] {
        const linger abort{1, 0};
        ::setsockopt(kept.front(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        settle(kept.front(), counts);
        kept.pop_front();
      };
      while (!done.load() && left.fetch_sub(1) > 0) {
        const int fd = openWith(port, sent, counts);
        if (fd < 0) continue;
        kept.push_back(fd);
        if (kept.size() > 32) reset();
      }
      while (!kept.empty()) reset();
    });
  }
  for (auto& s : senders) s.join();
}

// Becomes user `uid` (its own group, no others): 0, or the errno.
inline int becomeUser(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    return errno;
  }
  return 0;
}

// A crowd of `processes` processes, forked (before the caller starts any
// thread), each holding `connections` idle connections without the key and
// opening one again when the server ends it; each as uid `firstUid` + its
// number (negative: this process's user).
class Crowd {
 public:
  Crowd(int port, int processes, size_t connections, long firstUid) {
    int stop[2], report[2];
    if (::pipe(stop) != 0 || ::pipe(report) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) {
        why_ = std::strerror(errno);
        break;
      }
      if (pid == 0) {
        ::close(stop[1]);
        ::close(report[0]);
        member(port, connections, firstUid < 0 ? -1 : firstUid + i, stop[0], report[1]);
      }
      children_.push_back(pid);
    }
    ::close(stop[0]);
    ::close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
    // Each says whether it is its user and holds its connections.
    for (size_t i = 0; i < children_.size(); ++i) {
      char said = 0;
      if ((::read(report_, &said, 1) != 1 || said != 'r') && why_.empty()) {
        why_ = said == 'x' ? "cannot change uid: not permitted" : "a member of the crowd did not start";
      }
    }
  }
  ~Crowd() {
    FloodCounts ignored;
    finish(ignored);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Empty once every member holds its connections.
  const std::string& why() const { return why_; }

  // Ends the members; what the server did to their connections is added
  // to `counts`.
  void finish(FloodCounts& counts) {
    if (stop_ < 0) return;
    ::close(stop_);
    stop_ = -1;
    for (size_t i = 0; i < children_.size(); ++i) {
      long figures[4] = {};
      if (::read(report_, figures, sizeof(figures)) != static_cast<ssize_t>(sizeof(figures))) break;
      counts.opened += figures[0];
      counts.closedUnanswered += figures[1];
      counts.answered503 += figures[2];
      counts.answeredOther += figures[3];
    }
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    ::close(report_);
  }

 private:
  [[noreturn]] static void member(int port, size_t connections, long uid, int stop, int report) {
    if (uid >= 0 && becomeUser(static_cast<uid_t>(uid)) != 0) {
      [[maybe_unused]] const ssize_t n = ::write(report, "x", 1);
      ::_exit(3);
    }
    std::atomic<bool> done{false};
    std::atomic<bool> ready{false};
    FloodCounts counts;
    std::thread holder([&] { holdHeads(port, connections, "", true, done, ready, counts); });
    while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    [[maybe_unused]] const ssize_t said = ::write(report, "r", 1);
    char ignored;
    while (::read(stop, &ignored, 1) > 0) {
    }
    done = true;
    holder.join();
    const long figures[4] = {counts.opened.load(), counts.closedUnanswered.load(), counts.answered503.load(),
                             counts.answeredOther.load()};
    [[maybe_unused]] const ssize_t sent = ::write(report, figures, sizeof(figures));
    ::_exit(0);
  }

  std::vector<pid_t> children_;
  int stop_ = -1;
  int report_ = -1;
  std::string why_;
};

}  // namespace corvanta_test
