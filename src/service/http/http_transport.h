// The connections of the local API on Boost.Asio, each request read once
// by Boost.Beast's parser (RequestParser). One event thread accepts, reads
// and writes; a fixed pool of workers runs the routes and writes what the
// socket takes at once, the event thread the rest, so neither a client that
// sends slowly nor one that never reads holds a worker (and one that leaves
// its answers unread gets no further answer made). Read buffers and request
// bodies share one byte budget; at the connection cap the connection whose
// request began (or that went idle) longest ago makes room for a newcomer.
//
// Threads: bind() and requestStop() run on the owner's thread, run() on the
// listen thread, which alone touches the sockets it waits on; a connection
// handed to a worker is that worker's until it comes back through the event
// thread's queue. The job queue is guarded by its mutex, the byte budget by
// its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace corvanta::service {

class HttpTransport {
 public:
  // At most this many connections at once (fewer when the process may open
  // fewer than twice as many descriptors).
  static constexpr size_t kMaxConnections = 1024;
  static constexpr size_t kHeadLimitBytes = 65536;
  static constexpr size_t kBodyLimitBytes = 1048576;
  static constexpr std::chrono::seconds kHeadDeadline{10};

  // Runs a parsed request through the routes: true when a route handled it.
  using Router = std::function<bool(httplib::Request& request, httplib::Response& response)>;

  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Before bind(): the routes, the headers every answer carries, and the
  // requests a connection serves before it is closed.
  void setRouter(Router router);
  void setDefaultHeaders(httplib::Headers headers);
  void setKeepAliveMax(size_t requests);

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
  size_t connectionCap() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::service
