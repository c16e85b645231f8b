#pragma once
// The audio encoder interface. Callers serialise every call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/encode/media_types.h"

namespace app::encode {

class IAudioEncoder {
public:
    struct Config {
        int32_t sample_rate = 48000;  // 0 or less means 48000
        int32_t channels = 2;         // 0 or less means 2
        int32_t bitrate_bps = 160000; // 0 or less means 160000
    };

    virtual ~IAudioEncoder() = default;

    virtual bool initialize(const Config& config, std::string& err) = 0;
    // Interleaved signed 16-bit PCM; `bytes` counts bytes. `pts` is not used:
    // packet times come from the number of samples consumed.
    virtual bool encode_pcm(const uint8_t* data, size_t bytes, int64_t pts, std::string& err) = 0;
    virtual bool poll_packets(std::vector<EncodedPacket>& out, std::string& err) = 0;
    // poll_packets, then encodes everything still buffered as the end of the stream.
    virtual bool drain_packets(std::vector<EncodedPacket>& out, std::string& err) = 0;
    virtual const std::vector<uint8_t>& extradata() const = 0;
    virtual int32_t priming_samples() const = 0;
    virtual void shutdown() = 0;
};

}  // namespace app::encode
