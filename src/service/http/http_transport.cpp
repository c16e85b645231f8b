#include "service/http/http_transport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/thread_name.h"
#include "service/http/byte_budget.h"
#include "service/http/request_parser.h"

namespace corvanta::service {

namespace http_transport_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;
using std::chrono::milliseconds;

// A whole request (head and body) must arrive within this.
constexpr std::chrono::seconds kRequestDeadline{30};
// A body whose bytes stop coming for this long is answered 400; a
// connection idle this long between requests is closed; an answer the
// client has not taken within this closes the connection.
constexpr std::chrono::seconds kReadGap{5};
constexpr std::chrono::seconds kKeepAliveIdle{5};
constexpr std::chrono::seconds kWriteTimeout{5};
// Answers made and not yet written, per connection: a client that sends
// requests and never reads gets this many made, then nothing is read from
// it until it reads (or its write deadline closes it).
constexpr size_t kAnswerQueue = 2;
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
constexpr milliseconds kAcceptRetry{100};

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

struct Session;

// A request on its way through a worker, and its answer on the way back.
struct Job {
  std::shared_ptr<Session> session;
  HttpRequest request;
  bool keepOpen = false;
  bool http10KeepAlive = false;
  AnswerBytes answer;
  bool closeAfter = false;
};
using JobLine = std::list<std::unique_ptr<Job>>;

// One answer waiting to be written (or an interim "100 Continue").
struct Outgoing {
  AnswerBytes bytes;
  ByteCharge charge;
  bool closeAfter = false;
  bool interim = false;
};

// Reading: reading a request (or idle between requests). AtWorker: its
// request is with a worker. Finishing: writing what is queued, then
// closing (a refusal or a last answer). Closing: the answers are out, the
// sending side shut, what still comes is dropped. Gone: closed.
enum class Phase { Reading, AtWorker, Finishing, Closing, Gone };

}  // namespace http_transport_detail

using namespace http_transport_detail;

namespace http_transport_detail {

struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket socket, ByteBudget& budget)
      : stream(std::move(socket)), account(&budget, HttpTransport::kFloorBytes) {}

  beast::tcp_stream stream;
  ByteAccount account;
  Phase phase = Phase::Reading;

  // Bytes read and not yet parsed: [begin, end) of the buffer.
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  size_t begin = 0;
  size_t end = 0;

  std::optional<RequestParser> parser;
  bool inRequest = false;  // a byte of the request being read has come
  uint64_t requestNumber = 0;  // when it began, among all requests
  bool admitted = false;   // its body may be read
  bool headSeen = false;   // its head has been looked at
  bool readPending = false;
  bool writing = false;
  bool peerEnded = false;  // the client shut its sending side
  size_t served = 0;
  std::deque<Outgoing> outbox;
  size_t answersQueued = 0;  // in the outbox, interim answers not counted

  Clock::time_point since;  // its request's first byte, or when it went idle
  Clock::time_point lastRead;
  Clock::time_point closeBy;
  size_t drained = 0;

  std::list<Session*>::iterator agePos;
  bool inAge = false;
  std::list<Session*>::iterator closingPos;
  bool inClosing = false;
  // In line for the byte budget (not reading meanwhile).
  std::list<Session*>::iterator waitPos;
  bool waiting = false;
  // Guarded by the job mutex: the job still waiting for a worker.
  JobLine* jobLine = nullptr;
  JobLine::iterator jobPos;
  bool queued = false;
};

}  // namespace http_transport_detail

