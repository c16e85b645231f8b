#include "service/http/http_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/thread_name.h"

namespace corvanta::service {

namespace http_transport_detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kBodyLimitBytes = 1048576;
// Chunk-size lines, their line ends and trailers of one chunked body.
constexpr size_t kChunkFramingBytes = 65536;
// A whole request (head and body) must arrive within this.
constexpr std::chrono::seconds kRequestDeadline{30};
// Every connection may buffer this much on its own; above it, buffered bytes
// come out of one budget shared by all, and a connection that finds it spent
// waits (unread) until others give bytes back.
constexpr size_t kOwnBytes = 8192;
constexpr size_t kSharedBytes = 32u << 20;
constexpr size_t kReadChunk = 65536;
constexpr int kReadsPerEvent = 4;
constexpr int kAcceptsPerEvent = 64;
constexpr int kBacklog = 1024;
// After a last answer the sending side is shut and what the client still
// sends is read and dropped for a while, so that closing does not reset the
// connection before the client has read the answer.
constexpr milliseconds kDrainTime{1000};
constexpr size_t kDrainBytes = 8u << 20;
// At stop: requests a worker takes after kStopServeWithin are answered 503;
// writes give up and every connection is closed by kStopCloseWithin.
constexpr milliseconds kStopServeWithin{500};
constexpr milliseconds kStopCloseWithin{1000};
constexpr milliseconds kStopDrain{100};
constexpr milliseconds kSweepEvery{100};
constexpr size_t kIdleClosesPerSweep = 64;
constexpr milliseconds kSweepEveryWhileStopping{10};
constexpr size_t kWriteFlushBytes = 65536;
// How long a worker waits for the next request on a kept-alive connection
// before handing it back to the event thread.
constexpr std::chrono::nanoseconds kNextRequestLinger{1000000};
constexpr milliseconds kWriteWaitSlice{50};
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// A descriptor table that can hold twice the cap: the connections, and as
// many again for the rest of the process.
size_t raiseDescriptorLimit(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t need = static_cast<rlim_t>(wanted * 2);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? need : std::min(need, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need) return wanted;
  return std::max<size_t>(16, static_cast<size_t>(limit.rlim_cur) / 2);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point fromTicks(Clock::rep r) { return Clock::time_point(Clock::duration(r)); }

}  // namespace http_transport_detail

using namespace http_transport_detail;

struct HttpTransport::Connection {
  int fd = -1;
  std::string peerAddress;
  int peerPort = 0;
  Phase phase = Phase::Reading;
  Queue queue = Queue::None;
  std::list<Connection*>::iterator queuePos;
  std::string buffer;  // the current request from its first byte, and what followed it
  size_t charged = 0;  // bytes of the buffer counted against the shared budget
  RequestFramer framer;
  bool peerEnded = false;  // the client shut its sending side
  bool continueSent = false;
  size_t served = 0;
  Clock::time_point idleSince;
  Clock::time_point requestStart;
  Clock::time_point lastRead;
  Clock::time_point closeBy;
  size_t drained = 0;
  // Set by the event thread before a hand-off, read by the worker.
  size_t requestBytes = 0;
  int endOfInput = -1;  // what a read past the request returns: 0 end of input, -1 failure
  bool closeAfter = false;
};

// One request as the library reads it: from the connection's buffer, never
// from the socket. Writes are gathered and sent together, with a deadline.
class HttpTransport::ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(HttpTransport& transport, Connection& c, const std::string& localAddress, int localPort)
      : transport_(transport), c_(c), localAddress_(localAddress), localPort_(localPort) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ >= c_.requestBytes) {
      overread_ = true;
      return c_.endOfInput;
    }
    const size_t n = std::min(size, c_.requestBytes - pos_);
    std::memcpy(ptr, c_.buffer.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    // The event thread already sent "100 Continue" when the head came
    // without its body; the library's own would be a second one.
    if (c_.continueSent && !continueDropped_ && size == sizeof(kContinue) - 1 &&
        std::memcmp(ptr, kContinue, size) == 0) {
      continueDropped_ = true;
      return static_cast<ssize_t>(size);
    }
    out_.append(ptr, size);
    if (out_.size() >= kWriteFlushBytes && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peerAddress;
    port = c_.peerPort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localAddress_;
    port = localPort_;
  }
  socket_t socket() const override { return c_.fd; }

  bool flush() {
    size_t sent = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(transport_.write_timeout_sec_) +
                                       std::chrono::microseconds(transport_.write_timeout_usec_);
    while (sent < out_.size() && !failed_) {
      const ssize_t n = ::send(c_.fd, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        failed_ = !waitWritable(deadline);
      } else {
        failed_ = true;
      }
    }
    out_.clear();
    return !failed_;
  }

  // The library read exactly the request we framed.
  bool readExactly() const { return pos_ == c_.requestBytes && !overread_; }

 private:
  bool waitWritable(Clock::time_point deadline) {
    for (;;) {
      Clock::time_point limit = deadline;
      const Clock::rep stopLimit = transport_.writeBy_.load();
      if (stopLimit != 0) limit = std::min(limit, fromTicks(stopLimit));
      const auto now = Clock::now();
      if (now >= limit) return false;
      const auto slice = std::min<Clock::duration>(limit - now, kWriteWaitSlice);
      pollfd p{c_.fd, POLLOUT, 0};
      const int ready =
          ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<milliseconds>(slice).count()) + 1);
      if (ready > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  HttpTransport& transport_;
  Connection& c_;
  const std::string& localAddress_;
  int localPort_;
  size_t pos_ = 0;
  bool overread_ = false;
  bool continueDropped_ = false;
  bool failed_ = false;
  std::string out_;
};

HttpTransport::HttpTransport() = default;

HttpTransport::~HttpTransport() {
  for (auto& entry : connections_) ::close(entry.first);
  closeLoopDescriptors();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

httplib::Server& HttpTransport::set_default_headers(httplib::Headers headers) {
  answerHeaders_ = headers;
  return httplib::Server::set_default_headers(std::move(headers));
}

int HttpTransport::bind(const std::string& host, int port) {
  if (listenFd_ >= 0 || epollFd_ >= 0) return -1;
  stopRequested_ = false;
  stopping_ = false;
  serveBy_ = 0;
  writeBy_ = 0;
  jobsClosed_ = false;
  connectionCap_ = raiseDescriptorLimit(kMaxConnections);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port sharing, as the library's listening socket has it.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof(address);
  // The event thread takes connections as fast as they come; a longer
  // backlog than the library's 5 lets a burst wait for it instead of being
  // dropped and retried a second later.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN;
  listenEvent.data.ptr = nullptr;
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.ptr = &wakeFd_;
  if (epollFd_ < 0 || wakeFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &listenEvent) != 0 ||
      ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wakeEvent) != 0) {
    ::close(fd);
    closeLoopDescriptors();
    return -1;
  }
  listenFd_ = fd;
  localAddress_ = host;
  localPort_ = ntohs(address.sin_port);
  return localPort_;
}

