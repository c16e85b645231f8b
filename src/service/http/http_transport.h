// The connections of the local API under the HTTP library's own request
// handling. One event thread accepts, reads each request whole (head and
// body) within its limits and deadlines, and answers what it refuses itself
// (408, 413, 431, and 503 at stop); a fixed pool of workers answers each
// complete request through the library's request processing (parsing,
// routing, default headers, the answer's bytes), reading it from memory. A
// client that sends slowly or nothing holds no worker; connections above the
// cap are closed at once, the longest idle first.
//
// Threads: bind and requestStop run on the owner's thread, run() on the
// listen thread, which alone owns the connection table; a connection handed
// to a worker is the worker's until it comes back through the completion
// list (completionMutex_). The job queue is guarded by jobsMutex_.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/http/request_framing.h"

namespace corvanta::service {

class HttpTransport final : public httplib::Server {
 public:
  // At most this many connections at once (fewer when the process may open
  // fewer than twice as many descriptors).
  static constexpr size_t kMaxConnections = 1024;
  static constexpr size_t kHeadLimitBytes = 65536;
  static constexpr std::chrono::seconds kHeadDeadline{10};

  HttpTransport();
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Hides the library's: the answers the transport writes itself carry the
  // same headers as the library's.
  httplib::Server& set_default_headers(httplib::Headers headers);

  // Listens on host:port (0: a port the system chooses). The port, or -1.
  int bind(const std::string& host, int port);
  // Serves until requestStop(); then answers every request already accepted
  // (its own answer when it can still be served, else 503), closes the
  // other connections and returns once the workers have finished.
  void run();
  // Makes run() stop (or return at once when it has not begun). Any thread
  // but a worker's.
  void requestStop();
  // The connection cap in force once bound.
  size_t connectionCap() const { return connectionCap_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection;
  class ConnectionStream;
  enum class Phase { Reading, Busy, Closing, Gone };
  enum class Queue { None, Idle, Paused, Closing };

  struct Completion {
    Connection* connection;
    bool keepOpen;
  };

  // Event thread.
  void acceptPending(bool all);
  bool evictOne();
  void onEvent(Connection& c, uint32_t events);
  void readFrom(Connection& c);
  void examine(Connection& c, bool starved = false);
  void dispatch(Connection& c, size_t requestBytes, int endOfInput, bool closeAfter);
  void answerAndClose(Connection& c, int status);
  void startClosing(Connection& c);
  void closeNow(Connection& c);
  void drain(Connection& c);
  void arm(Connection& c);
  void enqueue(Connection& c, Queue queue);
  void leaveQueue(Connection& c);
  void recharge(Connection& c);
  size_t allowance(const Connection& c) const;
  void resumePaused();
  void takeCompletions();
  void sweep(Clock::time_point now);
  void beginStop();
  std::string ownAnswer(int status) const;
  void closeLoopDescriptors();

  // Workers.
  void workerLoop();
  void serve(Connection& c);
  bool serveOne(Connection& c);
  bool decodedBodyTooLarge(const Connection& c) const;
  bool nextRequestReady(Connection& c);
  void complete(Connection& c, bool keepOpen);

  httplib::Headers answerHeaders_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int spareFd_ = -1;  // given up for a moment to refuse a connection when descriptors run out
  std::string localAddress_;
  int localPort_ = 0;
  size_t connectionCap_ = kMaxConnections;

  std::atomic<bool> stopRequested_{false};
  bool stopping_ = false;
  std::atomic<bool> workersStopping_{false};
  std::atomic<Clock::rep> serveBy_{0};  // at stop: a request a worker takes later is answered 503
  std::atomic<Clock::rep> writeBy_{0};  // at stop: writes give up after this

  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> gone_;  // freed after the events that may name them
  std::list<Connection*> idle_;
  std::list<Connection*> paused_;
  std::list<Connection*> closing_;
  size_t sharedBytes_ = 0;  // buffered bytes above each connection's own allowance
  Clock::time_point nextSweep_{};
  Clock::time_point closeAllBy_{};

  std::mutex completionMutex_;
  std::vector<Completion> completions_;

  std::mutex jobsMutex_;
  std::condition_variable jobsReady_;
  std::deque<Connection*> jobs_;
  bool jobsClosed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace corvanta::service
