#pragma once
// What the route family tests share: a server that a test fills with fake
// hooks and then starts, requests sent signed in, and a record of the calls
// the fake hooks received (they run on the server's worker threads).

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api_test_support.h"
#include "logged_events.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"

namespace corvanta_test {

template <class T>
class HookCalls {
 public:
  void add(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(value));
  }
  std::vector<T> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<T> calls_;
};

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override { routeLogger(); }
  void TearDown() override {
    server.stop();
    corvanta::service::TokenStore::instance().clear();
  }
  // Hooks are installed before this and left alone afterwards.
  void start() { startServer(server); }
  Answer send(const std::string& method, const std::string& path, const std::string& body = "") {
    return sendRequest(server.boundPort(), method, path, prepareCredentials(Credentials::SignedIn), body);
  }
  // The "http.request" lines logged since the last call.
  std::vector<LoggedEvent> newRequestEvents() {
    auto events = loggedEvents("http.request");
    std::vector<LoggedEvent> fresh(events.begin() + static_cast<std::ptrdiff_t>(seenRequestEvents_), events.end());
    seenRequestEvents_ = events.size();
    return fresh;
  }

  corvanta::service::HttpServer server;

 private:
  size_t seenRequestEvents_ = 0;
};

}  // namespace corvanta_test
