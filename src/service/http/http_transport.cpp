#include "service/http/http_transport.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/thread_name.h"
#include "service/http/http_answer.h"
#include "service/http/request_parser.h"

namespace corvanta::service {

namespace http_transport_detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;
using std::chrono::milliseconds;

// A whole request (head and body) must arrive within this.
constexpr std::chrono::seconds kRequestDeadline{30};
// A body whose bytes stop coming for this long is answered 400, as the
// library's read time-out answered it; an idle connection is closed.
constexpr std::chrono::seconds kReadGap{5};
constexpr std::chrono::seconds kKeepAliveIdle{5};
constexpr std::chrono::seconds kWriteTimeout{5};
// A client that has this much of its answers still unread gets no further
// answer made until it reads (or its write time-out closes it): a client
// that pipelines requests and never reads costs one answer, not one each.
constexpr int kUnreadAnswerBytes = 65536;
// Chunk-size lines, their line ends and trailers of one chunked body.
constexpr size_t kChunkFramingBytes = 65536;
// Each connection holds up to this much (read buffer and body) on its own;
// above it, memory comes out of one budget shared by all, counted by what
// is allocated and given back when the request is done. A connection that
// finds the budget spent waits, unread, in line for it.
constexpr size_t kOwnBytes = 16384;
constexpr size_t kSharedBytes = 32u << 20;
constexpr size_t kBufferStart = 4096;
constexpr size_t kBufferMax = 65536;  // a head at its limit, or a chunk line
constexpr int kBacklog = 1024;
constexpr int kAcceptsPerEvent = 64;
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
constexpr milliseconds kSweepEveryWhileStopping{10};
constexpr size_t kIdleClosesPerSweep = 64;
constexpr milliseconds kAcceptRetry{100};
// How long a worker that has just answered waits for the same client's
// next request before handing the connection back to the event thread.
constexpr long kNextRequestLingerNs = 1000000;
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

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Writes what the socket takes of the answer from `sent` on, without
// waiting; the new count of bytes sent.
size_t sendNow(int fd, const AnswerBytes& answer, size_t sent) {
  while (sent < answer.size()) {
    iovec parts[2];
    int count = 0;
    if (sent < answer.head.size()) {
      parts[count++] = {const_cast<char*>(answer.head.data()) + sent, answer.head.size() - sent};
    }
    const size_t bodySent = sent > answer.head.size() ? sent - answer.head.size() : 0;
    if (bodySent < answer.body.size()) {
      parts[count++] = {const_cast<char*>(answer.body.data()) + bodySent, answer.body.size() - bodySent};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return sent;
}

// Bytes of earlier answers the client has not taken yet.
int unreadAnswerBytes(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// Bytes held above the connections' own allowances, shared by all of them.
class ByteBudget {
 public:
  bool take(size_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > kSharedBytes - used_) return false;
    used_ += bytes;
    return true;
  }
  void give(size_t bytes) {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }

 private:
  std::mutex mutex_;
  size_t used_ = 0;
};

enum class State { Reading, AwaitingBudget, AwaitingReader, AtWorker, Writing, Closing, Gone };
enum class Wait { Buffer, Body };

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}

  tcp::socket socket;
  int fd;
  PeerAddresses peer;
  State state = State::Reading;

  // Bytes read and not yet parsed: [begin, end) of the buffer.
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  size_t begin = 0;
  size_t end = 0;

  // The request being read.
  std::optional<RequestParser> parser;
  bool inRequest = false;  // a byte of it has come
  bool headDone = false;
  bool bodyStarted = false;  // its memory is granted and "100 Continue" sent
  bool untilEndDone = false;
  size_t bodyWire = 0;  // body bytes as framed on the wire
  error_code parseError;

  bool peerEnded = false;  // the client shut its sending side
  bool readPending = false;
  size_t served = 0;

  // Memory held (buffer and body) and the part of it charged to the budget.
  size_t memory = 0;
  size_t charged = 0;
  Wait waitFor = Wait::Body;
  size_t wantedMemory = 0;
  size_t wantedCapacity = 0;

  Clock::time_point since;  // its request's first byte, or when it went idle
  Clock::time_point lastRead;
  Clock::time_point writeBy;
  Clock::time_point closeBy;
  AnswerBytes answer;  // what a worker could not send at once, from answerSent on
  size_t answerSent = 0;
  bool closeAfter = false;
  size_t drained = 0;

  std::list<Connection*>::iterator agePos;
  bool inAge = false;
  std::list<Connection*>::iterator closingPos;
  bool inClosing = false;
  std::list<Connection*>::iterator waitPos;
  bool waiting = false;
  // Guarded by the job mutex.
  std::list<std::shared_ptr<Connection>>* jobLine = nullptr;
  std::list<std::shared_ptr<Connection>>::iterator jobPos;
  bool queued = false;
};

}  // namespace http_transport_detail

