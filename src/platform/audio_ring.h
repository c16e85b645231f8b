#pragma once
// A fixed ring of audio deliveries (interleaved float samples, with when
// each delivery was captured and arrived) between one producer and one
// consumer thread,
// without locks or allocation once made: what a real-time capture thread
// hands to an ordinary one. A delivery that does not fit is refused whole, so
// the consumer never sees part of one.
//
// Threads: push from one thread, pop from one other thread (each side may
// change threads only with a hand-over between them); the rest from either.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace platform {

class AudioRing {
public:
    // Room for `capacityFrames` frames of `channels` samples in at most
    // `maxDeliveries` deliveries.
    AudioRing(size_t capacityFrames, size_t channels, size_t maxDeliveries)
        : channels_(std::max<size_t>(channels, 1)),
          sample_capacity_(std::max<size_t>(capacityFrames, 1) * channels_),
          delivery_capacity_(std::max<size_t>(maxDeliveries, 1)),
          samples_(std::make_unique<float[]>(sample_capacity_)),
          deliveries_(std::make_unique<Delivery[]>(delivery_capacity_)) {}
    AudioRing(const AudioRing&) = delete;
    AudioRing& operator=(const AudioRing&) = delete;

    // What a delivery carries beside its samples.
    struct Stamp {
        int64_t end_ns = 0;        // steady clock by which its last frame had been captured
        int64_t arrival_ns = 0;    // when it arrived (with what came in the same read)
        bool after_loss = false;   // samples before it were lost on their way
    };

    size_t channels() const { return channels_; }
    size_t capacityFrames() const { return sample_capacity_ / channels_; }

    // Producer. `samples` null: that many frames of silence. False, leaving
    // the ring as it was, when the delivery does not fit.
    bool push(const float* samples, size_t frames, const Stamp& stamp) {
        const size_t count = frames * channels_;
        const size_t sample_tail = sample_tail_.load(std::memory_order_relaxed);
        const size_t delivery_tail = delivery_tail_.load(std::memory_order_relaxed);
        if (count > sample_capacity_ - (sample_tail - sample_head_.load(std::memory_order_acquire)) ||
            delivery_tail - delivery_head_.load(std::memory_order_acquire) == delivery_capacity_)
            return false;
        const size_t at = sample_tail % sample_capacity_;
        const size_t first = std::min(count, sample_capacity_ - at);
        if (samples) {
            std::memcpy(&samples_[at], samples, first * sizeof(float));
            std::memcpy(&samples_[0], samples + first, (count - first) * sizeof(float));
        } else {
            std::fill_n(&samples_[at], first, 0.0f);
            std::fill_n(&samples_[0], count - first, 0.0f);
        }
        deliveries_[delivery_tail % delivery_capacity_] = Delivery{frames, stamp};
        // The samples are published before the delivery that points at them.
        sample_tail_.store(sample_tail + count, std::memory_order_release);
        delivery_tail_.store(delivery_tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer. Copies the oldest delivery into `out`, which has room for
    // capacityFrames() frames; false when the ring is empty.
    bool pop(float* out, size_t& frames, Stamp& stamp) {
        const size_t delivery_head = delivery_head_.load(std::memory_order_relaxed);
        if (delivery_head == delivery_tail_.load(std::memory_order_acquire)) return false;
        const Delivery d = deliveries_[delivery_head % delivery_capacity_];
        const size_t count = d.frames * channels_;
        const size_t sample_head = sample_head_.load(std::memory_order_relaxed);
        const size_t at = sample_head % sample_capacity_;
        const size_t first = std::min(count, sample_capacity_ - at);
        std::memcpy(out, &samples_[at], first * sizeof(float));
        std::memcpy(out + first, &samples_[0], (count - first) * sizeof(float));
        sample_head_.store(sample_head + count, std::memory_order_release);
        delivery_head_.store(delivery_head + 1, std::memory_order_release);
        frames = d.frames;
        stamp = d.stamp;
        return true;
    }

    // Either side: nothing waits to be popped.
    bool empty() const {
        return delivery_head_.load(std::memory_order_acquire) == delivery_tail_.load(std::memory_order_acquire);
    }
    // Either side: the frames waiting, as they were a moment ago.
    size_t queuedFrames() const {
        const size_t head = sample_head_.load(std::memory_order_acquire);
        return (sample_tail_.load(std::memory_order_acquire) - head) / channels_;
    }

private:
    struct Delivery {
        size_t frames = 0;
        Stamp stamp;
    };

    const size_t channels_;
    const size_t sample_capacity_;  // in samples
    const size_t delivery_capacity_;
    std::unique_ptr<float[]> samples_;
    std::unique_ptr<Delivery[]> deliveries_;
    // Counts since the start; each side writes its own pair, on its own line.
    alignas(64) std::atomic<size_t> sample_tail_{0};
    std::atomic<size_t> delivery_tail_{0};
    alignas(64) std::atomic<size_t> sample_head_{0};
    std::atomic<size_t> delivery_head_{0};
};

}  // namespace platform