struct HttpTransport::Impl {
  Router router;
  KeyTest keyTest;
  HeaderList defaultHeaders;
  size_t keepAliveMax = 5;
  size_t cap = kMaxConnections;
  // Declared before the I/O context: handlers it still holds at its end
  // give their bytes back to it.
  std::optional<ByteBudget> budget;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer sweepTimer{io};
  asio::steady_timer acceptRetry{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // Event thread only.
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
  std::list<Session*> age;      // by the time their request began or they went idle
  std::list<Session*> closing;  // draining after their last answer
  std::list<Session*> waiters;  // in line for the byte budget, first come first
  bool resumePosted = false;
  uint64_t requestsBegun = 0;
  bool stopping = false;
  Clock::time_point closeAllBy;

  std::atomic<Clock::rep> serveBy{0};  // at stop: a request a worker takes later is answered 503

  std::mutex jobsMutex;
  std::condition_variable jobsReady;
  // Requests with nothing sent behind them come before those of clients
  // that pipeline: a client waiting on its one answer is not kept behind a
  // batch that others sent without waiting (or never read).
  JobLine jobs;
  JobLine pipelinedJobs;
  bool jobsClosed = false;
  std::vector<std::thread> workers;

  // --- age and closing lists -------------------------------------------------

  void toBackOfAge(Session& s, Clock::time_point now) {
    if (s.inAge) age.erase(s.agePos);
    s.agePos = age.insert(age.end(), &s);
    s.inAge = true;
    s.since = now;
  }

  void leaveAge(Session& s) {
    if (!s.inAge) return;
    age.erase(s.agePos);
    s.inAge = false;
  }

  // A connection draining after its last answer, else the one whose request
  // began (or that went idle) longest ago. A request a worker is handling
  // is never cut; one still waiting for a worker is.
  bool evictOne() {
    if (!closing.empty()) {
      closeNow(*closing.front());
      return true;
    }
    for (Session* s : age) {
      if (s->phase == Phase::AtWorker) {
        std::unique_ptr<Job> dropped;
        {
          std::lock_guard lock(jobsMutex);
          if (!s->queued) continue;
          dropped = std::move(*s->jobPos);
          s->jobLine->erase(s->jobPos);
          s->queued = false;
        }
        s->phase = Phase::Reading;
        closeNow(*s);
        return true;  // the dropped job goes after the session is closed
      }
      closeNow(*s);
      return true;
    }
    return false;
  }

  // --- the byte budget -------------------------------------------------------------

  // A body sent as it is with a length, by a client without the key, is
  // read once the open pool can promise it the bytes it will grow into:
  // admitted bodies always finish, and one that cannot be admitted yet
  // waits, unread, in line, in the order the requests began. Other bodies
  // (chunked, to the end of input, coded, or with the key) are read as
  // they come and refused 503 when the budget cannot hold them.
  bool admitBody(Session& s) {
    s.admitted = true;
    const size_t length = s.parser->lengthToHold();
    if (length == 0 || s.account.keyed()) return true;
    const bool first = waiters.empty() || waiters.front()->requestNumber > s.requestNumber;
    if (first && s.account.promise(length)) return true;
    s.admitted = false;
    auto at = std::find_if(waiters.begin(), waiters.end(),
                           [&](const Session* w) { return w->requestNumber > s.requestNumber; });
    s.waitPos = waiters.insert(at, &s);
    s.waiting = true;
    budget->wantRelease();
    return false;
  }

  void leaveWaiters(Session& s) {
    if (!s.waiting) return;
    waiters.erase(s.waitPos);
    s.waiting = false;
  }

  // Bytes have gone back: the line, in order, as far as they go.
  void resumeWaiters() {
    resumePosted = false;
    while (!waiters.empty()) {
      const std::shared_ptr<Session> keep = waiters.front()->shared_from_this();
      Session& s = *keep;
      leaveWaiters(s);
      s.lastRead = Clock::now();  // the wait was ours, not the client's
      pump(s);
      if (s.waiting) return;  // still short: the rest stay behind it
    }
  }

  // --- accepting ---------------------------------------------------------------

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
    if (sessions.size() >= cap && !evictOne()) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    error_code ignored;
    closeOnExec(socket.native_handle());
    // An answer goes out in one write; its last segment must not wait for
    // the client's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    auto s = std::make_shared<Session>(std::move(socket), *budget);
    s->account.growAnyway(kBufferStart);  // within its floor
    s->buffer = std::make_unique<char[]>(kBufferStart);
    s->capacity = kBufferStart;
    const auto now = Clock::now();
    s->lastRead = now;
    toBackOfAge(*s, now);
    sessions.emplace(s.get(), s);
    if (stopping) return;  // beginStop() deals with it
    pump(*s);
  }