using namespace http_transport_detail;

struct HttpTransport::Impl {
  Router router;
  httplib::Headers defaultHeaders;
  size_t keepAliveMax = 5;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer sweepTimer{io};
  asio::steady_timer acceptRetry{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::string localAddress;
  int localPort = 0;
  size_t cap = kMaxConnections;

  // Event thread only.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
  std::list<Connection*> age;      // by the time their request began or they went idle
  std::list<Connection*> closing;  // draining after their last answer
  std::list<Connection*> waiters;  // in line for the byte budget
  bool stopping = false;
  Clock::time_point closeAllBy;
  char drainBuffer[65536];

  ByteBudget budget;
  std::atomic<bool> waitersExist{false};
  std::atomic<bool> resumePosted{false};
  std::atomic<Clock::rep> serveBy{0};  // at stop: a request a worker takes later is answered 503

  std::mutex jobsMutex;
  std::condition_variable jobsReady;
  // Requests with nothing sent behind them come before those of clients
  // that pipeline: a client waiting on its one answer is not kept behind a
  // batch that others sent without waiting (or never read).
  std::list<std::shared_ptr<Connection>> jobs;
  std::list<std::shared_ptr<Connection>> pipelinedJobs;
  bool jobsClosed = false;
  std::atomic<size_t> queuedJobs{0};
  std::vector<std::thread> workers;

  RequestParser::Limits limits() const { return {kHeadLimitBytes, kBodyLimitBytes}; }

  // --- memory -------------------------------------------------------------

  // Sets what the connection holds; false (and nothing changed) when the
  // budget cannot cover it. Any thread that owns the connection.
  bool setMemory(Connection& c, size_t memory) {
    const size_t shared = memory > kOwnBytes ? memory - kOwnBytes : 0;
    if (shared > c.charged) {
      if (!budget.take(shared - c.charged)) return false;
    } else if (shared < c.charged) {
      budget.give(c.charged - shared);
      if (waitersExist.load() && !resumePosted.exchange(true)) asio::post(io, [this] { resumeWaiters(); });
    }
    c.charged = shared;
    c.memory = memory;
    return true;
  }

  void awaitBudget(Connection& c, Wait what, size_t memory) {
    c.state = State::AwaitingBudget;
    c.waitFor = what;
    c.wantedMemory = memory;
    c.waitPos = waiters.insert(waiters.end(), &c);
    c.waiting = true;
    waitersExist = true;
    // A worker may have given bytes back between the refusal and now.
    if (!resumePosted.exchange(true)) asio::post(io, [this] { resumeWaiters(); });
  }

  void leaveWaiters(Connection& c) {
    if (!c.waiting) return;
    waiters.erase(c.waitPos);
    c.waiting = false;
    waitersExist = !waiters.empty();
  }

  void resumeWaiters() {
    resumePosted = false;
    while (!waiters.empty()) {
      Connection& c = *waiters.front();
      if (!setMemory(c, c.wantedMemory)) break;
      leaveWaiters(c);
      c.state = State::Reading;
      c.lastRead = Clock::now();  // the wait was ours, not the client's
      if (c.waitFor == Wait::Buffer) {
        growBuffer(c, c.wantedCapacity);
      } else {
        beginBody(c);
      }
      advance(c);
    }
  }

  void growBuffer(Connection& c, size_t capacity) {
    auto grown = std::make_unique<char[]>(capacity);
    std::memcpy(grown.get(), c.buffer.get() + c.begin, c.end - c.begin);
    c.end -= c.begin;
    c.begin = 0;
    c.buffer = std::move(grown);
    c.capacity = capacity;
  }

  // A connection between requests keeps only a small buffer.
  void shrinkBuffer(Connection& c) {
    c.begin = c.end = 0;
    if (c.capacity <= kBufferStart) return;
    const size_t memory = c.memory - c.capacity + kBufferStart;
    c.buffer = std::make_unique<char[]>(kBufferStart);
    c.capacity = kBufferStart;
    setMemory(c, memory);
  }

  // Room for the next read: compacts, grows (within the budget) or refuses.
  bool roomToRead(Connection& c) {
    if (c.end < c.capacity) return true;
    if (c.begin > 0) {
      std::memmove(c.buffer.get(), c.buffer.get() + c.begin, c.end - c.begin);
      c.end -= c.begin;
      c.begin = 0;
      return true;
    }
    if (c.capacity >= kBufferMax) {
      refuse(c, c.headDone ? 413 : 431);
      return false;
    }
    const size_t grown = std::min(2 * c.capacity, kBufferMax);
    const size_t memory = c.memory - c.capacity + grown;
    if (!setMemory(c, memory)) {
      c.wantedCapacity = grown;
      awaitBudget(c, Wait::Buffer, memory);
      return false;
    }
    growBuffer(c, grown);
    return true;
  }

  // --- the order connections are closed in to make room -------------------

  void toBackOfAge(Connection& c, Clock::time_point now) {
    c.since = now;
    if (c.inAge) age.erase(c.agePos);
    c.agePos = age.insert(age.end(), &c);
    c.inAge = true;
  }

  void leaveAge(Connection& c) {
    if (!c.inAge) return;
    age.erase(c.agePos);
    c.inAge = false;
  }

  // A connection draining after its last answer, else the one whose request
  // began (or that went idle) longest ago. A request a worker is handling
  // is never cut; one still waiting for a worker is.
  bool evictOne() {
    if (!closing.empty()) {
      closeNow(*closing.front());
      return true;
    }
    for (Connection* c : age) {
      if (c->state == State::AtWorker) {
        std::lock_guard lock(jobsMutex);
        if (!c->queued) continue;
        c->jobLine->erase(c->jobPos);
        c->queued = false;
        --queuedJobs;
      }
      closeNow(*c);
      return true;
    }
    return false;
  }

  // --- accepting ----------------------------------------------------------

  void startAccept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
  }