void HttpTransport::requestStop() {
  stopRequested_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
  }
}

void HttpTransport::run() {
  if (listenFd_ < 0) {
    closeLoopDescriptors();
    return;
  }
  const size_t workerCount = CPPHTTPLIB_THREAD_POOL_COUNT;
  for (size_t i = 0; i < workerCount; ++i) workers_.emplace_back([this] { workerLoop(); });

  std::vector<epoll_event> events(256);
  nextSweep_ = Clock::now() + kSweepEvery;
  for (;;) {
    if (stopRequested_.load() && !stopping_) beginStop();
    if (stopping_ && connections_.empty()) break;
    const auto untilSweep = std::chrono::duration_cast<milliseconds>(nextSweep_ - Clock::now()).count();
    const int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(std::clamp<long long>(untilSweep, 0, 1000)) + 1);
    for (int i = 0; i < n; ++i) {
      void* tag = events[static_cast<size_t>(i)].data.ptr;
      if (tag == nullptr) {
        if (!stopping_) acceptPending(false);
      } else if (tag == &wakeFd_) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof(count));
        takeCompletions();
      } else {
        onEvent(*static_cast<Connection*>(tag), events[static_cast<size_t>(i)].events);
      }
    }
    const auto now = Clock::now();
    if (now >= nextSweep_) {
      sweep(now);
      nextSweep_ = now + (stopping_ ? kSweepEveryWhileStopping : kSweepEvery);
    }
    resumePaused();
    gone_.clear();
  }

  {
    std::lock_guard lock(jobsMutex_);
    jobsClosed_ = true;
  }
  jobsReady_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  gone_.clear();
  closeLoopDescriptors();
}