  // --- reading and parsing -----------------------------------------------------

  // Does the next thing the session can do on its own: write what is
  // queued, parse what is buffered, hand a whole request to a worker, or
  // read more.
  void pump(Session& s) {
    writeNext(s);
    if (s.waiting) return;  // its turn comes in line
    while (s.phase == Phase::Reading) {
      if (!s.parser) {
        if (s.answersQueued >= kAnswerQueue) return;
        s.parser.emplace(s.account, RequestParser::Limits{});
        s.inRequest = s.headSeen = s.admitted = false;
      }
      RequestParser& p = *s.parser;
      if (s.headSeen && !s.admitted && !admitBody(s)) return;
      if (s.begin < s.end) {
        const size_t used = p.feed(std::string_view(s.buffer.get() + s.begin, s.end - s.begin));
        s.begin += used;
        if (!s.inRequest && p.begun()) {
          s.inRequest = true;
          s.requestNumber = ++requestsBegun;
          toBackOfAge(s, Clock::now());
        }
        if (p.state() == RequestParser::State::Refused) {
          refuse(s, p.refusal());
          return;
        }
        if (!s.headSeen && p.headDone()) {
          onHead(s);
          if (p.state() == RequestParser::State::Body && !admitBody(s)) return;
        }
        if (p.state() == RequestParser::State::Done) {
          dispatch(s);
          return;
        }
        if (p.starved()) {
          refuse(s, 503);
          return;
        }
        if (used > 0 && s.begin < s.end) continue;
      }
      // The parser needs bytes that have not come yet.
      if (s.peerEnded) {
        inputEnded(s);
        return;
      }
      if (stopping) {
        if (s.inRequest) {
          refuse(s, 503);
        } else {
          closeNow(s);
        }
        return;
      }
      // The next request is read once the answers are out (its idle time
      // counts from then).
      if (!s.inRequest && !s.outbox.empty()) return;
      if (!s.inRequest) shrinkBuffer(s);
      if (!roomToRead(s)) return;
      armRead(s);
      return;
    }
  }

  void onHead(Session& s) {
    RequestParser& p = *s.parser;
    s.headSeen = true;
    s.account.setKeyed(keyTest && keyTest(p.fields()));
    if (p.expectsContinue()) {
      Outgoing interim;
      interim.bytes.head = continueAnswer();
      interim.interim = true;
      s.outbox.push_back(std::move(interim));
      writeNext(s);
    }
  }

  // The client's input ended with nothing more buffered.
  void inputEnded(Session& s) {
    if (!s.inRequest) {
      if (s.outbox.empty()) closeNow(s);  // it left between requests
      return;                              // else once the answers are out
    }
    s.parser->endOfInput();
    if (s.parser->state() == RequestParser::State::Done) {
      dispatch(s);
      return;
    }
    refuse(s, s.parser->refusal() != 0 ? s.parser->refusal() : 400);
  }

  // A connection between requests keeps only a small buffer.
  void shrinkBuffer(Session& s) {
    s.begin = s.end = 0;
    if (s.capacity <= kBufferStart || s.readPending) return;
    s.buffer = std::make_unique<char[]>(kBufferStart);
    s.account.shrink(s.capacity - kBufferStart);
    s.capacity = kBufferStart;
  }

