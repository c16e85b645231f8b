#pragma once
// The AAC-LC encoder: an IAudioEncoder over the platform's audio converter.
// Buffers the PCM it is given, encodes every complete 1024-frame packet at
// once, stamps packets by counting samples (the caller's times are ignored)
// and gives the 2-byte AudioSpecificConfig for the MP4 writer.
//
// Threads: no lock and no thread of its own; the user serialises every call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/encode/audio_encoder.h"

namespace platform {
class AacConverter;
}

namespace app::encode {

class AacEncoder : public IAudioEncoder {
public:
    AacEncoder();
    ~AacEncoder() override;

    bool initialize(const Config& config, std::string& err) override;
    bool encode_pcm(const uint8_t* data, size_t bytes, int64_t pts, std::string& err) override;
    bool poll_packets(std::vector<EncodedPacket>& out, std::string& err) override;
    bool drain_packets(std::vector<EncodedPacket>& out, std::string& err) override;
    const std::vector<uint8_t>& extradata() const override { return asc; }
    int32_t priming_samples() const override { return priming; }
    void shutdown() override;

    // The 2-byte AudioSpecificConfig of AAC-LC; empty for a sample rate that
    // has no sampling-frequency index.
    static std::vector<uint8_t> audio_specific_config(int32_t sample_rate, int32_t channels);

private:
    bool drain_internal(std::vector<EncodedPacket>& out, bool end_of_stream, std::string& err);

    std::unique_ptr<platform::AacConverter> converter;
    int32_t sample_rate = 48000;
    int32_t channels = 2;
    int32_t bytes_per_frame = 4;
    int32_t priming;
    bool initialized = false;
    std::vector<uint8_t> pcm;
    size_t consumed = 0;
    int64_t next_pts = 0;
    std::vector<uint8_t> asc;
    std::vector<EncodedPacket> packets;
    // Where the converter writes each packet; made once, not per call.
    std::vector<uint8_t> out_buffer;
};

}  // namespace app::encode