// The wake-up descriptor stays open until the transport is destroyed:
// requestStop() on another thread may still be about to write to it when
// run() returns, and a number closed here could by then name another file.
void HttpTransport::closeLoopDescriptors() {
  for (int* fd : {&listenFd_, &epollFd_, &spareFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void HttpTransport::beginStop() {
  stopping_ = true;
  const auto now = Clock::now();
  serveBy_ = ticks(now + kStopServeWithin);
  writeBy_ = ticks(now + kStopCloseWithin);
  closeAllBy_ = now + kStopCloseWithin;
  nextSweep_ = now;
  // What the system has already accepted for us is ours to answer.
  acceptPending(true);
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
  ::close(listenFd_);
  listenFd_ = -1;

  std::vector<Connection*> all;
  all.reserve(connections_.size());
  for (auto& entry : connections_) all.push_back(entry.second.get());
  for (Connection* c : all) {
    if (c->phase == Phase::Reading) {
      readFrom(*c);  // whatever has arrived: a request that is now whole is served
      if (c->phase != Phase::Reading) continue;
      if (c->buffer.empty()) {
        closeNow(*c);
      } else {
        answerAndClose(*c, 503);
      }
    } else if (c->phase == Phase::Closing) {
      c->closeBy = std::min(c->closeBy, now + kStopDrain);
    }
  }
}

void HttpTransport::acceptPending(bool all) {
  // At stop, everything waiting (bounded, in case connections keep coming).
  const size_t limit = all ? connectionCap_ + kAcceptsPerEvent : kAcceptsPerEvent;
  for (size_t i = 0; i < limit; ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error != EMFILE && error != ENFILE) return;
      if (evictOne()) continue;
      // No descriptor left and nobody to make room: refuse the oldest waiting
      // connection with the spare descriptor, so that the listening socket
      // does not stay readable for ever.
      if (spareFd_ < 0) return;
      ::close(spareFd_);
      const int refused = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (refused >= 0) ::close(refused);
      spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      continue;
    }
    if (connections_.size() >= connectionCap_ && !evictOne()) {
      ::close(fd);
      continue;
    }
    int yes = 1;
    // The library writes an answer's head and body separately; the transport
    // gathers them, but a body over the flush size still goes in two parts.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto owned = std::make_unique<Connection>();
    Connection& c = *owned;
    c.fd = fd;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    c.peerAddress = text;
    c.peerPort = ntohs(peer.sin_port);
    c.framer = RequestFramer({kHeadLimitBytes, kBodyLimitBytes, kChunkFramingBytes});
    c.idleSince = Clock::now();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.ptr = &c;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      continue;
    }
    connections_.emplace(fd, std::move(owned));
    enqueue(c, Queue::Idle);
  }
}

// Makes room for a newcomer: a connection that is closing, else the one idle
// longest. Never one with a request in progress.
bool HttpTransport::evictOne() {
  if (!closing_.empty()) {
    closeNow(*closing_.front());
    return true;
  }
  if (!idle_.empty()) {
    closeNow(*idle_.front());
    return true;
  }
  return false;
}

void HttpTransport::onEvent(Connection& c, uint32_t events) {
  if (c.phase == Phase::Reading) {
    if (c.queue == Queue::Paused) return;
    readFrom(c);
  } else if (c.phase == Phase::Closing) {
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
      closeNow(c);
    } else {
      drain(c);
    }
  }
}

void HttpTransport::readFrom(Connection& c) {
  static thread_local char chunk[kReadChunk];
  bool starved = false;
  for (int round = 0; round < kReadsPerEvent && !c.peerEnded; ++round) {
    const size_t room = allowance(c);
    if (room == 0) {
      starved = true;
      break;
    }
    const size_t want = std::min({kReadChunk, c.framer.wanted(c.buffer.size()), room});
    const ssize_t n = ::recv(c.fd, chunk, want, 0);
    if (n > 0) {
      const auto now = Clock::now();
      if (c.buffer.empty()) {
        c.requestStart = now;
        if (c.queue == Queue::Idle) leaveQueue(c);
      }
      c.buffer.append(chunk, static_cast<size_t>(n));
      c.lastRead = now;
      recharge(c);
      if (static_cast<size_t>(n) < want) break;
    } else if (n == 0) {
      c.peerEnded = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      closeNow(c);
      return;
    }
  }
  examine(c, starved);
}

