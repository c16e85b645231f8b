#include "service/http/http_transport.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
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
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/loopback_peers.h"
#include "platform/thread_name.h"
#include "platform/thread_priority.h"
#include "service/http/byte_budget.h"
#include "service/http/request_parser.h"
#include "util/logger.h"
#include "util/thread_guard.h"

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
// A newcomer that has sent nothing yet, among connections whose process is
// not known yet (one of a few such newcomers), is closed to make room only
// after the requests under way, until this has passed: its first bytes may
// be the desktop application's.
constexpr milliseconds kNewcomerGrace{500};
// A connection of a process known to hold a few that has sent nothing for
// this long is settled: the desktop application sends its request as soon
// as it has connected.
constexpr milliseconds kSettledAfter{100};
// Which process holds each connection is looked up only while the
// connections are at least this share of the cap, at most once per gap
// (and no more often than the time a look takes).
constexpr size_t kOwnersFromQuarters = 3;
constexpr milliseconds kOwnersGap{10};
// As many connections as the desktop application may hold without the key
// at once: a process known to hold more is closed from before those not
// looked up yet.
constexpr size_t kFewConnections = 8;
// A newcomer waits for room (see makeRoomLocked) at most this long, trying
// again this often.
constexpr milliseconds kWaitForRoom{250};
constexpr milliseconds kRoomRetry{5};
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
// A request crosses from the event thread to a worker and its answer back:
// the event thread stays awake this long for a quick route's answer, and a
// worker that has just answered stays awake as long for the next request
// (at most kAwakeWorkers of them at once: a spinning thread takes a CPU
// that clients and the other threads need), so that busy clients do not
// wait for two threads to be woken per request.
constexpr std::chrono::microseconds kStayAwake{200};
constexpr size_t kAwakeWorkers = 2;
// A job the awake worker has not taken within this (that worker is busy,
// or the system gave its CPU to another program) wakes a sleeping one.
constexpr std::chrono::microseconds kTakenWithin{20};
// Every request crosses an event thread twice. When more requests wait
// than there are workers (a flood of requests for costly answers), every
// worker is busy, and on a busy machine the event threads, at the same
// priority, waited hundreds of milliseconds for a CPU: a newcomer's /ping
// with them. Workers then run this many nice levels below, until the line
// is short again (ordinary traffic keeps them level, so that its routes
// lose no CPU to other programs).
constexpr int kWorkerNiceSteps = 5;
// Threads that undo the content codings of request bodies, off the event
// threads and the workers: a burst of coded bodies costs whoever sent them
// the wait for these, and nobody else theirs.
constexpr size_t kDecoders = 2;
// Threads that do the connections' input and output, each for its share of
// them.
size_t eventThreadCount() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp<size_t>(hardware / 2, 1, 4);
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until `ready`, for at most `limit`: true when it became ready. The
// clock is read only now and then (on a virtual machine it is dear). Each
// time it also gives way to a thread waiting for this CPU: that is often the
// very worker or event thread it waits for, just woken, and the scheduler
// would otherwise leave it queued for the spinner's whole time slice
// (milliseconds).
template <class Ready>
bool spinUntil(Ready ready, std::chrono::microseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      relax();
    }
    if (Clock::now() >= until) return ready();
    ::sched_yield();
  }
}

// Takes a lock held only for a few instructions: spinning a moment is much
// cheaper than sleeping in the kernel and being woken.
void lockBriefly(std::mutex& mutex) {
  for (int i = 0; i < 128; ++i) {
    if (mutex.try_lock()) return;
    relax();
  }
  mutex.lock();
}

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

// A connection's read buffer. Grown past its first size (a large head or
// chunk line) it is mapped on its own, so that what a flood of large heads
// took goes back to the system as each is let go: glibc keeps freed blocks
// of this size in its heaps.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ~ReadBuffer() { release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* get() const { return data_; }
  size_t capacity() const { return capacity_; }
  // `capacity` bytes, the first `keep` of the old ones copied; false when
  // the system has no memory for them (the old ones stay).
  bool resize(size_t capacity, size_t keep) {
    char* bigger = nullptr;
    if (capacity <= kBufferStart) {
      bigger = new (std::nothrow) char[capacity];
    } else {
      void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      bigger = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
    }
    if (bigger == nullptr) return false;
    if (keep > 0) std::memcpy(bigger, data_, keep);
    release();
    data_ = bigger;
    capacity_ = capacity;
    return true;
  }

 private:
  void release() {
    if (data_ == nullptr) return;
    if (capacity_ <= kBufferStart) {
      delete[] data_;
    } else {
      ::munmap(data_, capacity_);
    }
    data_ = nullptr;
    capacity_ = 0;
  }
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

struct Session;

// A request on its way through a worker (and first a decoder, when its
// body has a content coding), and its answer on the way back.
struct Job {
  std::shared_ptr<Session> session;
  // What the decoded body is charged to (declared before the request, which
  // gives its bytes back first), and the body as sent, its memory the
  // connection's: both go on the connection's own thread.
  std::unique_ptr<ByteAccount> decodedAccount;
  std::string coded;
  ByteCharge codedCharge;
  std::vector<BodyDecoder::Coding> codings;
  bool keyed = false;
  bool pipelined = false;  // more bytes of its connection came behind it
  HttpRequest request;
  bool keepOpen = false;
  bool http10KeepAlive = false;
  AnswerBytes answer;
  ByteCharge answerCharge;  // the reused memory `answer` came with, charged until it is back
  bool closeAfter = false;
  // How the answer goes back: posted to the connection's thread, or, while
  // that thread waits for it (Awaited), handed over directly (Handed).
  enum { AtWorker, Awaited, Handed, Posted };
  std::atomic<int> handover{AtWorker};
  std::atomic<bool> taken{false};  // a worker has it
  // Its place in a job line (guarded by the job mutex).
  Job* prev = nullptr;
  Job* next = nullptr;
};

// Jobs waiting for a worker, linked through themselves (no memory of its
// own, made on one thread and freed on another).
struct JobLine {
  Job* head = nullptr;
  Job* tail = nullptr;
  bool empty() const { return head == nullptr; }
  void pushBack(Job* job) {
    job->prev = tail;
    job->next = nullptr;
    (tail != nullptr ? tail->next : head) = job;
    tail = job;
  }
  void erase(Job* job) {
    (job->prev != nullptr ? job->prev->next : head) = job->next;
    (job->next != nullptr ? job->next->prev : tail) = job->prev;
    job->prev = job->next = nullptr;
  }
};

// One answer waiting to be written (or an interim "100 Continue").
struct Outgoing {
  AnswerBytes bytes;
  ByteCharge charge;
  size_t sent = 0;  // bytes the socket took at once
  bool closeAfter = false;
  bool interim = false;
};

// A session's answers in order: a few at most, in storage it keeps (a
// deque would take and free a block every few answers).
class Outbox {
 public:
  Outbox() { items_.reserve(4); }
  bool empty() const { return items_.empty(); }
  Outgoing& front() { return items_.front(); }
  void push_back(Outgoing&& out) { items_.push_back(std::move(out)); }
  void pop_front() { items_.erase(items_.begin()); }
  void clear() { items_.clear(); }

 private:
  std::vector<Outgoing> items_;
};

// Reading: reading a request (or idle between requests). AtWorker: its
// request is with a worker. Finishing: writing what is queued, then
// closing (a refusal or a last answer). Closing: the answers are out, the
// sending side shut, what still comes is dropped. Gone: closed.
enum class Phase { Reading, AtWorker, Finishing, Closing, Gone };

// One event thread: its I/O context, the connections it owns and their
// deadlines.
struct Shard {
  asio::io_context io{1};
  asio::steady_timer sweepTimer{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // Its thread only.
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
  size_t jobsOut = 0;     // requests of its connections at the workers
  bool stopped = false;   // its part of the stop has begun
};

// An end of a connection as the socket diagnostics take it.
platform::LoopbackPeers::Peer peerOf(const tcp::endpoint& end) {
  platform::LoopbackPeers::Peer peer;
  peer.port = end.port();
  if (end.address().is_v6()) {
    peer.v6 = true;
    peer.address6 = end.address().to_v6().to_bytes();
  } else {
    peer.address = end.address().to_v4().to_uint();
  }
  return peer;
}

struct Session : std::enable_shared_from_this<Session> {
  Session(Shard& owner, tcp::socket socket, const tcp::endpoint& client, const platform::LoopbackPeers::Peer& server,
          ByteBudget& budget, size_t floor)
      : shard(owner),
        fd(socket.native_handle()),
        link{peerOf(client), server},
        stream(std::move(socket)),
        account(&budget, floor) {}

