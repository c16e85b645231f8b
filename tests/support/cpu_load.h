#pragma once
// Threads that keep cores busy for as long as the object lives, at normal
// priority, as a game beside the recorder does.

#include <atomic>
#include <thread>
#include <vector>

namespace corvanta_test {

class CpuLoad {
public:
    explicit CpuLoad(unsigned threads = std::thread::hardware_concurrency()) {
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back([this] {
                volatile double x = 1;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
            });
    }
    ~CpuLoad() {
        stop_ = true;
        for (auto& t : workers_) t.join();
    }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

}  // namespace corvanta_test