  void onAccept(const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open() || stopping) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      if (evictOne()) {
        startAccept();
        return;
      }
      // Nothing to close: try again shortly rather than spin on the socket.
      acceptRetry.expires_after(kAcceptRetry);
      acceptRetry.async_wait([this](const error_code& waited) {
        if (!waited && !stopping && acceptor.is_open()) startAccept();
      });
      return;
    }
    if (!ec) adopt(std::move(socket));
    // Whatever else waits is taken now, so that a burst of connections does
    // not leave a newcomer behind it for one event round each.
    for (int i = 1; i < kAcceptsPerEvent && acceptor.is_open(); ++i) {
      tcp::socket next(io);
      error_code nextError;
      acceptor.accept(next, nextError);
      if (nextError) break;
      adopt(std::move(next));
    }
    startAccept();
  }

  void adopt(tcp::socket socket) {
    if (connections.size() >= cap && !evictOne()) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    error_code ec;
    closeOnExec(socket.native_handle());
    // An answer goes out in one write; its last segment must not wait for
    // the client's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    auto c = std::make_shared<Connection>(std::move(socket));
    if (!ec) {
      c->peer.remoteAddress = remote.address().to_string();
      c->peer.remotePort = remote.port();
    }
    c->peer.localAddress = localAddress;
    c->peer.localPort = localPort;
    c->buffer = std::make_unique<char[]>(kBufferStart);
    c->capacity = kBufferStart;
    setMemory(*c, kBufferStart);
    const auto now = Clock::now();
    c->lastRead = now;
    toBackOfAge(*c, now);
    connections.emplace(c.get(), c);
    if (stopping) return;  // beginStop() deals with it
    armRead(*c);
  }

  // --- reading and parsing ------------------------------------------------

  void armRead(Connection& c) {
    if (c.readPending) return;
    c.readPending = true;
    c.socket.async_read_some(asio::buffer(c.buffer.get() + c.end, c.capacity - c.end),
                             [this, self = c.shared_from_this()](const error_code& ec, size_t n) {
                               onRead(*self, ec, n);
                             });
  }

  void onRead(Connection& c, const error_code& ec, size_t n) {
    c.readPending = false;
    if (c.state != State::Reading) return;  // refused meanwhile: what came is dropped
    if (!ec) {
      c.end += n;
      c.lastRead = Clock::now();
    } else if (ec == asio::error::eof) {
      c.peerEnded = true;
    } else if (ec != asio::error::operation_aborted) {
      closeNow(c);
      return;
    } else if (!stopping) {
      return;
    }
    if (stopping) readAvailable(c);
    advance(c);
  }

  // At stop: whatever has arrived, without waiting.
  void readAvailable(Connection& c) {
    while (!c.peerEnded && roomWithoutGrowing(c)) {
      const ssize_t n = ::recv(c.fd, c.buffer.get() + c.end, c.capacity - c.end, MSG_DONTWAIT);
      if (n > 0) {
        c.end += static_cast<size_t>(n);
      } else if (n == 0) {
        c.peerEnded = true;
      } else if (errno != EINTR) {
        return;
      }
    }
  }

  static bool roomWithoutGrowing(Connection& c) {
    if (c.end < c.capacity) return true;
    if (c.begin == 0) return false;
    std::memmove(c.buffer.get(), c.buffer.get() + c.begin, c.end - c.begin);
    c.end -= c.begin;
    c.begin = 0;
    return true;
  }

  static bool requestComplete(Connection& c) {
    if (!c.parser || !c.headDone || !c.bodyStarted || !c.parser->is_done()) return false;
    return c.parser->bodyKind() != RequestParser::BodyKind::UntilEnd || c.untilEndDone;
  }

  // Feeds the buffered bytes to the parser until it needs more, fails, has
  // read the head (its body waits for beginBody) or has the whole request.
  // Either the event thread or the worker that owns the connection.
  void parseBuffered(Connection& c) {
    RequestParser& p = *c.parser;
    while (c.begin < c.end && !c.parseError) {
      if (c.headDone && !c.bodyStarted) return;
      error_code ec;
      size_t used = 0;
      const std::string_view bytes(c.buffer.get() + c.begin, c.end - c.begin);
      if (c.headDone && p.bodyKind() == RequestParser::BodyKind::UntilEnd) {
        ec = p.putUntilEnd(bytes);
        used = bytes.size();
      } else if (p.is_done()) {
        return;  // what follows is the next request
      } else {
        used = p.feed(bytes, ec);
      }
      c.begin += used;
      if (c.headDone) {
        c.bodyWire += used;
        if (c.bodyWire - p.bodyBytesSent() > kChunkFramingBytes) ec = http::error::body_limit;
      }
      if (ec == http::error::need_more) return;
      if (ec) {
        c.parseError = ec;
        return;
      }
      if (!c.headDone && p.is_header_done()) c.headDone = true;
    }
  }

  // The head is in: its body's memory and the client's "100 Continue".
  bool startBody(Connection& c) {
    const size_t memory = c.capacity + c.parser->bodyMemoryBound();
    if (!setMemory(c, memory)) {
      awaitBudget(c, Wait::Body, memory);
      return false;
    }
    beginBody(c);
    return true;
  }

  void beginBody(Connection& c) {
    c.bodyStarted = true;
    if (c.parser->expectsContinue() && c.parser->request().version == "HTTP/1.1") {
      // A few bytes on a socket with nothing else to send: its buffer takes them.
      [[maybe_unused]] const ssize_t n = ::send(c.fd, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  void advance(Connection& c) {
    while (c.state == State::Reading) {
      if (!c.parser) {
        c.parser.emplace(limits());
        c.headDone = c.bodyStarted = c.untilEndDone = false;
        c.bodyWire = 0;
      }
      if (c.parseError) {
        refuse(c, c.parser->refusalStatus(c.parseError));
        return;
      }
      if (c.headDone && !c.bodyStarted) {
        if (!startBody(c)) return;
        continue;
      }
      if (requestComplete(c)) {
        if (unreadAnswerBytes(c.fd) > kUnreadAnswerBytes) {
          c.state = State::AwaitingReader;  // the sweep looks again
          return;
        }
        dispatch(c);
        return;
      }
      if (c.begin < c.end) {
        if (!c.inRequest) {
          c.inRequest = true;
          toBackOfAge(c, Clock::now());
        }
        const size_t before = c.begin;
        const bool headBefore = c.headDone;
        parseBuffered(c);
        if (c.parseError || requestComplete(c) || c.headDone != headBefore) continue;
        if (c.begin != before && c.begin < c.end) continue;
      }
      // The parser needs bytes that have not come yet.
      if (c.peerEnded) {
        inputEnded(c);
        return;
      }
      if (stopping) {
        if (c.inRequest) {
          refuse(c, 503);
        } else {
          closeNow(c);
        }
        return;
      }
      if (!c.inRequest) shrinkBuffer(c);
      if (!roomToRead(c)) return;
      armRead(c);
      return;
    }
  }

  // The client's input ended with nothing more buffered.
  void inputEnded(Connection& c) {
    if (!c.inRequest) {
      closeNow(c);  // it left between requests
      return;
    }
    if (c.headDone && c.bodyStarted && c.parser->bodyKind() == RequestParser::BodyKind::UntilEnd) {
      c.parseError = c.parser->finishUntilEnd();
      c.untilEndDone = !c.parseError;
      advance(c);
      return;
    }
    refuse(c, 400);  // cut short
  }

  // --- workers ------------------------------------------------------------

  void dispatch(Connection& c) {
    c.state = State::AtWorker;
    {
      std::lock_guard lock(jobsMutex);
      c.jobLine = c.begin < c.end ? &pipelinedJobs : &jobs;
      c.jobPos = c.jobLine->insert(c.jobLine->end(), c.shared_from_this());
      c.queued = true;
      ++queuedJobs;
    }
    jobsReady.notify_one();
  }

  void workerLoop() {
    platform::name_current_thread("HttpWorker");
    for (;;) {
      std::shared_ptr<Connection> c;
      {
        std::unique_lock lock(jobsMutex);
        jobsReady.wait(lock, [this] { return !jobs.empty() || !pipelinedJobs.empty() || jobsClosed; });
        auto& line = !jobs.empty() ? jobs : pipelinedJobs;
        if (line.empty()) return;
        c = std::move(line.front());
        line.pop_front();
        c->queued = false;
        --queuedJobs;
      }
      serve(*c);
    }
  }

  // Answers the connection's request, and the next ones while they arrive
  // whole at once and nobody else waits for a worker.
  void serve(Connection& c) {
    for (;;) {
      const bool keepOpen = answer(c);
      if (!keepOpen || c.answerSent < c.answer.size() || !nextRequestReady(c)) {
        c.closeAfter = !keepOpen;
        asio::post(io, [this, self = c.shared_from_this()] { onWorkerDone(*self); });
        return;
      }
    }
  }

  bool answer(Connection& c) {
    RequestParser& p = *c.parser;
    const Clock::rep stopAt = serveBy.load();
    bool keepOpen = p.keepsOpen() && c.served + 1 < keepAliveMax && stopAt == 0;
    ++c.served;
    AnswerBytes bytes;
    try {
      if (stopAt != 0 && Clock::now().time_since_epoch().count() > stopAt) {
        keepOpen = false;
        bytes = refusalAnswer(503, defaultHeaders);
      } else {
        httplib::Request request = std::move(p.request());
        const bool http10KeepAlive = p.keepAliveOfHttp10();
        httplib::Response response;
        response.headers = defaultHeaders;
        bool routed = false;
        const int refusal = completeRequest(request, c.peer);
        if (refusal != 0) {
          response.status = refusal;
        } else {
          try {
            routed = router(request, response);
          } catch (const std::exception& e) {
            routed = true;
            response.status = 500;
            response.set_header("EXCEPTION_WHAT", e.what());
          }
        }
        bytes = writeAnswer(request, response, routed,
                            AnswerForm{!keepOpen, http10KeepAlive && keepOpen, static_cast<int>(kKeepAliveIdle.count()),
                                       keepAliveMax});
      }
    } catch (...) {
      keepOpen = false;
      bytes = {};
    }
    // The request and its body are gone: so is their memory.
    c.parser.reset();
    c.inRequest = c.headDone = c.bodyStarted = c.untilEndDone = false;
    c.parseError = {};
    c.bodyWire = 0;
    setMemory(c, c.capacity);
    c.answerSent = sendNow(c.fd, bytes, 0);
    if (c.answerSent < bytes.size()) c.answer = std::move(bytes);
    return keepOpen;
  }

  // The client's next request, when it is already there or comes within a
  // moment, whole and small enough to need nothing from the event thread.
  bool nextRequestReady(Connection& c) {
    if (serveBy.load() != 0 || c.peerEnded || queuedJobs.load() > 0) return false;
    if (unreadAnswerBytes(c.fd) > kUnreadAnswerBytes) return false;
    if (c.begin == c.end) {
      c.begin = c.end = 0;
      pollfd p{c.fd, POLLIN, 0};
      const timespec linger{0, kNextRequestLingerNs};
      if (::ppoll(&p, 1, &linger, nullptr) != 1) return false;
      const ssize_t n = ::recv(c.fd, c.buffer.get(), c.capacity, MSG_DONTWAIT);
      if (n == 0) c.peerEnded = true;
      if (n <= 0) return false;
      c.end = static_cast<size_t>(n);
    }
    c.parser.emplace(limits());
    c.inRequest = true;
    parseBuffered(c);
    if (c.parseError || !c.headDone) return false;
    RequestParser& p = *c.parser;
    if (p.expectsContinue() || p.bodyKind() == RequestParser::BodyKind::UntilEnd) return false;
    if (c.capacity + p.bodyMemoryBound() > kOwnBytes) return false;
    setMemory(c, c.capacity + p.bodyMemoryBound());
    c.bodyStarted = true;
    parseBuffered(c);
    return !c.parseError && requestComplete(c);
  }

  void onWorkerDone(Connection& c) {
    if (c.state != State::AtWorker) return;
    if (c.answerSent < c.answer.size()) {
      startWrite(c);
      return;
    }
    afterAnswer(c);
  }

  void afterAnswer(Connection& c) {
    if (c.closeAfter || stopping) {
      startClosing(c);
      return;
    }
    c.state = State::Reading;
    const auto now = Clock::now();
    c.lastRead = now;
    c.writeBy = now + kWriteTimeout;  // for the client to take what the socket holds
    toBackOfAge(c, now);
    advance(c);
  }

  // --- writing and closing -------------------------------------------------

  void startWrite(Connection& c) {
    c.state = State::Writing;
    c.writeBy = Clock::now() + kWriteTimeout;
    if (stopping) c.writeBy = std::min(c.writeBy, closeAllBy);
    const AnswerBytes& a = c.answer;
    const size_t headSent = std::min(c.answerSent, a.head.size());
    const size_t bodySent = c.answerSent - headSent;
    const std::array<asio::const_buffer, 2> rest = {asio::buffer(a.head.data() + headSent, a.head.size() - headSent),
                                                    asio::buffer(a.body.data() + bodySent, a.body.size() - bodySent)};
    asio::async_write(c.socket, rest, [this, self = c.shared_from_this()](const error_code& ec, size_t) {
      Connection& c = *self;
      if (c.state != State::Writing) return;
      if (ec) {
        closeNow(c);
        return;
      }
      c.answer = {};
      c.answerSent = 0;
      afterAnswer(c);
    });
  }

  // Answers with `status` and no body, then closes.
  void refuse(Connection& c, int status) {
    leaveWaiters(c);
    if (c.readPending) {
      error_code ignored;
      c.socket.cancel(ignored);
    }
    c.parser.reset();
    c.inRequest = c.headDone = c.bodyStarted = false;
    c.parseError = {};
    setMemory(c, c.capacity);
    c.answer = refusalAnswer(status, defaultHeaders);
    c.answerSent = 0;
    c.closeAfter = true;
    startWrite(c);
  }

  void startClosing(Connection& c) {
    leaveAge(c);
    leaveWaiters(c);
    c.parser.reset();
    c.buffer.reset();
    c.capacity = c.begin = c.end = 0;
    setMemory(c, 0);
    error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (c.peerEnded) {
      closeNow(c);
      return;
    }
    c.state = State::Closing;
    c.drained = 0;
    c.closeBy = Clock::now() + (stopping ? kStopDrain : kDrainTime);
    c.closingPos = closing.insert(closing.end(), &c);
    c.inClosing = true;
    drain(c);
  }

  void drain(Connection& c) {
    c.socket.async_read_some(asio::buffer(drainBuffer), [this, self = c.shared_from_this()](const error_code& ec,
                                                                                          size_t n) {
      Connection& c = *self;
      if (c.state != State::Closing) return;
      c.drained += n;
      if (ec || c.drained > kDrainBytes) {
        closeNow(c);
        return;
      }
      drain(c);
    });
  }

  // The caller must not touch `c` afterwards.
  void closeNow(Connection& c) {
    if (c.state == State::Gone) return;
    leaveAge(c);
    leaveWaiters(c);
    if (c.inClosing) {
      closing.erase(c.closingPos);
      c.inClosing = false;
    }
    c.state = State::Gone;
    c.parser.reset();
    c.buffer.reset();
    setMemory(c, 0);
    error_code ignored;
    c.socket.close(ignored);
    connections.erase(&c);
    maybeFinish();
  }

  // --- deadlines -------------------------------------------------------------

  void armSweep() {
    sweepTimer.expires_after(stopping ? kSweepEveryWhileStopping : kSweepEvery);
    sweepTimer.async_wait([this](const error_code& ec) {
      if (ec) return;
      sweep(Clock::now());
      if (!stopping || !connections.empty()) armSweep();
    });
  }

  void sweep(Clock::time_point now) {
    enum class Action { CloseIdle, Close, Refuse408, Refuse400, Resume };
    std::vector<std::pair<Connection*, Action>> actions;
    for (const auto& entry : connections) {
      Connection& c = *entry.first;
      switch (c.state) {
        case State::Closing:
          if (now >= c.closeBy || (stopping && now >= closeAllBy)) actions.emplace_back(&c, Action::Close);
          break;
        case State::Writing:
          if (now >= c.writeBy) actions.emplace_back(&c, Action::Close);
          break;
        case State::AwaitingReader:
          if (unreadAnswerBytes(c.fd) <= kUnreadAnswerBytes) {
            actions.emplace_back(&c, Action::Resume);
          } else if (now >= c.writeBy || stopping) {
            actions.emplace_back(&c, Action::Close);
          }
          break;
        case State::Reading:
        case State::AwaitingBudget:
          if (!c.inRequest) {
            if (now - c.since >= kKeepAliveIdle) actions.emplace_back(&c, Action::CloseIdle);
          } else if (!c.headDone) {
            if (now - c.since >= kHeadDeadline) actions.emplace_back(&c, Action::Refuse408);
          } else if (now - c.since >= kRequestDeadline) {
            actions.emplace_back(&c, Action::Refuse408);
          } else if (c.state == State::Reading && now - c.lastRead >= kReadGap) {
            actions.emplace_back(&c, Action::Refuse400);
          }
          break;
        case State::AtWorker:
        case State::Gone:
          break;
      }
    }
    // Idle connections that time out together are closed a batch per sweep,
    // so that closing a flood of them does not hold up the requests meanwhile.
    size_t idleClosed = 0;
    for (const auto& [c, action] : actions) {
      if (connections.find(c) == connections.end()) continue;
      switch (action) {
        case Action::CloseIdle:
          if (++idleClosed > kIdleClosesPerSweep) break;
          closeNow(*c);
          break;
        case Action::Close:
          closeNow(*c);
          break;
        case Action::Refuse408:
          refuse(*c, 408);
          break;
        case Action::Refuse400:
          refuse(*c, 400);
          break;
        case Action::Resume:
          c->state = State::Reading;
          dispatch(*c);
          break;
      }
    }
  }

  // --- stop -------------------------------------------------------------------

  void beginStop() {
    if (stopping) return;
    stopping = true;
    const auto now = Clock::now();
    serveBy = (now + kStopServeWithin).time_since_epoch().count();
    closeAllBy = now + kStopCloseWithin;
    error_code ignored;
    if (acceptor.is_open()) {
      // What the system has already accepted for us is ours to answer.
      acceptor.cancel(ignored);
      acceptor.non_blocking(true, ignored);
      for (size_t i = 0; i < cap + 64; ++i) {
        tcp::socket socket(io);
        error_code ec;
        acceptor.accept(socket, ec);
        if (ec) break;
        adopt(std::move(socket));
      }
      acceptor.close(ignored);
    }
    acceptRetry.cancel();

    std::vector<Connection*> all;
    all.reserve(connections.size());
    for (const auto& entry : connections) all.push_back(entry.first);
    for (Connection* c : all) {
      if (connections.find(c) == connections.end()) continue;
      switch (c->state) {
        case State::Reading:
          if (c->readPending) {
            c->socket.cancel(ignored);  // its handler reads what came and ends it
          } else {
            readAvailable(*c);
            advance(*c);
          }
          break;
        case State::AwaitingBudget:
          refuse(*c, 503);
          break;
        case State::AwaitingReader:
          closeNow(*c);  // it has not read the answers it has
          break;
        case State::Writing:
          c->writeBy = std::min(c->writeBy, closeAllBy);
          break;
        case State::Closing:
          c->closeBy = std::min(c->closeBy, now + kStopDrain);
          break;
        case State::AtWorker:
        case State::Gone:
          break;
      }
    }
    sweepTimer.cancel();
    armSweep();
    maybeFinish();
  }

  void maybeFinish() {
    if (!stopping || !connections.empty()) return;
    work.reset();
    error_code ignored;
    sweepTimer.cancel();
    acceptRetry.cancel();
  }
};

HttpTransport::HttpTransport() : impl_(std::make_unique<Impl>()) {}

HttpTransport::~HttpTransport() = default;

void HttpTransport::setRouter(Router router) { impl_->router = std::move(router); }

void HttpTransport::setDefaultHeaders(httplib::Headers headers) { impl_->defaultHeaders = std::move(headers); }

void HttpTransport::setKeepAliveMax(size_t requests) { impl_->keepAliveMax = requests; }

size_t HttpTransport::connectionCap() const { return impl_->cap; }

int HttpTransport::bind(const std::string& host, int port) {
  Impl& t = *impl_;
  if (t.acceptor.is_open()) return -1;
  t.io.restart();
  t.stopping = false;
  t.serveBy = 0;
  t.jobsClosed = false;
  t.cap = raiseDescriptorLimit(kMaxConnections);
  error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec) return -1;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  t.acceptor.open(endpoint.protocol(), ec);
  if (ec) return -1;
  closeOnExec(t.acceptor.native_handle());
  // Port sharing, as the library's listening socket had it.
  int yes = 1;
  ::setsockopt(t.acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  // The event thread takes connections as fast as they come; a long backlog
  // lets a burst wait for it instead of being dropped and retried later.
  t.acceptor.bind(endpoint, ec);
  if (!ec) t.acceptor.listen(kBacklog, ec);
  if (!ec) t.acceptor.non_blocking(true, ec);
  const tcp::endpoint bound = ec ? tcp::endpoint() : t.acceptor.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    t.acceptor.close(ignored);
    return -1;
  }
  t.localAddress = host;
  t.localPort = bound.port();
  return t.localPort;
}

void HttpTransport::run() {
  Impl& t = *impl_;
  const size_t workerCount = CPPHTTPLIB_THREAD_POOL_COUNT;
  for (size_t i = 0; i < workerCount; ++i) t.workers.emplace_back([&t] { t.workerLoop(); });
  t.work.emplace(t.io.get_executor());
  if (t.acceptor.is_open() && !t.stopping) t.startAccept();
  t.armSweep();
  t.io.run();
  {
    std::lock_guard lock(t.jobsMutex);
    t.jobsClosed = true;
  }
  t.jobsReady.notify_all();
  for (auto& worker : t.workers) worker.join();
  t.workers.clear();
}

void HttpTransport::requestStop() {
  asio::post(impl_->io, [this] { impl_->beginStop(); });
}

}  // namespace corvanta::service
