#include "platform/audio_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using platform::AudioRing;

// Frames whose samples count on from `first`, so that any sample out of place shows.
std::vector<float> counting(size_t frames, size_t channels, float first) {
    std::vector<float> v(frames * channels);
    for (size_t i = 0; i < v.size(); ++i) v[i] = first + static_cast<float>(i);
    return v;
}

TEST(AudioRing, DeliveriesComeOutWholeAndInOrderAcrossTheWrap) {
    // 10 frames of room and deliveries of 3: every third one straddles the end.
    AudioRing ring(10, 2, 8);
    std::vector<float> out(ring.capacityFrames() * ring.channels());
    float next = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto a = counting(3, 2, next);
        const auto b = counting(3, 2, next + 6);
        ASSERT_TRUE(ring.push(a.data(), 3, {1000 + round * 2}));
        ASSERT_TRUE(ring.push(b.data(), 3, {1001 + round * 2}));
        for (int i = 0; i < 2; ++i) {
            size_t frames = 0;
            AudioRing::Stamp stamp;
            ASSERT_TRUE(ring.pop(out.data(), frames, stamp));
            EXPECT_EQ(frames, 3u);
            EXPECT_EQ(stamp.end_ns, 1000 + round * 2 + i);
            for (size_t s = 0; s < 6; ++s) EXPECT_EQ(out[s], next + static_cast<float>(i * 6 + s));
        }
        next += 12;
        EXPECT_TRUE(ring.empty());
    }
    size_t frames = 0;
    AudioRing::Stamp stamp;
    EXPECT_FALSE(ring.pop(out.data(), frames, stamp));
}

TEST(AudioRing, AFullRingRefusesTheNewestWhole) {
    struct Case {
        const char* name;
        size_t capacity_frames;
        size_t max_deliveries;
        size_t delivery_frames;
        size_t fit;  // deliveries taken before one is refused
    } cases[] = {
        {"samples run out", 10, 100, 4, 2},
        {"deliveries run out", 100, 3, 4, 3},
        {"one larger than the ring", 10, 100, 11, 0},
        {"exactly full", 12, 3, 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioRing ring(c.capacity_frames, 1, c.max_deliveries);
        std::vector<float> out(ring.capacityFrames());
        for (size_t i = 0; i < c.fit; ++i) {
            const auto d = counting(c.delivery_frames, 1, static_cast<float>(i * 100));
            ASSERT_TRUE(ring.push(d.data(), c.delivery_frames, {static_cast<int64_t>(i)}));
        }
        const auto refused = counting(c.delivery_frames, 1, -1000);
        EXPECT_FALSE(ring.push(refused.data(), c.delivery_frames, {99}));
        EXPECT_EQ(ring.queuedFrames(), c.fit * c.delivery_frames);
        // What was in stays as it was, and once one comes out there is room again.
        for (size_t i = 0; i < c.fit; ++i) {
            size_t frames = 0;
            AudioRing::Stamp stamp;
            ASSERT_TRUE(ring.pop(out.data(), frames, stamp));
            EXPECT_EQ(stamp.end_ns, static_cast<int64_t>(i));
            EXPECT_EQ(out[0], static_cast<float>(i * 100));
            if (i == 0 && c.delivery_frames <= c.capacity_frames) {
                const auto later = counting(c.delivery_frames, 1, 7);
                EXPECT_TRUE(ring.push(later.data(), c.delivery_frames, {100}));
            }
        }
        EXPECT_EQ(ring.empty(), c.fit == 0);
    }
}

TEST(AudioRing, NoSamplesIsSilence) {
    AudioRing ring(8, 2, 4);
    std::vector<float> out(ring.capacityFrames() * 2, 5.0f);
    const auto d = counting(5, 2, 1);
    ASSERT_TRUE(ring.push(d.data(), 5, {1}));
    size_t frames = 0;
    AudioRing::Stamp stamp;
    ASSERT_TRUE(ring.pop(out.data(), frames, stamp));
    ASSERT_TRUE(ring.push(nullptr, 6, {2}));  // across the wrap, over old samples
    ASSERT_TRUE(ring.pop(out.data(), frames, stamp));
    EXPECT_EQ(frames, 6u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(out[i], 0.0f) << i;
}

// One side's moves, waited for by the other where the ring is full or
// empty. A side that spun on yield instead handed its core to anyone but
// the other side on a loaded machine, a whole time slice per turn: minutes
// for a ring of seven frames.
class Moves {
public:
    uint64_t seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return moves_;
    }
    void moved() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++moves_;
        }
        cv_.notify_all();
    }
    // Until a move after `seen`, or a millisecond.
    void waitPast(uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return moves_ != seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t moves_ = 0;
};

// A producer and a consumer on two threads, the consumer at times slower:
// every sample comes out once, in order, with its delivery's time, whatever
// the sizes and however often the ring runs full.
TEST(AudioRing, OneProducerAndOneConsumerOnTwoThreads) {
    struct Case {
        size_t capacity_frames;
        size_t channels;
        size_t max_deliveries;
        size_t max_delivery_frames;  // deliveries cycle through 1..this
    } cases[] = {
        {7, 1, 3, 7},
        {64, 2, 4, 17},
        {1000, 2, 64, 1000},
        {4096, 6, 512, 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity_frames << " frames of " << c.channels << ", deliveries up to "
                                        << c.max_delivery_frames);
        AudioRing ring(c.capacity_frames, c.channels, c.max_deliveries);
        constexpr int kDeliveries = 20000;
        std::atomic<bool> producer_done{false};
        Moves pushed, popped;
        std::thread producer([&] {
            std::vector<float> d(c.max_delivery_frames * c.channels);
            size_t sample = 0;
            for (int i = 0; i < kDeliveries; ++i) {
                const size_t frames = 1 + static_cast<size_t>(i) % c.max_delivery_frames;
                // Counts modulo 2^20 so that floats stay exact.
                for (size_t s = 0; s < frames * c.channels; ++s) d[s] = static_cast<float>((sample + s) % (1u << 20));
                for (;;) {
                    const uint64_t seen = popped.seen();
                    if (ring.push(d.data(), frames, {i})) break;
                    popped.waitPast(seen);
                }
                pushed.moved();
                sample += frames * c.channels;
            }
            producer_done = true;
        });
        std::vector<float> out(ring.capacityFrames() * c.channels);
        size_t sample = 0;
        bool in_order = true;
        for (int i = 0; i < kDeliveries && in_order;) {
            size_t frames = 0;
            AudioRing::Stamp stamp;
            const uint64_t seen = pushed.seen();
            if (!ring.pop(out.data(), frames, stamp)) {
                pushed.waitPast(seen);
                continue;
            }
            popped.moved();
            in_order = stamp.end_ns == i && frames == 1 + static_cast<size_t>(i) % c.max_delivery_frames;
            for (size_t s = 0; s < frames * c.channels && in_order; ++s)
                in_order = out[s] == static_cast<float>((sample + s) % (1u << 20));
            EXPECT_TRUE(in_order) << "delivery " << i << " of " << frames << " frames at " << stamp.end_ns;
            sample += frames * c.channels;
            if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));  // let it run full
            ++i;
        }
        if (!in_order) {
            // Let the producer finish whatever it was pushing.
            while (!producer_done) {
                size_t frames = 0;
                AudioRing::Stamp stamp;
                if (ring.pop(out.data(), frames, stamp)) popped.moved();
            }
        }
        producer.join();
        EXPECT_TRUE(ring.empty());
    }
}

}  // namespace
