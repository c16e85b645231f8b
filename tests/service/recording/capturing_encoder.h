#pragma once
// An audio encoder for the mixer's tests: it keeps every sample it is given
// (under `lock` when one is given, for a reader on another thread; only the
// first of every `keep_one_of` interleaved channels, for a long mix) and
// runs `before` ahead of each call (to hold the mix's thread, say).

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/encode/audio_encoder.h"

namespace recording_test {

class CapturingEncoder final : public app::encode::IAudioEncoder {
public:
    explicit CapturingEncoder(std::vector<int16_t>& pcm, std::mutex* lock = nullptr,
                              std::function<void(int call)> before = {}, size_t keep_one_of = 1)
        : pcm_(pcm), lock_(lock), before_(std::move(before)), keep_one_of_(keep_one_of) {}
    bool initialize(const Config&, std::string&) override { return true; }
    bool encode_pcm(const uint8_t* data, size_t bytes, int64_t, std::string&) override {
        if (before_) before_(++calls_);
        const auto* s = reinterpret_cast<const int16_t*>(data);
        std::unique_lock<std::mutex> held;
        if (lock_ != nullptr) held = std::unique_lock<std::mutex>(*lock_);
        for (size_t i = 0; i < bytes / sizeof(int16_t); i += keep_one_of_) pcm_.push_back(s[i]);
        return true;
    }
    bool poll_packets(std::vector<app::encode::EncodedPacket>&, std::string&) override { return true; }
    bool drain_packets(std::vector<app::encode::EncodedPacket>&, std::string&) override { return true; }
    const std::vector<uint8_t>& extradata() const override { return extradata_; }
    int32_t priming_samples() const override { return 0; }
    void shutdown() override {}

private:
    std::vector<int16_t>& pcm_;
    std::mutex* lock_;
    std::function<void(int call)> before_;
    const size_t keep_one_of_;
    int calls_ = 0;
    std::vector<uint8_t> extradata_;
};

}  // namespace recording_test
