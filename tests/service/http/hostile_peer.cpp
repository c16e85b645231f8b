// A local program without the API key, in a process of its own (the server
// tells local programs apart by process): it holds connections with request
// heads that never end, floods the server with connections, or both, until
// its standard input ends.
//   http_hostile_peer <port> [hold|keep <connections> <head bytes>] [steady <per second>] [fast <threads>]
// "hold" opens a connection again when the server ends one, "keep" does not.
// Prints "ready" once its held connections are open and its floods have
// begun, and at the end "opened <n> closed_unanswered <n> answered_503 <n>
// answered_other <n>".

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/connection_flood.h"

int main(int argc, char** argv) {
  using namespace corvanta_test;
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_hostile_peer <port> [hold|keep <n> <bytes>] [steady <per second>] [fast <threads>]\n");
    return 2;
  }
  raiseOwnDescriptorLimit();
  const int port = std::atoi(argv[1]);
  std::atomic<bool> done{false};
  FloodCounts counts;
  std::vector<std::thread> work;
  std::vector<std::unique_ptr<std::atomic<bool>>> ready;
  std::vector<std::string> heads;
  heads.reserve(static_cast<size_t>(argc));
  for (int i = 2; i < argc; ++i) {
    const std::string what = argv[i];
    if ((what == "hold" || what == "keep") && i + 2 < argc) {
      const size_t connections = std::strtoul(argv[i + 1], nullptr, 10);
      heads.push_back(endlessHead(std::strtoul(argv[i + 2], nullptr, 10)));
      ready.push_back(std::make_unique<std::atomic<bool>>(false));
      work.emplace_back([&, connections, reopen = what == "hold", head = &heads.back(), flag = ready.back().get()] {
        holdHeads(port, connections, *head, reopen, done, *flag, counts);
      });
      i += 2;
    } else if (what == "steady" && i + 1 < argc) {
      const int perSecond = std::atoi(argv[++i]);
      work.emplace_back([&, perSecond] { steadyFlood(port, perSecond, done, counts); });
    } else if (what == "fast" && i + 1 < argc) {
      const int threads = std::atoi(argv[++i]);
      work.emplace_back([&, threads] { fastFlood(port, threads, done, counts); });
    } else {
      std::fprintf(stderr, "http_hostile_peer: what is \"%s\"?\n", what.c_str());
      return 2;
    }
  }
  for (const auto& flag : ready) {
    while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {
  }
  done = true;
  for (auto& t : work) t.join();
  std::printf("opened %ld closed_unanswered %ld answered_503 %ld answered_other %ld\n", counts.opened.load(),
              counts.closedUnanswered.load(), counts.answered503.load(), counts.answeredOther.load());
  return 0;
}