  Shard& shard;
  // Open while the session is in any of the shared lists (it leaves them
  // before it is closed).
  const int fd;
  const platform::LoopbackPeers::Link link;  // the client's end and ours
  // The shard's thread only, from here to the locked part.
  beast::tcp_stream stream;
  ByteAccount account;
  Phase phase = Phase::Reading;

  // Bytes read and not yet parsed: [begin, end) of the buffer.
  ReadBuffer buffer;
  size_t begin = 0;
  size_t end = 0;

  std::optional<RequestParser> parser;
  bool inRequest = false;  // a byte of the request being read has come
  uint64_t requestNumber = 0;  // when it began, among all requests
  bool headSeen = false;   // its head has been looked at
  bool admitted = false;   // its body may be read
  bool readPending = false;
  bool writing = false;
  bool peerEnded = false;  // the client shut its sending side
  bool spoken = false;     // a byte of it has come
  size_t served = 0;
  Outbox outbox;
  size_t answersQueued = 0;  // in the outbox, interim answers not counted
  // A written answer's memory, kept (and charged) for the next answer.
  AnswerBytes spare;
  ByteCharge spareCharge;
  bool hasSpare = false;

  Clock::time_point since;  // its request's first byte, or when it went idle
  // Time its body spent in line for the budget, and since when it has been
  // in line (lined is set): the server's wait, not counted against the client.
  Clock::duration waited{};
  Clock::time_point linedAt;
  bool lined = false;
  Clock::time_point lastRead;
  Clock::time_point closeBy;
  size_t drained = 0;

  std::atomic<bool> atWorker{false};  // read by the thread that evicts
  std::atomic<bool> waiting{false};   // in line for the byte budget (not reading)

  // Guarded by the transport's lock.
  bool keyShown = false;  // a request of it has shown the API key
  uint64_t keyShownBy = 0;  // the request that first did
  uint64_t owner = platform::LoopbackPeers::kUnknown;  // the process at the other end, once looked up
  bool missed = false;  // a look has not found it
  std::list<Session*>* ageList = nullptr;  // the line it waits in to be closed for room, if any
  std::list<Session*>::iterator agePos;
  Clock::time_point listedAt;  // when it joined that line
  std::list<Session*>::iterator closingPos;
  bool inClosing = false;
  std::list<Session*>::iterator waitPos;
  bool inLine = false;
  bool counted = false;  // counted against the connection cap
  bool evicted = false;  // closed to make room: its own thread closes it
  // Guarded by the job mutex: the job still waiting for a worker (owned
  // by its line).
  JobLine* jobLine = nullptr;
  Job* queuedJob = nullptr;
  bool queued = false;
};

// A listening socket (the first shard's thread).
struct Listener {
  explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // accepting again once descriptors may have come back
  tcp::endpoint accepted;    // where the connection being accepted comes from
  platform::LoopbackPeers::Peer bound;  // its own end
  bool accepting = false;    // an accept is under way
};

// A connection accepted at the cap that waits for room, since when.
struct Newcomer {
  std::shared_ptr<Session> session;
  Clock::time_point since;
};

}  // namespace http_transport_detail

using namespace http_transport_detail;

struct HttpTransport::Impl {
  static std::vector<std::unique_ptr<Shard>> makeShards() {
    std::vector<std::unique_ptr<Shard>> made;
    for (size_t i = 0; i < eventThreadCount(); ++i) made.push_back(std::make_unique<Shard>());
    return made;
  }

  Router router;
  KeyTest keyTest;
  ContinueTest continueTest;
  ContinueTest decodeTest;
  HeaderList defaultHeaders;
  size_t keepAliveMax = 5;
  Limits limits;
  size_t cap = kMaxConnections;
  // Declared before the shards: handlers their I/O contexts still hold at
  // their end give their bytes back to it.
  std::optional<ByteBudget> budget;
  std::vector<std::unique_ptr<Shard>> shards = makeShards();  // the first also accepts
  Shard& first() { return *shards.front(); }
  // The first shard's thread: the listeners, the next shard, and the
  // newcomers that wait for room, in the order they came (accepting goes
  // on meanwhile).
  std::vector<std::unique_ptr<Listener>> listeners;
  size_t nextShard = 0;
  std::deque<Newcomer> newcomers;
  asio::steady_timer roomRetry{shards.front()->io};
  bool roomRetryArmed = false;

  // Guards what follows, read and written by every event thread (and the
  // owners' thread).
  std::mutex mutex;
  // Connections that may be closed to make room, each line by the time
  // their request began, they went idle or came: those idle, newcomers
  // that have sent nothing yet, those reading a request, none having shown
  // the key; then idle ones that have (a request with the key is never
  // closed to make room).
  std::list<Session*> idle;
  std::list<Session*> fresh;
  std::list<Session*> reading;
  std::list<Session*> keyedIdle;
  std::list<Session*> closing;  // draining after their last answer
  std::list<Session*> waiters;  // in line for the byte budget, in the order their requests began
  size_t live = 0;              // connections counted against the cap
  size_t keyedLive = 0;         // of them, those that have shown the key
  bool resumePosted = false;
  // Connections in the first three lines by the process that holds them
  // (kUnknown: not looked up yet).
  std::unordered_map<uint64_t, size_t> byOwner;

  // The owners' thread ("HttpOwners"): looks up which process holds each
  // connection while they are many. Its mutex guards the flags.
  std::thread ownersThread;
  std::mutex ownersMutex;
  std::condition_variable ownersWake;
  bool ownersWanted = false;
  bool ownersEnd = false;
  std::atomic<bool> ownersAsked{false};  // a look is wanted and not yet begun
  bool ownersWorking = false;            // the last look worked (the transport's lock)

  std::atomic<uint64_t> requestsBegun{0};
  std::atomic<bool> stopping{false};
  std::atomic<Clock::rep> closeAllBy{0};
  std::atomic<Clock::rep> serveBy{0};  // at stop: a request a worker takes later is answered 503

  std::mutex jobsMutex;
  // Requests with nothing sent behind them come before those of clients
  // that pipeline: a client waiting on its one answer is not kept behind a
  // batch that others sent without waiting (or never read).
  JobLine jobs;
  JobLine pipelinedJobs;
  std::atomic<size_t> queuedJobs{0};
  std::atomic<bool> jobsClosed{false};
  std::atomic<size_t> awakeWorkers{0};    // workers staying awake for the next job
  std::atomic<size_t> sleepingWorkers{0};  // workers asleep on jobsSignal
  std::atomic<uint32_t> jobsSignal{0};     // bumped to wake a sleeping worker
  std::vector<std::thread> workers;
  size_t workerTotal = 0;  // set before the first starts

  // Requests whose bodies wait for a decoder ("HttpDecode"), in order.
  std::mutex decodeMutex;
  std::condition_variable decodeWake;
  std::deque<std::unique_ptr<Job>> toDecode;
  bool decodersEnd = false;
  std::vector<std::thread> decoders;

  ~Impl() {
    for (JobLine* line : {&jobs, &pipelinedJobs}) {
      while (!line->empty()) {
        const std::unique_ptr<Job> job(line->head);
        line->erase(line->head);
      }
    }
  }