void HttpTransport::examine(Connection& c, bool starved) {
  if (c.buffer.empty()) {
    if (c.peerEnded) {
      closeNow(c);  // the client left between requests
      return;
    }
    if (c.queue != Queue::Idle) {
      c.idleSince = Clock::now();
      enqueue(c, Queue::Idle);
    }
    arm(c);
    return;
  }
  RequestFramer::Result result = c.framer.scan(c.buffer);
  if (result == RequestFramer::Result::NeedMore && c.peerEnded) result = c.framer.endOfInput(c.buffer);
  switch (result) {
    case RequestFramer::Result::Complete:
      dispatch(c, c.framer.requestEnd(), c.peerEnded ? 0 : -1, false);
      return;
    case RequestFramer::Result::Malformed:
      dispatch(c, c.framer.requestEnd(), -1, true);
      return;
    case RequestFramer::Result::HeadTooLarge:
      answerAndClose(c, 431);
      return;
    case RequestFramer::Result::BodyTooLarge:
      answerAndClose(c, 413);
      return;
    case RequestFramer::Result::NeedMore:
      break;
  }
  if (c.peerEnded) {
    // Cut short: the library answers what it makes of the part it has.
    dispatch(c, c.buffer.size(), 0, true);
    return;
  }
  if (c.framer.awaitsContinue() && !c.continueSent) {
    // The client waits for this before it sends the body.
    c.continueSent = true;
    [[maybe_unused]] const ssize_t n = ::send(c.fd, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (starved) {
    enqueue(c, Queue::Paused);  // read on once others give buffer space back
  } else {
    arm(c);
  }
}

void HttpTransport::dispatch(Connection& c, size_t requestBytes, int endOfInput, bool closeAfter) {
  leaveQueue(c);
  c.phase = Phase::Busy;
  c.requestBytes = requestBytes;
  c.endOfInput = endOfInput;
  c.closeAfter = closeAfter;
  {
    std::lock_guard lock(jobsMutex_);
    jobs_.push_back(&c);
  }
  jobsReady_.notify_one();
}

std::string HttpTransport::ownAnswer(int status) const {
  httplib::Headers headers = answerHeaders_;
  headers.emplace("Connection", "close");
  headers.emplace("Content-Length", "0");
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

void HttpTransport::answerAndClose(Connection& c, int status) {
  const std::string answer = ownAnswer(status);
  // A few hundred bytes on a connection that has sent us a request: the
  // socket's buffer takes them, or the client reads nothing anyway.
  [[maybe_unused]] const ssize_t n = ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  startClosing(c);
}

void HttpTransport::startClosing(Connection& c) {
  leaveQueue(c);
  std::string().swap(c.buffer);
  recharge(c);
  ::shutdown(c.fd, SHUT_WR);
  if (c.peerEnded) {
    closeNow(c);
    return;
  }
  c.phase = Phase::Closing;
  c.drained = 0;
  c.closeBy = Clock::now() + (stopping_ ? kStopDrain : kDrainTime);
  enqueue(c, Queue::Closing);
  arm(c);
}

void HttpTransport::drain(Connection& c) {
  static thread_local char chunk[kReadChunk];
  for (int round = 0; round < kReadsPerEvent; ++round) {
    const ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      c.drained += static_cast<size_t>(n);
      if (c.drained > kDrainBytes) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm(c);
      return;
    } else {
      break;  // the client's end of input, or an error
    }
    if (round + 1 == kReadsPerEvent) {
      arm(c);  // still sending: the others get their turn first
      return;
    }
  }
  closeNow(c);
}

void HttpTransport::closeNow(Connection& c) {
  if (c.phase == Phase::Gone) return;
  leaveQueue(c);
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  c.buffer.clear();
  recharge(c);
  c.phase = Phase::Gone;
  auto it = connections_.find(c.fd);
  if (it != connections_.end()) {
    gone_.push_back(std::move(it->second));
    connections_.erase(it);
  }
}

void HttpTransport::arm(Connection& c) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = &c;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &event);
}

