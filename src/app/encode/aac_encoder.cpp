#include "app/encode/aac_encoder.h"

#include <algorithm>

#include "platform/aac_converter.h"
#include "util/logger.h"

namespace app::encode {

namespace aac_encoder_detail {

constexpr int32_t kNoDataYet = 0x706E6F64;  // 'pnod'
constexpr int32_t kFramesPerPacket = platform::AacConverter::kFramesPerPacket;
constexpr size_t kOutputBufferBytes = 8192;

struct InputContext {
    const std::vector<uint8_t>* pcm;
    size_t* consumed;
    int32_t bytes_per_frame;
    bool end_of_stream;
};

// Called by the converter inside fillComplexBuffer. Hands out PCM in place;
// the bytes stay in `pcm` until drain_internal compacts it.
int32_t input_proc(void* context, uint32_t* io_frames, const int16_t** data) {
    auto* ctx = static_cast<InputContext*>(context);
    const size_t available = (ctx->pcm->size() - *ctx->consumed) / static_cast<size_t>(ctx->bytes_per_frame);
    if (available > 0) {
        const size_t n = std::min<size_t>(*io_frames, available);
        *data = reinterpret_cast<const int16_t*>(ctx->pcm->data() + *ctx->consumed);
        *ctx->consumed += n * static_cast<size_t>(ctx->bytes_per_frame);
        *io_frames = static_cast<uint32_t>(n);
        return 0;
    }
    *io_frames = 0;
    *data = nullptr;
    // Zero frames without an error is the end of the stream; with one, the
    // converter returns it and continues at the next call.
    return ctx->end_of_stream ? 0 : kNoDataYet;
}

}  // namespace aac_encoder_detail

using namespace aac_encoder_detail;

AacEncoder::AacEncoder() : priming(platform::AacConverter::kPrimingFrames) {}

AacEncoder::~AacEncoder() = default;

std::vector<uint8_t> AacEncoder::audio_specific_config(int32_t rate, int32_t channel_count) {
    const int index = platform::aac_sampling_frequency_index(rate);
    if (index < 0) return {};
    const uint8_t object_type = 2;  // AAC LC
    const uint8_t b0 = static_cast<uint8_t>((object_type << 3) | (index >> 1));
    const uint8_t b1 = static_cast<uint8_t>(((index & 1) << 7) | ((channel_count & 0xF) << 3));
    return {b0, b1};
}

bool AacEncoder::initialize(const Config& config, std::string& err) {
    if (initialized) {
        err = "AacEncoder already initialized";
        return false;
    }
    sample_rate = config.sample_rate > 0 ? config.sample_rate : 48000;
    channels = config.channels > 0 ? config.channels : 2;
    bytes_per_frame = 2 * channels;

    // The 2-byte configuration can name only the standard rates; any other
    // rate would be written as a different one and play at the wrong speed.
    std::vector<uint8_t> config_bytes = audio_specific_config(sample_rate, channels);
    if (config_bytes.empty()) {
        err = "AAC sample rate " + std::to_string(sample_rate) + " Hz is not supported";
        return false;
    }

    int32_t status = 0;
    std::unique_ptr<platform::AacConverter> created =
        platform::AacConverter::create(sample_rate, channels, status);
    if (!created || status != 0) {
        err = "AAC encoder (libavcodec aac) could not be opened (status " + std::to_string(status) + ")";
        return false;
    }
    const int32_t bitrate = config.bitrate_bps > 0 ? config.bitrate_bps : 160000;
    created->setEncodeBitRate(static_cast<uint32_t>(bitrate));

    converter = std::move(created);
    out_buffer.assign(kOutputBufferBytes, 0);
    asc = std::move(config_bytes);
    pcm.clear();
    consumed = 0;
    next_pts = 0;
    initialized = true;

    LOG_INFO("AacEncoder (libavcodec aac) initialized " + std::to_string(sample_rate) + "Hz " + std::to_string(channels) +
             "ch " + std::to_string(bitrate) + "bps");
    return true;
}

bool AacEncoder::encode_pcm(const uint8_t* data, size_t bytes, int64_t /*pts*/, std::string& err) {
    if (!initialized) {
        err = "AAC encoder not initialized";
        return false;
    }
    if (data != nullptr && bytes > 0) pcm.insert(pcm.end(), data, data + bytes);
    // Packets made by a failed call are dropped; those queued before stay.
    const size_t queued = packets.size();
    if (drain_internal(packets, false, err)) return true;
    packets.resize(queued);
    return false;
}

bool AacEncoder::drain_internal(std::vector<EncodedPacket>& out, bool end_of_stream, std::string& err) {
    InputContext context{&pcm, &consumed, bytes_per_frame, end_of_stream};
    for (;;) {
        if (!end_of_stream) {
            const size_t frames = (pcm.size() - consumed) / static_cast<size_t>(bytes_per_frame);
            if (frames < static_cast<size_t>(kFramesPerPacket)) break;
        }
        uint32_t packet_count = 1;
        uint32_t packet_bytes = 0;
        const int32_t status = converter->fillComplexBuffer(input_proc, &context, &packet_count, out_buffer.data(),
                                                            static_cast<uint32_t>(out_buffer.size()), &packet_bytes);
        if (status != 0 && status != kNoDataYet) {
            err = "AAC encoder (libavcodec aac) failed (status " + std::to_string(status) + ")";
            return false;
        }
        if (packet_count == 0) break;
        const size_t n = packet_bytes != 0 ? packet_bytes : out_buffer.size();
        EncodedPacket packet;
        packet.data.assign(out_buffer.begin(), out_buffer.begin() + static_cast<std::ptrdiff_t>(n));
        packet.pts = next_pts;
        packet.dts = next_pts;
        packet.duration = kFramesPerPacket;
        packet.track = 1;
        packet.keyframe = true;
        out.push_back(std::move(packet));
        next_pts += kFramesPerPacket;
        if (status == kNoDataYet) break;
    }
    pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(consumed));
    consumed = 0;
    return true;
}

bool AacEncoder::poll_packets(std::vector<EncodedPacket>& out, std::string& /*err*/) {
    for (EncodedPacket& packet : packets) out.push_back(std::move(packet));
    packets.clear();
    return true;
}

bool AacEncoder::drain_packets(std::vector<EncodedPacket>& out, std::string& err) {
    poll_packets(out, err);
    if (!initialized) return true;
    return drain_internal(out, true, err);
}

void AacEncoder::shutdown() {
    converter.reset();
    initialized = false;
}

}  // namespace app::encode
