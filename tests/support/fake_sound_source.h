#pragma once
// A sound source whose deliveries, stamps and switches a test makes by hand,
// for the mix on a clock of the test's own.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/sound_source.h"

namespace corvanta_test {

class FakeSoundSource final : public platform::SoundSource {
public:
    explicit FakeSoundSource(int channels = 2) : channels_(static_cast<size_t>(channels)) {}

    // A delivery of stream `stream`: interleaved samples whose last frame
    // was captured by `end_ns`, arriving then (or at `arrival_ns`).
    void deliver(uint64_t stream, std::vector<float> samples, int64_t end_ns, int64_t arrival_ns = -1,
                 bool after_loss = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        Item item;
        item.delivery.stream = stream;
        item.delivery.frames = samples.size() / channels_;
        item.delivery.stamp = {end_ns, arrival_ns < 0 ? end_ns : arrival_ns, after_loss};
        item.samples = std::move(samples);
        waiting_.push_back(std::move(item));
    }
    void switchTo(uint64_t stream, int64_t since_ns) {
        std::lock_guard<std::mutex> lock(mutex_);
        switches_.push_back({since_ns, stream});
        missing_ = stream == 0;
    }

    bool pull(std::vector<float>& samples, Delivery& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.empty()) return false;
        samples = std::move(waiting_.front().samples);
        out = waiting_.front().delivery;
        waiting_.pop_front();
        return true;
    }
    void takeSwitches(std::vector<Switch>& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        out.insert(out.end(), switches_.begin(), switches_.end());
        switches_.clear();
    }
    bool missing() const override { return missing_; }

private:
    struct Item {
        Delivery delivery;
        std::vector<float> samples;
    };
    const size_t channels_;
    std::mutex mutex_;
    std::deque<Item> waiting_;
    std::vector<Switch> switches_;
    std::atomic<bool> missing_{false};
};

}  // namespace corvanta_test