void HttpTransport::enqueue(Connection& c, Queue queue) {
  leaveQueue(c);
  std::list<Connection*>& list = queue == Queue::Idle ? idle_ : queue == Queue::Paused ? paused_ : closing_;
  c.queuePos = list.insert(list.end(), &c);
  c.queue = queue;
}

void HttpTransport::leaveQueue(Connection& c) {
  switch (c.queue) {
    case Queue::Idle:
      idle_.erase(c.queuePos);
      break;
    case Queue::Paused:
      paused_.erase(c.queuePos);
      break;
    case Queue::Closing:
      closing_.erase(c.queuePos);
      break;
    case Queue::None:
      break;
  }
  c.queue = Queue::None;
}

void HttpTransport::recharge(Connection& c) {
  const size_t charge = c.buffer.size() > kOwnBytes ? c.buffer.size() - kOwnBytes : 0;
  sharedBytes_ = sharedBytes_ - c.charged + charge;
  c.charged = charge;
}

size_t HttpTransport::allowance(const Connection& c) const {
  const size_t own = c.buffer.size() < kOwnBytes ? kOwnBytes - c.buffer.size() : 0;
  const size_t shared = sharedBytes_ < kSharedBytes ? kSharedBytes - sharedBytes_ : 0;
  return own + shared;
}

void HttpTransport::resumePaused() {
  while (!paused_.empty() && sharedBytes_ < kSharedBytes) {
    Connection& c = *paused_.front();
    leaveQueue(c);
    c.lastRead = Clock::now();  // the wait was ours, not the client's
    arm(c);
  }
}

void HttpTransport::takeCompletions() {
  std::vector<Completion> done;
  {
    std::lock_guard lock(completionMutex_);
    done.swap(completions_);
  }
  const auto now = Clock::now();
  for (const Completion& completion : done) {
    Connection& c = *completion.connection;
    c.phase = Phase::Reading;
    if (c.buffer.empty() && c.buffer.capacity() > kOwnBytes) std::string().swap(c.buffer);
    recharge(c);
    if (!completion.keepOpen || stopping_) {
      startClosing(c);
      continue;
    }
    c.requestStart = now;
    c.lastRead = now;
    c.idleSince = now;
    examine(c);
  }
}

void HttpTransport::sweep(Clock::time_point now) {
  const auto keepAlive = std::chrono::seconds(keep_alive_timeout_sec_);
  const auto readTimeout = std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_);
  std::vector<std::pair<Connection*, int>> actions;  // 0 close, 408, or -1 hand over what came
  for (auto& entry : connections_) {
    Connection& c = *entry.second;
    if (c.phase == Phase::Closing) {
      if (now >= c.closeBy || (stopping_ && now >= closeAllBy_)) actions.emplace_back(&c, 0);
    } else if (c.phase == Phase::Reading) {
      if (c.buffer.empty()) {
        if (now - c.idleSince >= keepAlive) actions.emplace_back(&c, 0);
      } else if (!c.framer.headComplete()) {
        if (now - c.requestStart >= kHeadDeadline) actions.emplace_back(&c, 408);
      } else if (now - c.requestStart >= kRequestDeadline) {
        actions.emplace_back(&c, 408);
      } else if (c.queue != Queue::Paused && now - c.lastRead >= readTimeout) {
        // The library's read time-out: it answers what it makes of the part it has.
        actions.emplace_back(&c, -1);
      }
    }
  }
  // Idle connections that time out together are closed a batch per sweep,
  // so that closing a flood of them does not hold up the requests meanwhile.
  size_t closes = 0;
  for (const auto& [c, action] : actions) {
    if (c->phase == Phase::Gone) continue;
    if (action == 0) {
      if (c->phase == Phase::Reading && !stopping_ && ++closes > kIdleClosesPerSweep) continue;
      closeNow(*c);
    } else if (action == 408) {
      answerAndClose(*c, 408);
    } else {
      dispatch(*c, c->buffer.size(), -1, true);
    }
  }
}