  // Room for the next read: compacts, grows (charged) or refuses.
  bool roomToRead(Session& s) {
    if (s.end < s.capacity) return true;
    if (s.begin > 0) {
      std::memmove(s.buffer.get(), s.buffer.get() + s.begin, s.end - s.begin);
      s.end -= s.begin;
      s.begin = 0;
      return true;
    }
    if (s.capacity >= kBufferMax) {
      refuse(s, s.headSeen ? 413 : 431);
      return false;
    }
    const size_t grown = std::min(2 * s.capacity, kBufferMax);
    if (!s.account.grow(grown - s.capacity)) {
      refuse(s, 503);
      return false;
    }
    auto bigger = std::make_unique<char[]>(grown);
    std::memcpy(bigger.get(), s.buffer.get(), s.end);
    s.buffer = std::move(bigger);
    s.capacity = grown;
    return true;
  }

  void armRead(Session& s) {
    if (s.readPending) return;
    s.readPending = true;
    // Between requests the stream's deadline closes an idle connection;
    // within one, the sweep keeps the deadlines that get an answer.
    if (s.inRequest) {
      s.stream.expires_never();
    } else {
      s.stream.expires_after(kKeepAliveIdle);
    }
    s.stream.async_read_some(asio::buffer(s.buffer.get() + s.end, s.capacity - s.end),
                             [this, self = s.shared_from_this()](const error_code& ec, size_t n) {
                               onRead(*self, ec, n);
                             });
  }

  void onRead(Session& s, const error_code& ec, size_t n) {
    s.readPending = false;
    if (s.phase == Phase::Gone) return;
    if (s.phase == Phase::Closing) {
      s.drained += n;
      if (ec || s.drained > kDrainBytes) {
        closeNow(s);
      } else {
        drain(s);
      }
      return;
    }
    if (!ec) {
      s.end += n;
      s.lastRead = Clock::now();
    } else if (ec == asio::error::eof) {
      s.peerEnded = true;
    } else if (ec == asio::error::operation_aborted) {
      if (!stopping) return;  // refused meanwhile: what came is dropped
    } else {
      closeNow(s);  // reset, or idle past its deadline
      return;
    }
    if (s.phase != Phase::Reading) return;  // refused meanwhile: what came is dropped
    if (stopping) readAvailable(s);
    pump(s);
  }

  // At stop: whatever has arrived, without waiting.
  void readAvailable(Session& s) {
    while (!s.peerEnded) {
      if (s.end == s.capacity) {
        if (s.begin == 0) return;
        std::memmove(s.buffer.get(), s.buffer.get() + s.begin, s.end - s.begin);
        s.end -= s.begin;
        s.begin = 0;
      }
      const ssize_t n = ::recv(s.stream.socket().native_handle(), s.buffer.get() + s.end, s.capacity - s.end,
                               MSG_DONTWAIT);
      if (n > 0) {
        s.end += static_cast<size_t>(n);
      } else if (n == 0) {
        s.peerEnded = true;
      } else if (errno != EINTR) {
        return;
      }
    }
  }

  // --- workers -------------------------------------------------------------------

  void dispatch(Session& s) {
    auto job = std::make_unique<Job>();
    job->session = s.shared_from_this();
    job->keepOpen = s.parser->keepsOpen() && s.served + 1 < keepAliveMax && !stopping;
    job->http10KeepAlive = s.parser->keepAliveOfHttp10();
    job->request = s.parser->take();
    s.parser.reset();
    s.account.forgetPromise();
    ++s.served;
    s.phase = Phase::AtWorker;
    {
      std::lock_guard lock(jobsMutex);
      s.jobLine = s.begin < s.end ? &pipelinedJobs : &jobs;
      s.jobPos = s.jobLine->insert(s.jobLine->end(), std::move(job));
      s.queued = true;
    }
    jobsReady.notify_one();
  }

