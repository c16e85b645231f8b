// A local program without the API key, in a process of its own (the server
// tells local programs apart by process, and users by uid): it holds
// connections with request heads that never end, or idle ones, floods the
// server with connections, sends bodies with a content coding and resets
// them half way, or runs a crowd of processes of its own, each holding idle
// connections, until its standard input ends.
//   http_hostile_peer <port> [as <uid>] [hold|keep <connections> <head bytes>] [idle <connections>]
//                     [steady <per second>] [fast <threads>] [coded <threads> <key|-> <bodies>]
//                     [crowd <processes> <connections each> <first uid|same>]
// "as" runs the whole program as that user (it must be root to change).
// "hold" and "idle" open a connection again when the server ends one, "keep"
// does not. "coded" sends, on each of its threads, connection after
// connection the head of a gzip body that decodes to 1 MiB and half of the
// body, then resets it; with the key, if one is given; once that many
// bodies have gone it says "sent <n>". "crowd" forks the
// processes, each as its own user from the first uid on ("same": this one's),
// each holding idle connections it opens again when the server ends one.
// Prints "ready" once its held connections are open and its floods have
// begun (or "cannot change uid: <why>" and exits 3), and at the end "opened
// <n> closed_unanswered <n> answered_503 <n> answered_other <n>".

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/connection_flood.h"

using namespace corvanta_test;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: http_hostile_peer <port> [as <uid>] [hold|keep <n> <bytes>] [idle <n>] [steady <per second>] "
                 "[fast <threads>] [coded <threads> <key|-> <bodies>] [crowd <processes> <n> <first uid|same>]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  raiseOwnDescriptorLimit();
  const int port = std::atoi(argv[1]);
  // The user and the crowd come first: a process forks before it starts
  // threads.
  std::unique_ptr<Crowd> crowd;
  for (int i = 2; i < argc; ++i) {
    const std::string what = argv[i];
    if (what == "as" && i + 1 < argc) {
      if (const int error = becomeUser(static_cast<uid_t>(std::strtoul(argv[i + 1], nullptr, 10))); error != 0) {
        std::printf("cannot change uid: %s\n", std::strerror(error));
        return 3;
      }
    } else if (what == "crowd" && i + 3 < argc) {
      const std::string first = argv[i + 3];
      crowd = std::make_unique<Crowd>(port, std::atoi(argv[i + 1]), std::strtoul(argv[i + 2], nullptr, 10),
                                      first == "same" ? -1 : std::strtol(first.c_str(), nullptr, 10));
      if (!crowd->why().empty()) {
        std::printf("%s\n", crowd->why().c_str());
        std::fflush(stdout);
        return 3;
      }
    }
  }
  std::atomic<bool> done{false};
  std::atomic<bool> announced{false};  // "ready" is out: later lines may follow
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
    } else if (what == "idle" && i + 1 < argc) {
      const size_t connections = std::strtoul(argv[++i], nullptr, 10);
      ready.push_back(std::make_unique<std::atomic<bool>>(false));
      work.emplace_back([&, connections, flag = ready.back().get()] {
        holdHeads(port, connections, "", true, done, *flag, counts);
      });
    } else if (what == "steady" && i + 1 < argc) {
      const int perSecond = std::atoi(argv[++i]);
      work.emplace_back([&, perSecond] { steadyFlood(port, perSecond, done, counts); });
    } else if (what == "fast" && i + 1 < argc) {
      const int threads = std::atoi(argv[++i]);
      work.emplace_back([&, threads] { fastFlood(port, threads, done, counts); });
    } else if (what == "coded" && i + 3 < argc) {
      const int threads = std::atoi(argv[i + 1]);
      const std::string key = argv[i + 2];
      const long bodies = std::strtol(argv[i + 3], nullptr, 10);
      i += 3;
      work.emplace_back([&, threads, bodies, keyLine = key == "-" ? std::string() : "X-Api-Key: " + key + "\r\n"] {
        resetCodedBodies(port, threads, keyLine, bodies, done, counts);
        while (!announced.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::printf("sent %ld\n", counts.opened.load());
        std::fflush(stdout);
      });
    } else if (what == "as" && i + 1 < argc) {
      ++i;
    } else if (what == "crowd" && i + 3 < argc) {
      i += 3;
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
  announced = true;
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {
  }
  done = true;
  for (auto& t : work) t.join();
  if (crowd) crowd->finish(counts);
  std::printf("opened %ld closed_unanswered %ld answered_503 %ld answered_other %ld\n", counts.opened.load(),
              counts.closedUnanswered.load(), counts.answered503.load(), counts.answeredOther.load());
  return 0;
}