void HttpTransport::workerLoop() {
  for (;;) {
    Connection* c = nullptr;
    {
      std::unique_lock lock(jobsMutex_);
      jobsReady_.wait(lock, [this] { return !jobs_.empty() || jobsClosed_; });
      if (jobs_.empty()) return;
      c = jobs_.front();
      jobs_.pop_front();
    }
    thread_local bool named = false;
    if (!named) {
      platform::name_current_thread("HttpWorker");
      named = true;
    }
    serve(*c);
  }
}

void HttpTransport::serve(Connection& c) {
  for (;;) {
    const bool keepOpen = serveOne(c);
    c.buffer.erase(0, c.requestBytes);
    c.requestBytes = 0;
    c.framer.reset();
    c.continueSent = false;
    if (!keepOpen || !nextRequestReady(c)) {
      complete(c, keepOpen);
      return;
    }
  }
}

bool HttpTransport::serveOne(Connection& c) {
  bool keepOpen = false;
  try {
    ConnectionStream stream(*this, c, localAddress_, localPort_);
    const Clock::rep serveBy = serveBy_.load();
    if (serveBy != 0 && Clock::now() > fromTicks(serveBy)) {
      const std::string answer = ownAnswer(503);
      stream.write(answer.data(), answer.size());
      stream.flush();
    } else if (decodedBodyTooLarge(c)) {
      const std::string answer = ownAnswer(413);
      stream.write(answer.data(), answer.size());
      stream.flush();
    } else {
      const bool last = c.served + 1 >= keep_alive_max_count_ || c.closeAfter || serveBy != 0;
      bool closed = false;
      const bool ok = process_request(stream, last, closed, {});
      keepOpen = stream.flush() && ok && !closed && !last && stream.readExactly();
    }
  } catch (...) {
    keepOpen = false;
  }
  ++c.served;
  return keepOpen;
}

// The library undoes a gzip, deflate or brotli content coding on the body
// before it keeps it, so the body limit holds for what the decoder yields;
// the same decoder counts it here, stopping at the limit.
bool HttpTransport::decodedBodyTooLarge(const Connection& c) const {
  const std::string& coding = c.framer.bodyCoding();
  if (coding.empty()) return false;
  std::unique_ptr<httplib::detail::decompressor> decoder;
  if (coding == "gzip") {
    decoder = std::make_unique<httplib::detail::gzip_decompressor>();
  } else {
    decoder = std::make_unique<httplib::detail::brotli_decompressor>();
  }
  if (!decoder->is_valid()) return false;  // the library answers that itself
  size_t decoded = 0;
  bool tooLarge = false;
  c.framer.forEachBodyPiece(std::string_view(c.buffer).substr(0, c.requestBytes), [&](std::string_view piece) {
    if (tooLarge || piece.empty()) return;
    decoder->decompress(piece.data(), piece.size(), [&](const char*, size_t n) {
      decoded += n;
      tooLarge = decoded > kBodyLimitBytes;
      return !tooLarge;
    });
  });
  return tooLarge;
}

// A client that sends its next request as soon as it has the answer (or had
// already sent it) is served by the same worker at once, without a round
// trip through the event thread; the wait for it is short, and only a small
// request that has arrived whole is taken. Everything else goes back.
bool HttpTransport::nextRequestReady(Connection& c) {
  if (serveBy_.load() != 0 || c.peerEnded) return false;
  if (c.buffer.empty()) {
    pollfd p{c.fd, POLLIN, 0};
    const timespec linger{0, kNextRequestLinger.count()};
    if (::ppoll(&p, 1, &linger, nullptr) != 1) return false;
    char chunk[kOwnBytes];
    const ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n == 0) c.peerEnded = true;
    if (n <= 0) return false;
    c.buffer.append(chunk, static_cast<size_t>(n));
  }
  if (c.buffer.size() > kOwnBytes || c.framer.scan(c.buffer) != RequestFramer::Result::Complete) return false;
  c.requestBytes = c.framer.requestEnd();
  c.endOfInput = -1;
  c.closeAfter = false;
  return true;
}

void HttpTransport::complete(Connection& c, bool keepOpen) {
  {
    std::lock_guard lock(completionMutex_);
    completions_.push_back({&c, keepOpen});
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

}  // namespace corvanta::service