  static Clock::time_point at(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

  // --- the lists every event thread shares (the lock held) -----------------------

  bool candidateLocked(const Session& s) const {
    return s.ageList == &idle || s.ageList == &fresh || s.ageList == &reading;
  }

  void leaveAgeLocked(Session& s) {
    if (s.ageList == nullptr) return;
    if (candidateLocked(s)) {
      const auto it = byOwner.find(s.owner);
      if (--it->second == 0) byOwner.erase(it);
    }
    s.ageList->erase(s.agePos);
    s.ageList = nullptr;
  }

  void toBackOfAgeLocked(Session& s, Clock::time_point now, bool isIdle) {
    if (s.evicted) return;
    leaveAgeLocked(s);
    s.ageList = s.keyShown ? (isIdle ? &keyedIdle : nullptr) : (isIdle ? (s.spoken ? &idle : &fresh) : &reading);
    if (s.ageList == nullptr) return;
    s.agePos = s.ageList->insert(s.ageList->end(), &s);
    s.listedAt = now;
    if (candidateLocked(s)) ++byOwner[s.owner];
  }

  void leaveListsLocked(Session& s) {
    leaveAgeLocked(s);
    if (s.inClosing) closing.erase(s.closingPos);
    s.inClosing = false;
    if (s.inLine) waiters.erase(s.waitPos);
    s.inLine = false;
    s.waiting = false;
  }

  // It no longer counts against the cap.
  void uncountLocked(Session& s) {
    if (s.counted) {
      --live;
      if (s.keyShown) --keyedLive;
    }
    s.counted = false;
  }

  void toBackOfAge(Session& s, Clock::time_point now, bool isIdle) {
    s.since = now;
    std::lock_guard lock(mutex);
    toBackOfAgeLocked(s, now, isIdle);
  }

  // Its request has shown the key: it is closed for room only once every
  // connection has, and then only while idle.
  void showKey(Session& s) {
    std::lock_guard lock(mutex);
    s.keyShown = true;
    s.keyShownBy = s.requestNumber;
    if (s.counted) ++keyedLive;
    if (s.ageList == &reading) leaveAgeLocked(s);
  }

  // The request that showed the key turned out not to have it (a line was
  // folded onto its key's): the connection is one without the key again.
  void unshowKey(Session& s) {
    std::lock_guard lock(mutex);
    if (!s.keyShown || s.keyShownBy != s.requestNumber) return;
    s.keyShown = false;
    s.keyShownBy = 0;
    if (s.counted) --keyedLive;
    toBackOfAgeLocked(s, Clock::now(), false);
  }

  static bool quiet(const Session& s) {
    char byte;
    return ::recv(s.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  // Which of a group's connections a look for room may take: any, or only
  // those settled (idle, or newcomers that have sent nothing for a while:
  // nobody's request is under way there).
  enum class Take { Any, Settled };

  // The connections one look for room takes from: those of one process or
  // user, or of those not looked up yet, either the ones no look has found
  // yet (`missed`) or the others.
  struct Whose {
    uint64_t owner;
    bool missed = false;
    Take take = Take::Any;
    bool operator()(const Session& s) const {
      return s.owner == owner && (owner != platform::LoopbackPeers::kUnknown || s.missed == missed);
    }
  };

  // Of `whose` connections in `line` that joined it by `newest`, the first
  // that has sent nothing its thread has not read yet, looking at a few; or
  // none.
  Session* quietLocked(const std::list<Session*>& line, const Whose& whose, Clock::time_point newest) {
    constexpr int kLooks = 16;
    int looks = 0;
    for (Session* s : line) {
      if (s->listedAt > newest) break;
      if (!whose(*s)) continue;
      if (quiet(*s)) return s;
      if (++looks == kLooks) break;
    }
    return nullptr;
  }

  Session* firstOfLocked(const std::list<Session*>& line, const Whose& whose) {
    for (Session* s : line) {
      if (whose(*s)) return s;
    }
    return nullptr;
  }

  // Whether a connection whose request is with a worker may be closed: only
  // while its job still waits for one (the job is then taken back into
  // `dropped`).
  bool mayCutLocked(Session& s, std::unique_ptr<Job>& dropped) {
    if (!s.atWorker) return true;
    std::lock_guard lock(jobsMutex);
    if (!s.queued) return false;
    dropped.reset(s.queuedJob);
    s.jobLine->erase(s.queuedJob);
    s.queuedJob = nullptr;
    s.queued = false;
    --queuedJobs;
    return true;
  }

  // The connection of `whose` to close for room: idle longest (and sent
  // nothing yet unread), a newcomer that has sent nothing, the one whose
  // request began longest ago (a request a worker is handling is never
  // cut), a newcomer, else idle longest; as far as `whose.take` allows.
  // Among those not looked up yet, which may be several processes', a
  // newcomer among a few gets a moment of grace first (its first bytes may
  // be the desktop application's); a crowd of them is a flood's (the
  // connections it had waiting to be accepted).
  Session* victimOfLocked(const Whose& whose, Clock::time_point now, std::unique_ptr<Job>& dropped) {
    const bool unknown = whose.owner == platform::LoopbackPeers::kUnknown;
    const auto notLookedUp = byOwner.find(platform::LoopbackPeers::kUnknown);
    const bool crowd = unknown && notLookedUp != byOwner.end() && notLookedUp->second > kFewConnections;
    if (Session* s = quietLocked(idle, whose, Clock::time_point::max())) return s;
    const Clock::time_point newest = whose.take == Take::Settled ? now - kSettledAfter
                                     : unknown && !crowd         ? now - kNewcomerGrace
                                                                 : Clock::time_point::max();
    if (Session* s = quietLocked(fresh, whose, newest)) return s;
    if (whose.take == Take::Settled) return nullptr;
    for (Session* s : reading) {
      if (whose(*s) && mayCutLocked(*s, dropped)) return s;
    }
    if (Session* s = firstOfLocked(fresh, whose)) return s;
    return firstOfLocked(idle, whose);
  }

  enum class Room { Made, Waits, None };

  // Room for a newcomer: a connection draining after its last answer, else
  // one without the key of the process that holds the most of those (a
  // flooding program closes its own, not the desktop application's), as
  // long as it holds more than a few, or of the other user who holds the
  // most (another user's connection is never the desktop application's,
  // however few they hold). Else a settled one of the processes that hold a
  // few (the desktop application's idle connection costs it a reconnect at
  // most: a crowd of this user's programs makes room without a wait). Else,
  // while lookups work and `mayWait`, the newcomer waits for the next
  // lookup (a flood's connections come faster than a look at its process
  // takes; those not looked up yet may hold the desktop application's).
  // Else one not looked up yet, those that a look has missed last (a look
  // tries the processes found before first: a flood is found, a newcomer
  // elsewhere may be missed until every process is looked at); then the
  // processes that hold a few; only when every connection has shown the
  // key, the one idle longest. Its own thread closes it; it no longer counts
  // against the cap from now on.
  Room makeRoomLocked(bool mayWait) {
    Session* victim = !closing.empty() ? closing.front() : nullptr;
    std::unique_ptr<Job> dropped;
    if (victim == nullptr && !byOwner.empty()) {
      const auto now = Clock::now();
      std::vector<std::pair<size_t, uint64_t>> known;  // (connections, process or user)
      bool unknown = false;
      for (const auto& [owner, count] : byOwner) {
        if (owner == platform::LoopbackPeers::kUnknown) {
          unknown = true;
        } else {
          known.emplace_back(count, owner);
        }
      }
      std::sort(known.begin(), known.end(), std::greater<>());
      std::vector<Whose> order;  // the first to close from first
      const auto few = [](size_t count, uint64_t owner) {
        return count <= kFewConnections && !platform::LoopbackPeers::foreign(owner);
      };
      for (const auto& [count, owner] : known) {
        if (!few(count, owner)) order.push_back({owner});
      }
      for (const auto& [count, owner] : known) {
        if (few(count, owner)) order.push_back({owner, false, Take::Settled});
      }
      if (unknown) {
        order.push_back({platform::LoopbackPeers::kUnknown, false});
        order.push_back({platform::LoopbackPeers::kUnknown, true});
      }
      for (const auto& [count, owner] : known) {
        if (few(count, owner)) order.push_back({owner});
      }
      // The next only when every connection of the one before is with a
      // worker.
      for (const Whose& whose : order) {
        if (whose.owner == platform::LoopbackPeers::kUnknown && mayWait && ownersWorking) return Room::Waits;
        if ((victim = victimOfLocked(whose, now, dropped)) != nullptr) break;
      }
    }
    if (victim == nullptr && !keyedIdle.empty() && live == keyedLive) victim = keyedIdle.front();
    if (victim == nullptr) return Room::None;
    leaveListsLocked(*victim);
    victim->evicted = true;
    uncountLocked(*victim);
    asio::post(victim->shard.io, [this, keep = victim->shared_from_this(), job = std::move(dropped)]() mutable {
      if (job) {
        job.reset();  // its request's memory goes back on the connection's own thread
        --keep->shard.jobsOut;
        keep->atWorker = false;
      }
      closeNow(*keep);
    });
    return Room::Made;
  }

  // --- which process holds each connection (the owners' thread) ------------------

  // Wakes the owners' thread when connections not looked up yet crowd the
  // cap (the lock held).
  void askForOwnersLocked() {
    if (live * 4 < cap * kOwnersFromQuarters || byOwner.count(platform::LoopbackPeers::kUnknown) == 0) return;
    if (ownersAsked.exchange(true)) return;
    std::lock_guard lock(ownersMutex);
    ownersWanted = true;
    ownersWake.notify_one();
  }

  void ownersLoop() {
    platform::name_current_thread("HttpOwners");
    platform::LoopbackPeers peers;
    std::unique_lock lock(ownersMutex);
    for (;;) {
      ownersWake.wait(lock, [this] { return ownersWanted || ownersEnd; });
      if (ownersEnd) return;
      ownersWanted = false;
      ownersAsked = false;
      lock.unlock();
      const auto began = Clock::now();
      lookUpOwners(peers);
      const auto took = Clock::now() - began;
      lock.lock();
      // At most half a CPU for this, whatever the flood.
      ownersWake.wait_for(lock, std::max<Clock::duration>(kOwnersGap, took), [this] { return ownersEnd; });
    }
  }

  // Two steps: what the kernel says of each socket (another user's is
  // known by its uid at once), then this user's sockets among the
  // processes' descriptors, which may take milliseconds. What each step
  // learns is used at once, and newcomers waiting for room try again.
  void lookUpOwners(platform::LoopbackPeers& peers) {
    std::vector<std::weak_ptr<Session>> sessions;
    std::vector<platform::LoopbackPeers::Link> links;
    {
      std::lock_guard lock(mutex);
      for (const std::list<Session*>* line : {&fresh, &idle, &reading}) {
        for (Session* s : *line) {
          if (s->owner != platform::LoopbackPeers::kUnknown) continue;
          sessions.push_back(s->weak_from_this());
          links.push_back(s->link);
        }
      }
    }
    if (sessions.empty()) return;
    std::vector<platform::LoopbackPeers::Socket> sockets;
    std::string err;
    const bool worked = peers.sockets(links, sockets, err);
    if (!worked) {
      LOG_EVENT_THROTTLED(util::LogLevel::WARN, "http.connection_owners_unknown", "http.connection_owners_unknown",
                          60000, {{"error", err}});
    }
    std::vector<uint64_t> owners;
    if (worked) peers.usersOf(sockets, owners);
    const bool foreign = std::any_of(owners.begin(), owners.end(),
                                     [](uint64_t owner) { return owner != platform::LoopbackPeers::kUnknown; });
    {
      std::lock_guard lock(mutex);
      ownersWorking = worked;
      if (!worked) return;
      if (foreign) setOwnersLocked(sessions, owners, false);
    }
    if (foreign) asio::post(first().io, [this] { retryNewcomers(); });
    peers.processesOf(sockets, owners);
    {
      std::lock_guard lock(mutex);
      setOwnersLocked(sessions, owners, true);
    }
    asio::post(first().io, [this] { retryNewcomers(); });
  }

  // What a look found; with `last`, those it did not find are marked missed.
  void setOwnersLocked(const std::vector<std::weak_ptr<Session>>& sessions, const std::vector<uint64_t>& owners,
                       bool last) {
    for (size_t i = 0; i < sessions.size(); ++i) {
      const std::shared_ptr<Session> s = sessions[i].lock();
      if (!s || s->owner != platform::LoopbackPeers::kUnknown) continue;
      if (owners[i] == platform::LoopbackPeers::kUnknown) {
        if (last) s->missed = true;
        continue;
      }
      const bool listed = candidateLocked(*s);
      if (listed) {
        const auto it = byOwner.find(s->owner);
        if (--it->second == 0) byOwner.erase(it);
      }
      s->owner = owners[i];
      if (listed) ++byOwner[s->owner];
    }
  }

  // --- the byte budget -------------------------------------------------------------

  // A body sent as it is with a length, by a client without the key, is
  // read once the open pool can promise it the bytes it will grow into:
  // admitted bodies always finish (one whose promised bytes a head still
  // arriving holds for now waits for them), and one that cannot be
  // admitted yet waits, unread, in line, in the order the requests began.
  // Other bodies (chunked, to the end of input, coded, or with the key) are
  // read as they come and refused 503 when the budget cannot hold them.
  bool admitBody(Session& s) {
    s.admitted = true;
    const size_t length = s.parser->lengthToHold();
    if (length == 0 || s.account.keyed()) return true;
    std::lock_guard lock(mutex);
    const bool first = waiters.empty() || waiters.front()->requestNumber > s.requestNumber;
    if (first && s.account.promise(length)) return true;
    s.admitted = false;
    lineUpLocked(s);
    return false;
  }

  // In line for bytes to come back, in the order the requests began.
  void lineUpLocked(Session& s) {
    auto at = std::find_if(waiters.begin(), waiters.end(),
                           [&](const Session* w) { return w->requestNumber > s.requestNumber; });
    s.waitPos = waiters.insert(at, &s);
    s.inLine = true;
    s.waiting = true;
    s.lined = true;
    s.linedAt = Clock::now();
    budget->wantRelease();
  }

  void leaveWaiters(Session& s) {
    if (!s.waiting) return;
    std::lock_guard lock(mutex);
    if (s.inLine) waiters.erase(s.waitPos);
    s.inLine = false;
    s.waiting = false;
  }

  // Bytes have gone back (any thread): the first in line tries again on
  // its own thread, and once it goes, the next.
  void resumeWaiters() {
    std::shared_ptr<Session> next;
    {
      std::lock_guard lock(mutex);
      resumePosted = false;
      if (waiters.empty()) return;
      Session& s = *waiters.front();
      waiters.pop_front();
      s.inLine = false;
      s.waiting = false;
      next = s.shared_from_this();
    }
    asio::post(next->shard.io, [this, next] {
      Session& s = *next;
      if (s.phase == Phase::Gone) {
        resumeWaiters();
        return;
      }
      s.lastRead = Clock::now();  // the wait was ours, not the client's
      if (s.lined) s.waited += s.lastRead - s.linedAt;
      s.lined = false;
      pump(s);
      if (!s.waiting) resumeWaiters();
    });
  }

  void onBudgetReleased() {
    {
      std::lock_guard lock(mutex);
      if (resumePosted || waiters.empty()) return;
      resumePosted = true;
    }
    asio::post(first().io, [this] { resumeWaiters(); });
  }

  // --- accepting (the first shard's thread) --------------------------------------------

  // A listener on `endpoint` (an IPv6 one takes IPv6 alone); false, with
  // the error, when the system refuses it.
  bool listen(const tcp::endpoint& endpoint, error_code& ec) {
    auto listener = std::make_unique<Listener>(first().io);
    tcp::acceptor& acceptor = listener->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    closeOnExec(acceptor.native_handle());
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    // Connections of an earlier run still waiting out their close do not
    // keep the port; a listener does (no SO_REUSEPORT: a second service on
    // the port fails to start instead of sharing it).
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    // The event threads take connections as fast as they come; a long
    // backlog lets a burst wait for them instead of being dropped and
    // retried later.
    if (!ec) acceptor.listen(kBacklog, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    const tcp::endpoint bound = ec ? tcp::endpoint() : acceptor.local_endpoint(ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return false;
    }
    listener->bound = peerOf(bound);
    listeners.push_back(std::move(listener));
    return true;
  }

  Shard& shardForNext() {
    Shard& shard = *shards[nextShard];
    nextShard = (nextShard + 1) % shards.size();
    return shard;
  }

  // Accepts the next connection, unless the newcomers waiting for room are
  // as many as may hold a descriptor: then the system keeps the next ones
  // until those are in (retryNewcomers takes accepting up again).
  void startAccept(Listener& listener) {
    if (listener.accepting || stopping || !listener.acceptor.is_open() || newcomers.size() >= newcomerRoom()) return;
    listener.accepting = true;
    Shard& shard = shardForNext();
    listener.acceptor.async_accept(shard.io, listener.accepted,
                                   [this, &listener, &shard](const error_code& ec, tcp::socket socket) {
                                     onAccept(listener, ec, std::move(socket), shard);
                                   });
  }

  void onAccept(Listener& listener, const error_code& ec, tcp::socket socket, Shard& shard) {
    listener.accepting = false;
    if (ec == asio::error::operation_aborted || !listener.acceptor.is_open() || stopping) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      bool evicted = false;
      {
        std::lock_guard lock(mutex);
        evicted = makeRoomLocked(false) == Room::Made;
      }
      if (evicted) {
        startAccept(listener);
        return;
      }
      // Nothing to close: try again shortly rather than spin on the socket.
      listener.retry.expires_after(kAcceptRetry);
      listener.retry.async_wait([this, &listener](const error_code& waited) {
        if (!waited && !stopping && listener.acceptor.is_open()) startAccept(listener);
      });
      return;
    }
    if (!ec) take(prepare(std::move(socket), listener, shard));
    // Whatever else waits is taken now, so that a burst of connections does
    // not leave a newcomer behind it for one event round each.
    for (int i = 1; i < kAcceptsPerEvent && listener.acceptor.is_open() && newcomers.size() < newcomerRoom(); ++i) {
      Shard& next = shardForNext();
      error_code nextError;
      tcp::socket more = listener.acceptor.accept(next.io, listener.accepted, nextError);
      if (nextError) break;
      take(prepare(std::move(more), listener, next));
    }
    startAccept(listener);
  }

  // A new connection, for `shard` (its socket already belongs there).
  std::shared_ptr<Session> prepare(tcp::socket socket, const Listener& listener, Shard& shard) {
    error_code ignored;
    closeOnExec(socket.native_handle());
    // An answer goes out in one write; its last segment must not wait for
    // the client's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    // Answers are first written without waiting (writeNext).
    socket.non_blocking(true, ignored);
    return std::make_shared<Session>(shard, std::move(socket), listener.accepted, listener.bound, *budget,
                                     limits.floorBytes);
  }

  // A connection just accepted: in at once, or in line behind the
  // newcomers that wait for room; accepting goes on meanwhile.
  void take(std::shared_ptr<Session> s) {
    const auto now = Clock::now();
    if (newcomers.empty() && admit(s, !stopping)) return;
    newcomers.push_back({std::move(s), now});
    armRoomRetry();
  }

  // Newcomers that may wait for room at once, each holding a descriptor.
  size_t newcomerRoom() const { return std::max<size_t>(kFewConnections, cap / 4); }

  // Takes a new connection in (or, at the cap with no room, closes it).
  // False when it is to wait for room (only while `mayWait`).
  bool admit(const std::shared_ptr<Session>& s, bool mayWait) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex);
      if (live >= cap) {
        switch (makeRoomLocked(mayWait && !stopping)) {
          case Room::Made:
            break;
          case Room::Waits:
            askForOwnersLocked();
            return false;
          case Room::None: {
            error_code ignored;
            s->stream.socket().close(ignored);
            return true;
          }
        }
      }
      ++live;
      s->counted = true;
      // A candidate to make room from now (a newcomer in its grace): a burst
      // of newcomers its thread has not started yet must not leave none to
      // close.
      toBackOfAgeLocked(*s, now, true);
      askForOwnersLocked();
    }
    asio::post(s->shard.io, [this, s] { start(*s); });
    return true;
  }

