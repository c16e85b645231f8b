#pragma once
// This process's resident memory while a test's clients do their worst:
// what it was at the start, and the highest seen, sampled every 10 ms until
// stop().

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_env.h"

namespace http_test {

class ResidentPeak {
 public:
  ResidentPeak()
      : before_(corvanta_test::residentKiB()), peak_(before_), sampler_([this] {
          while (!done_.load()) {
            peak_ = std::max(peak_.load(), corvanta_test::residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~ResidentPeak() { stop(); }
  ResidentPeak(const ResidentPeak&) = delete;
  ResidentPeak& operator=(const ResidentPeak&) = delete;

  long before() const { return before_; }
  // Stops sampling; the highest seen (KiB).
  long stop() {
    if (sampler_.joinable()) {
      done_ = true;
      sampler_.join();
    }
    return peak_.load();
  }

 private:
  const long before_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace http_test