  void workerLoop() {
    platform::name_current_thread("HttpWorker");
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock lock(jobsMutex);
        jobsReady.wait(lock, [this] { return !jobs.empty() || !pipelinedJobs.empty() || jobsClosed; });
        JobLine& line = !jobs.empty() ? jobs : pipelinedJobs;
        if (line.empty()) return;
        job = std::move(line.front());
        line.pop_front();
        job->session->queued = false;
      }
      answer(*job);
      // The request goes back with its answer: its memory is the event
      // thread's to give back.
      asio::post(io, [this, back = std::move(job)]() mutable { onAnswered(std::move(back)); });
    }
  }

  // On a worker: the answer to the job's request.
  void answer(Job& job) {
    const Clock::rep stopAt = serveBy.load();
    bool keepOpen = job.keepOpen && stopAt == 0;
    try {
      if (stopAt != 0 && Clock::now().time_since_epoch().count() > stopAt) {
        keepOpen = false;
        job.answer = refusalAnswer(503, defaultHeaders);
      } else {
        const AnswerForm form{!keepOpen, job.http10KeepAlive && keepOpen, static_cast<int>(kKeepAliveIdle.count()),
                              keepAliveMax};
        job.answer = answerRequest(job.request, router, defaultHeaders, form);
      }
    } catch (...) {
      keepOpen = false;
      job.answer = {};
      job.answer.head = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    }
    job.closeAfter = !keepOpen;
  }

  void onAnswered(std::unique_ptr<Job> job) {
    const std::shared_ptr<Session> self = job->session;
    Session& s = *self;
    AnswerBytes bytes = std::move(job->answer);
    bool closeAfter = job->closeAfter;
    job.reset();  // the request's memory goes back first
    if (s.phase != Phase::AtWorker) return;
    s.phase = closeAfter ? Phase::Finishing : Phase::Reading;
    Outgoing out;
    if (s.account.grow(bytes.size())) {
      out.charge = ByteCharge(&s.account, bytes.size());
    } else {
      // No room to hold the answer until the client takes it.
      bytes = refusalAnswer(503, defaultHeaders);
      s.account.growAnyway(bytes.size());
      out.charge = ByteCharge(&s.account, bytes.size());
      closeAfter = true;
      s.phase = Phase::Finishing;
    }
    s.account.setKeyed(false);
    out.bytes = std::move(bytes);
    out.closeAfter = closeAfter;
    s.outbox.push_back(std::move(out));
    ++s.answersQueued;
    pump(s);
  }

  // --- writing and closing -----------------------------------------------------------

  void writeNext(Session& s) {
    if (s.writing || s.outbox.empty() || s.phase == Phase::Gone || s.phase == Phase::Closing) return;
    s.writing = true;
    auto timeout = std::chrono::duration_cast<Clock::duration>(kWriteTimeout);
    if (stopping) timeout = std::max(Clock::duration::zero(), std::min(timeout, closeAllBy - Clock::now()));
    // (While a read is under way this sets the write's deadline alone.)
    s.stream.expires_after(timeout);
    const AnswerBytes& a = s.outbox.front().bytes;
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(a.head), asio::buffer(a.body)};
    asio::async_write(s.stream, parts, [this, self = s.shared_from_this()](const error_code& ec, size_t) {
      onWritten(*self, ec);
    });
  }

  void onWritten(Session& s, const error_code& ec) {
    s.writing = false;
    if (s.phase == Phase::Gone) return;
    if (ec) {
      closeNow(s);
      return;
    }
    const bool closeAfter = s.outbox.front().closeAfter;
    if (!s.outbox.front().interim) --s.answersQueued;
    s.outbox.pop_front();
    if (closeAfter) {
      startClosing(s);
      return;
    }
    if (s.outbox.empty() && s.phase == Phase::Reading && !s.inRequest) {
      toBackOfAge(s, Clock::now());  // idle from now
      if (s.peerEnded && s.begin == s.end) {
        closeNow(s);
        return;
      }
    }
    pump(s);
  }

  // Answers with `status` and no body, then closes; what the client sends
  // meanwhile is dropped.
  void refuse(Session& s, int status) {
    leaveWaiters(s);
    s.parser.reset();
    s.account.forgetPromise();
    s.phase = Phase::Finishing;
    // A read under way ends now, unless an earlier answer is still being
    // written (cancelling would cut it short): then it drains later.
    if (s.readPending && !s.writing) {
      error_code ignored;
      s.stream.socket().cancel(ignored);
    }
    Outgoing out;
    out.bytes = refusalAnswer(status, defaultHeaders);
    s.account.growAnyway(out.bytes.size());
    out.charge = ByteCharge(&s.account, out.bytes.size());
    out.closeAfter = true;
    s.outbox.push_back(std::move(out));
    ++s.answersQueued;
    writeNext(s);
  }

  void startClosing(Session& s) {
    leaveAge(s);
    leaveWaiters(s);
    s.parser.reset();
    s.outbox.clear();
    s.answersQueued = 0;
    s.begin = s.end = 0;
    error_code ignored;
    s.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (s.peerEnded) {
      closeNow(s);
      return;
    }
    s.phase = Phase::Closing;
    s.drained = 0;
    s.closeBy = Clock::now() + (stopping ? kStopDrain : kDrainTime);
    s.closingPos = closing.insert(closing.end(), &s);
    s.inClosing = true;
    if (!s.readPending) drain(s);
  }

  void drain(Session& s) {
    s.readPending = true;
    s.stream.expires_never();  // the sweep closes it at closeBy
    s.stream.async_read_some(asio::buffer(s.buffer.get(), s.capacity),
                             [this, self = s.shared_from_this()](const error_code& ec, size_t n) {
                               onRead(*self, ec, n);
                             });
  }

  // The caller must not touch `s` afterwards (its handlers may still run,
  // and find it gone).
  void closeNow(Session& s) {
    if (s.phase == Phase::Gone) return;
    const std::shared_ptr<Session> keep = s.shared_from_this();
    leaveAge(s);
    leaveWaiters(s);
    if (s.inClosing) {
      closing.erase(s.closingPos);
      s.inClosing = false;
    }
    s.phase = Phase::Gone;
    s.parser.reset();
    s.account.forgetPromise();
    s.outbox.clear();
    s.answersQueued = 0;
    error_code ignored;
    s.stream.socket().close(ignored);
    sessions.erase(&s);
    maybeFinish();
  }

  // --- deadlines ---------------------------------------------------------------------

  void armSweep() {
    sweepTimer.expires_after(stopping ? kSweepEveryWhileStopping : kSweepEvery);
    sweepTimer.async_wait([this](const error_code& ec) {
      if (ec) return;
      sweep(Clock::now());
      if (!stopping || !sessions.empty()) armSweep();
    });
  }

  void sweep(Clock::time_point now) {
    enum class Action { Close, Refuse408, Refuse400, Cancel };
    std::vector<std::pair<Session*, Action>> actions;
    for (const auto& entry : sessions) {
      Session& s = *entry.first;
      switch (s.phase) {
        case Phase::Closing:
          if (now >= s.closeBy || (stopping && now >= closeAllBy)) actions.emplace_back(&s, Action::Close);
          break;
        case Phase::Finishing:
          if (stopping && now >= closeAllBy) actions.emplace_back(&s, Action::Close);
          break;
        case Phase::Reading:
          if (stopping && now >= closeAllBy) {
            actions.emplace_back(&s, Action::Close);
          } else if (s.inRequest && !s.headSeen && now - s.since >= kHeadDeadline) {
            actions.emplace_back(&s, Action::Refuse408);
          } else if (s.inRequest && now - s.since >= kRequestDeadline) {
            actions.emplace_back(&s, Action::Refuse408);
          } else if (s.inRequest && s.readPending && now - s.lastRead >= kReadGap) {
            actions.emplace_back(&s, Action::Refuse400);
          } else if (stopping && s.readPending && !s.writing) {
            actions.emplace_back(&s, Action::Cancel);  // it reads what came, then ends
          }
          break;
        case Phase::AtWorker:
        case Phase::Gone:
          break;
      }
    }
    for (const auto& [s, action] : actions) {
      if (sessions.find(s) == sessions.end() || s->phase == Phase::Gone) continue;
      switch (action) {
        case Action::Close:
          closeNow(*s);
          break;
        case Action::Refuse408:
          refuse(*s, 408);
          break;
        case Action::Refuse400:
          refuse(*s, 400);
          break;
        case Action::Cancel: {
          error_code ignored;
          s->stream.socket().cancel(ignored);
          break;
        }
      }
    }
  }

  // --- stop ---------------------------------------------------------------------------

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

    std::vector<Session*> all;
    all.reserve(sessions.size());
    for (const auto& entry : sessions) all.push_back(entry.first);
    for (Session* s : all) {
      if (sessions.find(s) == sessions.end()) continue;
      switch (s->phase) {
        case Phase::Reading:
          if (s->waiting) {
            refuse(*s, 503);
          } else if (s->readPending && !s->writing) {
            s->stream.socket().cancel(ignored);  // its handler reads what came and ends it
          } else if (!s->readPending) {
            readAvailable(*s);
            pump(*s);
          }
          break;
        case Phase::Closing:
          s->closeBy = std::min(s->closeBy, now + kStopDrain);
          break;
        case Phase::Finishing:
        case Phase::AtWorker:
        case Phase::Gone:
          break;
      }
    }
    sweepTimer.cancel();
    armSweep();
    maybeFinish();
  }

  void maybeFinish() {
    if (!stopping || !sessions.empty()) return;
    work.reset();
    sweepTimer.cancel();
    acceptRetry.cancel();
  }
};