  // The newcomers waiting for room try again, in the order they came: soon,
  // and whenever a look at the connections' owners has found any.
  void armRoomRetry() {
    if (roomRetryArmed || newcomers.empty() || stopping) return;
    roomRetryArmed = true;
    roomRetry.expires_after(kRoomRetry);
    roomRetry.async_wait([this](const error_code& waited) {
      roomRetryArmed = false;
      if (!waited) retryNewcomers();
    });
  }

  void retryNewcomers() {
    if (stopping) return;
    const auto now = Clock::now();
    while (!newcomers.empty()) {
      const Newcomer& next = newcomers.front();
      if (!admit(next.session, now - next.since < kWaitForRoom)) break;
      newcomers.pop_front();
    }
    armRoomRetry();
    for (auto& listener : listeners) startAccept(*listener);
  }

  // --- a connection's own thread from here on ---------------------------------------

  void start(Session& s) {
    s.account.growAnyway(kBufferStart);  // within its floor
    if (!s.buffer.resize(kBufferStart, 0)) {
      closeNow(s);  // no memory for it
      return;
    }
    const auto now = Clock::now();
    s.lastRead = now;
    {
      std::lock_guard lock(mutex);
      if (s.evicted) return;  // made room for another before it began
    }
    toBackOfAge(s, now, true);
    s.shard.sessions.emplace(&s, s.shared_from_this());
    if (stopping && !s.shard.stopped) return;  // the shard's stop deals with it
    if (stopping) readAvailable(s);
    pump(s);
  }

