// The connections of the local API on Boost.Asio and Boost.Beast. A few
// event threads (the listen thread "HttpListen", which also accepts on each
// address it listens on, and "HttpEvents") each keep a session per
// connection for their share of the connections: they read each request
// through RequestParser (Beast's request_parser and this server's limits),
// hand the whole request to a fixed pool of workers ("HttpWorker") that run
// the routes and never touch a socket (a body with a content coding, read
// only once its request has passed authentication, is first decoded whole
// by a decoder, "HttpDecode", so that decoding never holds up the event
// threads), and write the answers from a small queue per session through a
// beast::tcp_stream, whose deadline closes a connection that stops reading
// its answers (an answer the socket takes at once is written without it).
// Deadlines that deserve an answer (a head or a request too slow, a body
// that stalls) are kept by a sweep on each event thread, which answers 408
// or 400, and so is the idle time between requests. Everything a client
// can make the server hold, a head still arriving included, is charged to
// one ByteBudget as it grows and given back when it goes; a request that
// shows the API key draws on the budget's reserve from the moment its key's
// line has come. A read buffer grows only while a head (or a chunk line)
// needs it and shrinks back once it is read. At the connection cap a
// connection that has not shown the key makes room for a newcomer, taken
// from another user (known as theirs as soon as the kernel names the
// socket's uid), or from the local process that holds the most such
// connections (a thread, "HttpOwners", looks up who holds each connection
// while they crowd the cap: LoopbackPeers), so that a flooding program
// closes its own: of those, an idle one first, then a newcomer that has
// sent nothing, then the one whose request began longest ago. Then a
// settled one (idle, or silent for a while) of this user's programs that
// hold a few; among connections not looked up yet a newcomer gets a moment
// of grace first (it may be the desktop application's), and a newcomer
// that finds only those waits for the next look, in line, while accepting
// goes on. One that has shown the key is closed only when all have, and
// only while idle (a connection between requests leaves its next bytes
// with the system until its thread takes them, so one that has sent any
// is not idle). A thread that has just worked stays awake a moment for
// what comes next, so that a request does not wait for threads to be woken
// on its way to a worker and back.
//
// Threads: bind() and requestStop() run on the owner's thread, run() on the
// listen thread, which starts the other event threads, the workers, the
// decoders and the owners' thread. A session and its socket belong to one
// event thread; a
// worker (or decoder) gets a request, makes its answer and hands both back
// to that thread, so that the request's memory is given back there. The
// lists every event thread shares (connections by age and by owner, those
// closing, those in line for the budget) are guarded by one lock, the job
// queue by its mutex, the decoders' line by theirs, the budget by its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/http/http_answer.h"
#include "service/http/http_message.h"

namespace corvanta::service {

class HttpTransport {
 public:
  // At most this many connections at once (fewer when the process may open
  // fewer than twice as many descriptors).
  static constexpr size_t kMaxConnections = 1024;
  static constexpr size_t kHeadLimitBytes = 65536;
  static constexpr size_t kBodyLimitBytes = 1048576;
  static constexpr std::chrono::seconds kHeadDeadline{10};
  // The byte budget: each connection's first kFloorBytes set aside for it
  // (its read buffer, a usual head and a small answer), the reserve for
  // requests that carry the API key, the rest open to all.
  static constexpr size_t kBudgetBytes = 32u << 20;
  static constexpr size_t kReserveBytes = 8u << 20;
  static constexpr size_t kFloorBytes = 8192;

  // Whether an X-Api-Key value is the API key.
  using KeyTest = std::function<bool(std::string_view key)>;
  // Whether a request whose client waits for "100 Continue" before its body
  // has passed authentication (on an event thread, its head only): false,
  // with its answer in `refusal` (which starts with the default headers),
  // and that answer closes the connection, its body unread. A request
  // whose body has a content coding is asked the same of the decode test
  // (without one: whether it shows the key), and its body is read, and
  // decoded, only once it has passed.
  using ContinueTest = std::function<bool(HttpRequest& head, HttpResponse& refusal)>;

  // The limits the constants above give; smaller ones put the transport's
  // fuzzer under pressure with few bytes.
  struct Limits {
    size_t maxConnections = kMaxConnections;
    size_t budgetBytes = kBudgetBytes;
    size_t reserveBytes = kReserveBytes;
    size_t floorBytes = kFloorBytes;
  };

  // The workers: max(8, hardware threads - 1).
  static size_t workerCount();

  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Before bind(): the routes, who has the key, who may send a body they
  // wait to send, the headers every answer carries, and the requests a
  // connection serves before it is closed.
  void setRouter(Router router);
  void setKeyTest(KeyTest test);
  void setContinueTest(ContinueTest test);
  void setDecodeTest(ContinueTest test);
  void setDefaultHeaders(HeaderList headers);
  void setKeepAliveMax(size_t requests);
  void setLimits(const Limits& limits);

  // Listens on host:port (0: a port the system chooses), without sharing
  // the port with another listener. The port, or -1.
  int bind(const std::string& host, int port);
  // Also listens on `host` (an IPv6 one takes IPv6 alone) at the port bind()
  // took. Unavailable: the machine has no such address (or no IPv6 at all);
  // Failed: the system refused it otherwise (the port is taken there).
  // `err` says why.
  enum class Also { Listening, Unavailable, Failed };
  Also alsoBind(const std::string& host, std::string& err);
  // Closes every listener (before run()).
  void unbind();
  // Serves until requestStop(); then answers every request already accepted
  // (its own answer when it can still be served, else 503), closes the
  // other connections and returns once the workers have finished.
  void run();
  // Makes run() stop (or return at once when it has not begun). Any thread
  // but a worker's.
  void requestStop();
  // The connection cap in force once bound.
  size_t connectionCap() const;
  // Bytes drawn from the budget's pools or promised, now (0 once every
  // connection has gone).
  size_t budgetInUse() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::service
