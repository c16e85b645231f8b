#pragma once
// Takes a sound source's deliveries on a thread of its own, as the mix does,
// and keeps what was its sound: the samples of each stream while it was
// the one the source's switches named, in the order they came. SourceTee
// keeps the same on the way through to the mix, so a test can tell what the
// capture took in from what the mix made of it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sound_source.h"
#include "support/audio_analysis.h"
#include "support/test_env.h"

namespace corvanta_test {

class SourceTap {
public:
    SourceTap(std::shared_ptr<platform::SoundSource> source, int channels)
        : source_(std::move(source)), channels_(static_cast<size_t>(channels)) {
        thread_ = std::thread([this] {
            std::vector<float> samples;
            std::vector<platform::SoundSource::Switch> taken;
            platform::SoundSource::Delivery d;
            while (running_) {
                // The switches first: a delivery pulled after one may belong to it.
                taken.clear();
                source_->takeSwitches(taken);
                {
                    std::lock_guard<std::mutex> lock(m_);
                    for (const auto& sw : taken) current_ = sw.stream;
                }
                while (source_->pull(samples, d)) {
                    std::lock_guard<std::mutex> lock(m_);
                    ++deliveries_;
                    if (d.stream != current_) continue;
                    for (size_t i = 0; i < d.frames * channels_; ++i)
                        sound_.push_back(static_cast<int16_t>(samples[i] * 32767.0f));
                    arrivals_.emplace_back(std::chrono::steady_clock::now(), sound_.size() / channels_);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~SourceTap() { stop(); }
    SourceTap(const SourceTap&) = delete;
    SourceTap& operator=(const SourceTap&) = delete;

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // The source's sound so far (interleaved).
    std::vector<int16_t> sound() {
        std::lock_guard<std::mutex> lock(m_);
        return sound_;
    }
    size_t frames() {
        std::lock_guard<std::mutex> lock(m_);
        return sound_.size() / channels_;
    }
    // Whether the last 100 ms of its sound (at 48 kHz) hold the tone.
    bool hears(double frequency) {
        std::lock_guard<std::mutex> lock(m_);
        if (sound_.size() < channels_ * 4800) return false;
        std::vector<double> left;
        for (size_t i = sound_.size() - channels_ * 4800; i < sound_.size(); i += channels_) left.push_back(sound_[i]);
        return toneShare(left, frequency, 48000) > 0.8;
    }
    bool waitToHear(double frequency, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitFor([&] { return hears(frequency); }, timeout);
    }
    // Frames of its sound that had come by `t`.
    size_t framesBy(std::chrono::steady_clock::time_point t) {
        std::lock_guard<std::mutex> lock(m_);
        size_t n = 0;
        for (const auto& [when, frames] : arrivals_)
            if (when <= t) n = frames;
        return n;
    }

private:
    std::shared_ptr<platform::SoundSource> source_;
    const size_t channels_;
    std::atomic<bool> running_{true};
    std::mutex m_;
    uint64_t current_ = 0;
    std::vector<int16_t> sound_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> arrivals_;
    uint64_t deliveries_ = 0;
    std::thread thread_;
};

// Passes a source on unchanged and keeps a copy of each of its streams'
// sound as its taker (the mix) pulled it.
class SourceTee final : public platform::SoundSource {
public:
    SourceTee(std::shared_ptr<platform::SoundSource> source, int channels)
        : source_(std::move(source)), channels_(static_cast<size_t>(channels)) {}

    bool pull(std::vector<float>& samples, Delivery& out) override {
        if (!source_->pull(samples, out)) return false;
        std::lock_guard<std::mutex> lock(m_);
        std::vector<int16_t>& sound = sound_[out.stream];
        for (size_t i = 0; i < out.frames * channels_; ++i)
            sound.push_back(static_cast<int16_t>(samples[i] * 32767.0f));
        return true;
    }
    void takeSwitches(std::vector<Switch>& out) override { source_->takeSwitches(out); }
    bool missing() const override { return source_->missing(); }

    // Each stream's sound (interleaved), by stream id.
    std::map<uint64_t, std::vector<int16_t>> sound() {
        std::lock_guard<std::mutex> lock(m_);
        return sound_;
    }

private:
    std::shared_ptr<platform::SoundSource> source_;
    const size_t channels_;
    std::mutex m_;
    std::map<uint64_t, std::vector<int16_t>> sound_;
};

}  // namespace corvanta_test
