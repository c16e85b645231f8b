#pragma once
// The tests' hostile local program (http_hostile_peer) in a process of its
// own, as a flooding program on the user's desktop would be: started with
// what it does, it says when it is under way; finish() ends it and returns
// what the server did to its connections.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_env.h"

namespace http_test {

class HostilePeer {
 public:
  // `what`: the program's arguments after the port ("hold 1020 300", "fast 4",
  // "crowd 130 8 40000"...).
  HostilePeer(int port, const std::vector<std::string>& what) : process_(arguments(port, what)) {
    ready_ = process_.started() && process_.readLine(said_, std::chrono::seconds(60)) && said_ == "ready";
  }
  ~HostilePeer() { finish(); }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  bool ready() const { return ready_; }
  // Its first line: "ready", or why it could not begin ("cannot change
  // uid: ..." where it may not become another user).
  const std::string& said() const { return said_; }
  bool mayNotChangeUser() const { return said_.rfind("cannot change uid", 0) == 0; }
  // A line it says once under way ("sent <n>"), waiting at most `limit`.
  bool readLine(std::string& line, std::chrono::milliseconds limit) { return process_.readLine(line, limit); }

  // Ends it (its connections close): "opened <n> closed_unanswered <n>
  // answered_503 <n> answered_other <n>", or "" when it did not say.
  std::string finish() {
    if (finished_) return summary_;
    finished_ = true;
    process_.closeStdin();
    if (!process_.readLine(summary_, std::chrono::seconds(60))) summary_.clear();
    process_.wait(std::chrono::seconds(10));
    return summary_;
  }

  // One figure of the summary, -1 when missing.
  long figure(const std::string& name) {
    const std::string summary = finish();
    const size_t at = summary.find(name + " ");
    return at == std::string::npos ? -1 : std::stol(summary.substr(at + name.size() + 1));
  }

 private:
  static std::vector<std::string> arguments(int port, const std::vector<std::string>& what) {
    std::vector<std::string> argv = {corvanta_test::builtProgram("tests/service/http/http_hostile_peer").string(),
                                     std::to_string(port)};
    argv.insert(argv.end(), what.begin(), what.end());
    return argv;
  }

  corvanta_test::ChildProcess process_;
  bool ready_ = false;
  std::string said_;
  bool finished_ = false;
  std::string summary_;
};

}  // namespace http_test