size_t HttpTransport::workerCount() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::max<size_t>(8, hardware > 0 ? hardware - 1 : 0);
}

HttpTransport::HttpTransport() : impl_(std::make_unique<Impl>()) {}

HttpTransport::~HttpTransport() = default;

void HttpTransport::setRouter(Router router) { impl_->router = std::move(router); }

void HttpTransport::setKeyTest(KeyTest test) { impl_->keyTest = std::move(test); }

void HttpTransport::setDefaultHeaders(HeaderList headers) { impl_->defaultHeaders = std::move(headers); }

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
  // The floors of every connection the cap admits come out of the budget
  // first; the reserve is kept whole.
  const size_t floors = t.cap * kFloorBytes;
  t.budget.emplace(kBudgetBytes - kReserveBytes - std::min(floors, kBudgetBytes - kReserveBytes), kReserveBytes);
  t.budget->onRelease([&t] {
    if (t.resumePosted) return;
    t.resumePosted = true;
    asio::post(t.io, [&t] { t.resumeWaiters(); });
  });
  error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec) return -1;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  t.acceptor.open(endpoint.protocol(), ec);
  if (ec) return -1;
  closeOnExec(t.acceptor.native_handle());
  // Connections of an earlier run still waiting out their close do not
  // keep the port; a listener does (no SO_REUSEPORT: a second service on
  // the port fails to start instead of sharing it).
  t.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) t.acceptor.bind(endpoint, ec);
  // The event thread takes connections as fast as they come; a long backlog
  // lets a burst wait for it instead of being dropped and retried later.
  if (!ec) t.acceptor.listen(kBacklog, ec);
  if (!ec) t.acceptor.non_blocking(true, ec);
  const tcp::endpoint bound = ec ? tcp::endpoint() : t.acceptor.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    t.acceptor.close(ignored);
    return -1;
  }
  return bound.port();
}

void HttpTransport::run() {
  Impl& t = *impl_;
  const size_t count = workerCount();
  for (size_t i = 0; i < count; ++i) t.workers.emplace_back([&t] { t.workerLoop(); });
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
  // Answers the workers posted after the loop ended.
  t.io.restart();
  t.io.poll();
}

void HttpTransport::requestStop() {
  asio::post(impl_->io, [this] { impl_->beginStop(); });
}

}  // namespace corvanta::service