  // Does the next thing the session can do on its own: write what is
  // queued, parse what is buffered, hand a whole request to a worker, or
  // read more.
  void pump(Session& s) {
    writeNext(s);
    if (s.waiting) return;  // its turn comes in line
    while (s.phase == Phase::Reading) {
      if (!s.parser) {
        if (s.answersQueued >= kAnswerQueue) return;
        s.parser.emplace(s.account, RequestParser::Limits{}, &keyTest);
        s.inRequest = s.headSeen = s.admitted = false;
        s.waited = {};
        s.lined = false;
      }
      RequestParser& p = *s.parser;
      if (s.headSeen && !s.admitted && !admitBody(s)) return;
      if (s.begin < s.end) {
        const size_t used = p.feed(std::string_view(s.buffer.get() + s.begin, s.end - s.begin));
        s.begin += used;
        if (!s.inRequest && p.begun()) {
          s.inRequest = true;
          s.requestNumber = ++requestsBegun;
          toBackOfAge(s, Clock::now(), false);
        }
        if (p.keyed() && !s.keyShown) {
          showKey(s);
        } else if (!p.keyed() && s.keyShown && s.keyShownBy == s.requestNumber) {
          unshowKey(s);
        }
        if (p.state() == RequestParser::State::Refused) {
          refuse(s, p.refusal());
          return;
        }
        if (!s.headSeen && p.headDone()) {
          if (!onHead(s)) return;
          if (p.state() == RequestParser::State::Body && !admitBody(s)) return;
        }
        if (p.state() == RequestParser::State::Done) {
          dispatch(s);
          return;
        }
        if (p.starved()) {
          if (s.account.promised() > 0) {
            std::lock_guard lock(mutex);
            lineUpLocked(s);  // its promise is short for now (ByteBudget)
          } else {
            refuse(s, 503);
          }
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
      shrinkBuffer(s);
      if (!roomToRead(s)) return;
      armRead(s);
      return;
    }
  }

  // The head is whole: a client that waits for "100 Continue" gets it once
  // its request has passed authentication, and a coded body is read only
  // for a request that has (without a test, one that shows the key); one
  // that has not is answered now, its body never read nor decoded (false:
  // the connection closes).
  bool onHead(Session& s) {
    RequestParser& p = *s.parser;
    s.headSeen = true;
    const bool coded = !p.codings().empty();
    if (!p.expectsContinue() && !coded) return true;
    const ContinueTest& test = coded ? decodeTest : continueTest;
    if (test || coded) {
      HttpRequest head = p.head();
      HttpResponse refusal;
      refusal.headers = defaultHeaders;
      const bool passed = test ? test(head, refusal) : p.keyed();
      if (!passed) {
        if (refusal.status == -1) refusal.status = 401;
        const AnswerForm form{true, false, static_cast<int>(kKeepAliveIdle.count()), keepAliveMax};
        finish(s, writeAnswer(head, refusal, true, form));
        return false;
      }
      if (!p.expectsContinue()) return true;
    }
    Outgoing interim;
    interim.bytes.head = continueAnswer();
    interim.interim = true;
    s.outbox.push_back(std::move(interim));
    writeNext(s);
    return true;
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

  // Only a head still arriving (or a chunk line) keeps a large buffer: once
  // what is left of it fits, it goes back to the small one.
  void shrinkBuffer(Session& s) {
    if (s.begin == s.end) s.begin = s.end = 0;
    if (s.buffer.capacity() <= kBufferStart || s.readPending || (s.inRequest && !s.headSeen)) return;
    if (s.end - s.begin >= kBufferStart) return;
    if (s.begin > 0) {
      std::memmove(s.buffer.get(), s.buffer.get() + s.begin, s.end - s.begin);
      s.end -= s.begin;
      s.begin = 0;
    }
    const size_t before = s.buffer.capacity();
    if (!s.buffer.resize(kBufferStart, s.end)) return;
    s.account.shrink(before - kBufferStart);
  }

  // Room for the next read: compacts, grows (charged) or refuses.
  bool roomToRead(Session& s) {
    const size_t capacity = s.buffer.capacity();
    if (s.end < capacity) return true;
    if (s.begin > 0) {
      std::memmove(s.buffer.get(), s.buffer.get() + s.begin, s.end - s.begin);
      s.end -= s.begin;
      s.begin = 0;
      return true;
    }
    if (capacity >= kBufferMax) {
      refuse(s, s.headSeen ? 413 : 431);
      return false;
    }
    const size_t grown = std::min(2 * capacity, kBufferMax);
    // A head still arriving without the key is refused here once the open
    // pool is held (ByteAccount).
    if (!s.account.grow(grown - capacity)) {
      refuse(s, 503);
      return false;
    }
    if (!s.buffer.resize(grown, s.end)) {
      s.account.shrink(grown - capacity);
      refuse(s, 503);
      return false;
    }
    return true;
  }

  void armRead(Session& s) {
    if (s.readPending) return;
    s.readPending = true;
    // The sweep keeps the deadlines of reading (an idle connection's too):
    // a deadline per read would cost a timer set and cancelled per request.
    s.stream.expires_never();
    if (!s.inRequest) {
      // Between requests (a newcomer too) the next bytes are left with the
      // system until this thread takes them: whoever makes room for a
      // newcomer sees them there, and takes no connection whose first bytes
      // may show the key for an idle one (quietLocked).
      s.stream.socket().async_wait(tcp::socket::wait_read, [this, self = s.shared_from_this()](const error_code& ec) {
        onReadable(*self, ec);
      });
      return;
    }
    s.stream.async_read_some(asio::buffer(s.buffer.get() + s.end, s.buffer.capacity() - s.end),
                             [this, self = s.shared_from_this()](const error_code& ec, size_t n) {
                               onRead(*self, ec, n);
                             });
  }

  // Bytes have come to a connection between requests: it is idle no more,
  // from before they are taken.
  void onReadable(Session& s, const error_code& ec) {
    if (ec || s.phase != Phase::Reading) {
      onRead(s, ec, 0);
      return;
    }
    toBackOfAge(s, Clock::now(), false);
    const ssize_t n = ::recv(s.fd, s.buffer.get() + s.end, s.buffer.capacity() - s.end, MSG_DONTWAIT);
    if (n > 0) {
      onRead(s, {}, static_cast<size_t>(n));
    } else if (n == 0) {
      onRead(s, asio::error::eof, 0);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      s.readPending = false;
      toBackOfAge(s, Clock::now(), true);
      armRead(s);
    } else {
      onRead(s, error_code(errno, boost::system::system_category()), 0);
    }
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
      s.spoken = s.spoken || n > 0;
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
    while (!s.peerEnded && !s.readPending) {
      if (s.end == s.buffer.capacity()) {
        if (s.begin == 0) return;
        std::memmove(s.buffer.get(), s.buffer.get() + s.begin, s.end - s.begin);
        s.end -= s.begin;
        s.begin = 0;
      }
      const ssize_t n = ::recv(s.stream.socket().native_handle(), s.buffer.get() + s.end, s.buffer.capacity() - s.end,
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
    Job* const pending = job.get();
    job->session = s.shared_from_this();
    job->keepOpen = s.parser->keepsOpen() && s.served + 1 < keepAliveMax && !stopping;
    job->http10KeepAlive = s.parser->keepAliveOfHttp10();
    job->codings = s.parser->codings();
    job->keyed = s.account.keyed();
    job->pipelined = s.begin < s.end;
    job->request = s.parser->take();
    if (s.hasSpare) {
      job->answer = std::move(s.spare);
      job->answerCharge = std::move(s.spareCharge);
      s.hasSpare = false;
    }
    s.parser.reset();
    s.account.forgetPromise();
    ++s.served;
    ++s.shard.jobsOut;
    s.phase = Phase::AtWorker;
    s.atWorker = true;
    if (!job->codings.empty()) {
      // Its answer comes back through the queue of this thread.
      {
        std::lock_guard lock(decodeMutex);
        toDecode.push_back(std::move(job));
      }
      decodeWake.notify_one();
      return;
    }
    // No awake worker is free for it: the answer comes back through the
    // queue of this thread, which goes on with its other connections
    // meanwhile (spinning here for a worker still to be scheduled would hold
    // a CPU that worker may need).
    if (!toWorkers(std::move(job))) return;
    // A quick route's answer is awaited here, awake, and written at once
    // (no thread is woken for it); a slow one's comes back through the
    // queue of this thread.
    int atWorker = Job::AtWorker;
    if (!pending->handover.compare_exchange_strong(atWorker, Job::Awaited)) return;
    const auto answered = [pending] { return pending->handover.load(std::memory_order_acquire) != Job::Awaited; };
    if (!spinUntil([&] { return pending->taken.load(std::memory_order_relaxed) || answered(); }, kTakenWithin) &&
        sleepingWorkers.load() > 0) {
      wakeWorker();
    }
    spinUntil(answered, kStayAwake);
    int awaited = Job::Awaited;
    if (pending->handover.compare_exchange_strong(awaited, Job::Posted)) return;  // it comes later
    onAnswered(std::unique_ptr<Job>(pending));
  }

  // Puts a job in line for the workers: true when an awake worker is free
  // to take it (else a sleeping one is woken). (A worker counts itself
  // asleep before it looks at the line for the last time: either it sees
  // this job or this sees it asleep.)
  bool toWorkers(std::unique_ptr<Job> job) {
    Session& s = *job->session;
    Job* const pending = job.get();
    lockBriefly(jobsMutex);
    s.jobLine = pending->pipelined ? &pipelinedJobs : &jobs;
    s.jobLine->pushBack(job.release());
    s.queuedJob = pending;
    s.queued = true;
    ++queuedJobs;
    jobsMutex.unlock();
    if (queuedJobs.load() <= awakeWorkers.load()) return true;
    if (sleepingWorkers.load() > 0) wakeWorker();
    return false;
  }

  // --- decoders ----------------------------------------------------------------

  void decoderLoop() {
    platform::name_current_thread("HttpDecode");
    // Bulk work: the event threads and the workers come first.
    std::string ignored;
    platform::run_below_process(kWorkerNiceSteps, ignored);
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock lock(decodeMutex);
        decodeWake.wait(lock, [this] { return !toDecode.empty() || decodersEnd; });
        if (toDecode.empty()) return;
        job = std::move(toDecode.front());
        toDecode.pop_front();
      }
      decode(std::move(job));
    }
  }

  // Undoes the codings of a job's body, then hands it to the workers; one
  // that cannot be decoded is answered with its refusal, which closes the
  // connection. What the decoded body takes is charged to an account of
  // its own (the connection's belongs to its thread), drawn as the request
  // would draw (the reserve with the key).
  void decode(std::unique_ptr<Job> job) {
    auto account = std::make_unique<ByteAccount>(&*budget, 0);
    account->setKeyed(job->keyed);
    std::string decoded;
    ByteCharge decodedCharge(account.get());
    const int refusal = decodeBody(job->codings, job->request.body, RequestParser::Limits{}.bodyBytes, *account,
                                   decoded, decodedCharge);
    job->coded = std::move(job->request.body);
    job->codedCharge = std::move(job->request.bodyCharge);
    job->request.body = std::move(decoded);
    job->request.bodyCharge = std::move(decodedCharge);
    job->decodedAccount = std::move(account);
    if (refusal == 0) {
      toWorkers(std::move(job));
      return;
    }
    job->answer = refusalAnswer(refusal, defaultHeaders);
    job->closeAfter = true;
    Shard& shard = job->session->shard;
    asio::post(shard.io, [this, back = std::move(job)]() mutable { onAnswered(std::move(back)); });
  }

  void wakeWorker() {
    jobsSignal.fetch_add(1);
    jobsSignal.notify_one();
  }

  // The next job, or none once the workers are to end. A worker that has
  // just answered stays awake a moment for the next (when not too many
  // others do), then sleeps until a job is queued that no awake worker takes.
  std::unique_ptr<Job> nextJob() {
    bool awake = awakeWorkers.fetch_add(1) < kAwakeWorkers;
    if (!awake) --awakeWorkers;
    auto until = Clock::now() + kStayAwake;
    for (;;) {
      if (awake) {
        spinUntil([this] { return queuedJobs.load(std::memory_order_relaxed) > 0 || jobsClosed.load(); },
                  std::chrono::duration_cast<std::chrono::microseconds>(
                      std::max(Clock::duration::zero(), until - Clock::now())));
      }
      if (queuedJobs.load() > 0) {
        lockBriefly(jobsMutex);
        std::unique_ptr<Job> job = takeJobLocked();
        jobsMutex.unlock();
        if (job) {
          if (awake) --awakeWorkers;
          return job;
        }
        continue;  // another took it
      }
      if (jobsClosed.load()) {
        if (awake) --awakeWorkers;
        return nullptr;
      }
      if (awake && Clock::now() < until) continue;
      // Counted asleep before the last look at the line, so that a job
      // queued from now on either is seen here or wakes a worker.
      if (awake) --awakeWorkers;
      awake = false;
      ++sleepingWorkers;
      const uint32_t seen = jobsSignal.load();
      if (queuedJobs.load() == 0 && !jobsClosed.load()) jobsSignal.wait(seen);
      --sleepingWorkers;
      // Woken for a job: awake again, for it and (within the limit) the next.
      awake = awakeWorkers.fetch_add(1) < kAwakeWorkers;
      if (!awake) --awakeWorkers;
      until = Clock::now() + kStayAwake;
    }
  }

  // Under the job mutex: the first job in line, or none.
  std::unique_ptr<Job> takeJobLocked() {
    JobLine& line = !jobs.empty() ? jobs : pipelinedJobs;
    if (line.empty()) return nullptr;
    std::unique_ptr<Job> job(line.head);
    line.erase(line.head);
    --queuedJobs;
    job->session->queued = false;
    job->session->queuedJob = nullptr;
    job->taken.store(true, std::memory_order_relaxed);
    return job;
  }

  void workerLoop() {
    platform::name_current_thread("HttpWorker");
    bool yielding = false;  // running below the event threads
    for (;;) {
      std::unique_ptr<Job> job = nextJob();
      if (!job) return;
      const bool flooded = queuedJobs.load(std::memory_order_relaxed) >= workerTotal;
      if (flooded != yielding) {
        std::string ignored;  // refused, it serves all the same
        platform::run_below_process(flooded ? kWorkerNiceSteps : 0, ignored);
        yielding = flooded;
      }
      answer(*job);
      // The request goes back with its answer: its memory is its
      // connection's thread's to give back.
      if (handOver(*job)) {
        job.release();  // the waiting thread has it
        continue;
      }
      Shard& shard = job->session->shard;
      asio::post(shard.io, [this, back = std::move(job)]() mutable { onAnswered(std::move(back)); });
    }
  }

  // On a worker, the answer made: true when the connection's thread waits
  // for it (it then takes the job), false when it is to be posted.
  static bool handOver(Job& job) {
    for (;;) {
      int state = job.handover.load();
      if (state == Job::Awaited) {
        if (job.handover.compare_exchange_weak(state, Job::Handed)) return true;
      } else if (state == Job::Posted || job.handover.compare_exchange_weak(state, Job::Posted)) {
        return false;
      }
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
        answerRequest(job.request, router, defaultHeaders, form, job.answer);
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
    --s.shard.jobsOut;
    s.atWorker = false;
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

  // Reading, and no byte of a next request yet (an answer written at once
  // comes before the next parser is made).
  static bool betweenRequests(const Session& s) {
    return s.phase == Phase::Reading && (!s.parser || !s.inRequest);
  }

  void writeNext(Session& s) {
    while (!s.writing && !s.outbox.empty() && s.phase != Phase::Gone && s.phase != Phase::Closing) {
      // An answer the connection goes on after is handed to the socket at
      // once; only what it cannot take goes through the stream, with its
      // deadline (a completion and a timer less per request).
      Outgoing& out = s.outbox.front();
      if (out.closeAfter || s.peerEnded || stopping || out.sent > 0) break;
      const std::array<asio::const_buffer, 2> parts = {asio::buffer(out.bytes.head), asio::buffer(out.bytes.body)};
      error_code ec;
      const size_t n = s.stream.socket().write_some(parts, ec);
      if (ec) break;  // the stream's write finds it again and ends the connection
      out.sent = n;
      if (n < out.bytes.size()) break;
      if (!out.interim) --s.answersQueued;
      keepSpare(s, out.bytes);
      s.outbox.pop_front();
      if (s.outbox.empty() && betweenRequests(s)) toBackOfAge(s, Clock::now(), true);  // idle from now
    }
    if (s.writing || s.outbox.empty() || s.phase == Phase::Gone || s.phase == Phase::Closing) return;
    s.writing = true;
    auto timeout = std::chrono::duration_cast<Clock::duration>(kWriteTimeout);
    if (stopping) timeout = std::max(Clock::duration::zero(), std::min(timeout, at(closeAllBy) - Clock::now()));
    // (While a read is under way this sets the write's deadline alone.)
    s.stream.expires_after(timeout);
    const Outgoing& out = s.outbox.front();
    const size_t headSent = std::min(out.sent, out.bytes.head.size());
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(out.bytes.head) + headSent,
                                                     asio::buffer(out.bytes.body) + (out.sent - headSent)};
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
    if (!closeAfter) keepSpare(s, s.outbox.front().bytes);
    s.outbox.pop_front();
    if (closeAfter) {
      startClosing(s);
      return;
    }
    if (s.outbox.empty() && betweenRequests(s)) {
      toBackOfAge(s, Clock::now(), true);  // idle from now
      if (s.peerEnded && s.begin == s.end) {
        closeNow(s);
        return;
      }
    }
    pump(s);
  }

  // A small written answer's memory is kept for the connection's next, so
  // that an answer costs no allocation (and its memory goes back on one
  // thread).
  static void keepSpare(Session& s, AnswerBytes& written) {
    constexpr size_t kSpareBytes = 4096;
    const size_t bytes = written.head.capacity() + written.body.capacity();
    if (s.hasSpare || bytes > kSpareBytes) return;
    ByteCharge charge(&s.account);
    if (!charge.take(bytes)) return;
    written.head.clear();
    written.body.clear();
    s.spare = std::move(written);
    s.spareCharge = std::move(charge);
    s.hasSpare = true;
  }

  // Answers with `status` and no body, then closes; what the client sends
  // meanwhile is dropped.
  void refuse(Session& s, int status) { finish(s, refusalAnswer(status, defaultHeaders)); }

  // Answers with `answer`, then closes; what the client sends meanwhile is
  // dropped.
  void finish(Session& s, AnswerBytes answer) {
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
    out.bytes = std::move(answer);
    s.account.growAnyway(out.bytes.size());
    out.charge = ByteCharge(&s.account, out.bytes.size());
    out.closeAfter = true;
    s.outbox.push_back(std::move(out));
    ++s.answersQueued;
    writeNext(s);
  }

  void startClosing(Session& s) {
    s.parser.reset();
    s.outbox.clear();
    s.spare = {};
    s.spareCharge = ByteCharge();
    s.hasSpare = false;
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
    {
      std::lock_guard lock(mutex);
      leaveListsLocked(s);
      if (!s.evicted) {
        s.closingPos = closing.insert(closing.end(), &s);
        s.inClosing = true;
      }
    }
    if (!s.readPending) drain(s);
  }

  void drain(Session& s) {
    s.readPending = true;
    s.stream.expires_never();  // the sweep closes it at closeBy
    s.stream.async_read_some(asio::buffer(s.buffer.get(), s.buffer.capacity()),
                             [this, self = s.shared_from_this()](const error_code& ec, size_t n) {
                               onRead(*self, ec, n);
                             });
  }

  // The caller must not touch `s` afterwards (its handlers may still run,
  // and find it gone).
  void closeNow(Session& s) {
    if (s.phase == Phase::Gone) return;
    const std::shared_ptr<Session> keep = s.shared_from_this();
    {
      std::lock_guard lock(mutex);
      leaveListsLocked(s);
      uncountLocked(s);
    }
    s.phase = Phase::Gone;
    s.parser.reset();
    s.account.forgetPromise();
    s.outbox.clear();
    s.spare = {};
    s.spareCharge = ByteCharge();
    s.hasSpare = false;
    s.answersQueued = 0;
    error_code ignored;
    s.stream.socket().close(ignored);
    s.shard.sessions.erase(&s);
    maybeFinish(s.shard);
  }

  // --- deadlines ---------------------------------------------------------------------

  void armSweep(Shard& shard) {
    shard.sweepTimer.expires_after(stopping ? kSweepEveryWhileStopping : kSweepEvery);
    shard.sweepTimer.async_wait([this, &shard](const error_code& ec) {
      if (ec) return;
      sweep(shard, Clock::now());
      if (!stopping || !shard.sessions.empty()) armSweep(shard);
    });
  }

  void sweep(Shard& shard, Clock::time_point now) {
    enum class Action { Close, Refuse408, Refuse400, Cancel };
    std::vector<std::pair<Session*, Action>> actions;
    const bool pastStop = stopping && now >= at(closeAllBy);
    for (const auto& entry : shard.sessions) {
      Session& s = *entry.first;
      switch (s.phase) {
        case Phase::Closing:
          if (now >= s.closeBy || pastStop) actions.emplace_back(&s, Action::Close);
          break;
        case Phase::Finishing:
          if (pastStop) actions.emplace_back(&s, Action::Close);
          break;
        case Phase::Reading:
          if (pastStop) {
            actions.emplace_back(&s, Action::Close);
          } else if (s.inRequest && !s.headSeen && now - s.since >= kHeadDeadline) {
            actions.emplace_back(&s, Action::Refuse408);
          } else if (s.inRequest && !s.lined && now - s.since - s.waited >= kRequestDeadline) {
            actions.emplace_back(&s, Action::Refuse408);
          } else if (s.inRequest && s.readPending && now - s.lastRead >= kReadGap) {
            actions.emplace_back(&s, Action::Refuse400);
          } else if (!s.inRequest && s.readPending && !s.writing && s.outbox.empty() &&
                     now - s.since >= kKeepAliveIdle) {
            actions.emplace_back(&s, Action::Close);  // idle between requests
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
      if (shard.sessions.find(s) == shard.sessions.end() || s->phase == Phase::Gone) continue;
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

  // The first shard's thread: no more connections; each shard then ends
  // its own.
  void beginStop() {
    if (stopping) return;
    const auto now = Clock::now();
    serveBy = (now + kStopServeWithin).time_since_epoch().count();
    closeAllBy = (now + kStopCloseWithin).time_since_epoch().count();
    stopping = true;
    error_code ignored;
    // Those waiting for room came first.
    for (const Newcomer& waiting : newcomers) admit(waiting.session, false);
    newcomers.clear();
    roomRetry.cancel();
    for (auto& listener : listeners) {
      if (!listener->acceptor.is_open()) continue;
      // What the system has already accepted for us is ours to answer.
      listener->acceptor.cancel(ignored);
      listener->acceptor.non_blocking(true, ignored);
      for (size_t i = 0; i < cap + 64; ++i) {
        Shard& shard = shardForNext();
        error_code ec;
        tcp::socket socket = listener->acceptor.accept(shard.io, listener->accepted, ec);
        if (ec) break;
        admit(prepare(std::move(socket), *listener, shard), false);
      }
      listener->acceptor.close(ignored);
      listener->retry.cancel();
    }
    // After the connections just adopted, in each shard's order.
    for (auto& shard : shards) asio::post(shard->io, [this, &s = *shard] { stopShard(s); });
  }

  void stopShard(Shard& shard) {
    shard.stopped = true;
    const auto now = Clock::now();
    std::vector<Session*> all;
    all.reserve(shard.sessions.size());
    for (const auto& entry : shard.sessions) all.push_back(entry.first);
    for (Session* s : all) {
      if (shard.sessions.find(s) == shard.sessions.end()) continue;
      switch (s->phase) {
        case Phase::Reading:
          if (s->waiting) {
            refuse(*s, 503);
          } else if (s->readPending && !s->writing) {
            error_code ignored;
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
    shard.sweepTimer.cancel();
    armSweep(shard);
    maybeFinish(shard);
  }

  void maybeFinish(Shard& shard) {
    if (!stopping || !shard.stopped || !shard.sessions.empty()) return;
    shard.work.reset();
    shard.sweepTimer.cancel();
    if (&shard != &first()) return;
    roomRetry.cancel();
    for (auto& listener : listeners) listener->retry.cancel();
  }

  void eventLoop(Shard& shard) { shard.io.run(); }
};

size_t HttpTransport::workerCount() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::max<size_t>(8, hardware > 0 ? hardware - 1 : 0);
}

HttpTransport::HttpTransport() : impl_(std::make_unique<Impl>()) {}

HttpTransport::~HttpTransport() = default;

void HttpTransport::setRouter(Router router) { impl_->router = std::move(router); }

void HttpTransport::setKeyTest(KeyTest test) { impl_->keyTest = std::move(test); }

void HttpTransport::setContinueTest(ContinueTest test) { impl_->continueTest = std::move(test); }

void HttpTransport::setDecodeTest(ContinueTest test) { impl_->decodeTest = std::move(test); }

void HttpTransport::setDefaultHeaders(HeaderList headers) { impl_->defaultHeaders = std::move(headers); }

void HttpTransport::setKeepAliveMax(size_t requests) { impl_->keepAliveMax = requests; }

void HttpTransport::setLimits(const Limits& limits) { impl_->limits = limits; }

size_t HttpTransport::connectionCap() const { return impl_->cap; }

size_t HttpTransport::budgetInUse() const {
  return impl_->budget ? impl_->budget->drawn() + impl_->budget->promised() : 0;
}

int HttpTransport::bind(const std::string& host, int port) {
  Impl& t = *impl_;
  for (const auto& listener : t.listeners) {
    if (listener->acceptor.is_open()) return -1;
  }
  t.listeners.clear();
  for (auto& shard : t.shards) {
    shard->io.restart();
    shard->stopped = false;
    shard->jobsOut = 0;
  }
  t.stopping = false;
  t.serveBy = 0;
  t.closeAllBy = 0;
  t.jobsClosed = false;
  t.cap = raiseDescriptorLimit(t.limits.maxConnections);
  // The floors of every connection the cap admits come out of the budget
  // first; the reserve is kept whole.
  const size_t floors = t.cap * t.limits.floorBytes;
  const size_t rest = t.limits.budgetBytes - std::min(t.limits.reserveBytes, t.limits.budgetBytes);
  t.budget.emplace(rest - std::min(floors, rest), t.limits.reserveBytes);
  t.budget->onRelease([&t] { t.onBudgetReleased(); });
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec || !t.listen(tcp::endpoint(address, static_cast<unsigned short>(port)), ec)) return -1;
  return t.listeners.front()->bound.port;
}

HttpTransport::Also HttpTransport::alsoBind(const std::string& host, std::string& err) {
  Impl& t = *impl_;
  if (t.listeners.empty()) {
    err = "not bound";
    return Also::Failed;
  }
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec && t.listen(tcp::endpoint(address, t.listeners.front()->bound.port), ec)) return Also::Listening;
  err = ec.message();
  // No IPv6 in the kernel, or no such address on this machine.
  return ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ? Also::Unavailable
                                                                                         : Also::Failed;
}

void HttpTransport::unbind() {
  Impl& t = *impl_;
  error_code ignored;
  for (auto& listener : t.listeners) listener->acceptor.close(ignored);
  t.listeners.clear();
}

void HttpTransport::run() {
  Impl& t = *impl_;
  // Bodies, decoder windows and answers are large and short-lived, spread
  // over many threads' heaps: a fixed threshold maps them on their own, so
  // what a flood of clients made us hold goes back to the system when they
  // leave instead of staying in the heaps (glibc otherwise raises the
  // threshold after the first such block is freed).
  static std::once_flag largeBlocksMapped;
  std::call_once(largeBlocksMapped, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
  const size_t count = workerCount();
  t.workerTotal = count;
  for (size_t i = 0; i < count; ++i) t.workers.push_back(util::startThread("HttpWorker", [&t] { t.workerLoop(); }));
  t.decodersEnd = false;
  for (size_t i = 0; i < kDecoders; ++i) t.decoders.push_back(util::startThread("HttpDecode", [&t] { t.decoderLoop(); }));
  t.ownersEnd = false;
  t.ownersWanted = false;
  t.ownersAsked = false;
  t.ownersThread = util::startThread("HttpOwners", [&t] { t.ownersLoop(); });
  for (auto& shard : t.shards) {
    shard->work.emplace(shard->io.get_executor());
    t.armSweep(*shard);
  }
  if (!t.stopping) {
    for (auto& listener : t.listeners) {
      if (listener->acceptor.is_open()) t.startAccept(*listener);
    }
  }
  for (size_t i = 1; i < t.shards.size(); ++i) {
    Shard& shard = *t.shards[i];
    shard.thread = util::startThread("HttpEvents", [&t, &shard] {
      platform::name_current_thread("HttpEvents");
      t.eventLoop(shard);
    });
  }
  t.eventLoop(t.first());
  for (size_t i = 1; i < t.shards.size(); ++i) t.shards[i]->thread.join();
  // Every connection has gone, so no body waits for a decoder.
  {
    std::lock_guard lock(t.decodeMutex);
    t.decodersEnd = true;
  }
  t.decodeWake.notify_all();
  for (auto& decoder : t.decoders) decoder.join();
  t.decoders.clear();
  t.jobsClosed = true;
  t.jobsSignal.fetch_add(1);
  t.jobsSignal.notify_all();
  for (auto& worker : t.workers) worker.join();
  t.workers.clear();
  {
    std::lock_guard lock(t.ownersMutex);
    t.ownersEnd = true;
    t.ownersWake.notify_one();
  }
  t.ownersThread.join();
  // Answers the workers posted after the loops ended.
  for (auto& shard : t.shards) {
    shard->io.restart();
    shard->io.poll();
  }
}

void HttpTransport::requestStop() {
  asio::post(impl_->first().io, [this] { impl_->beginStop(); });
}

}  // namespace corvanta::service
