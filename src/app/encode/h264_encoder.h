#pragma once
// The H.264 encoder: an IVideoEncoder over the platform's compression session
// (High profile, real time). Finished frames arrive on the session's thread,
// become EncodedPackets (track 0, 1/90000 s) in a locked queue, and the first
// key frame's parameter sets become the avcC record the MP4 writer needs. An
// error reported asynchronously is kept and fails every later encode/poll.
//
// Threads: initialize, encode, update_bitrate and shutdown come from one
// caller thread at a time; poll_packets and get_extradata from any thread;
// the output callback runs on the session's thread. queue_mutex guards
// pending_packets, avcc and async_error.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/encode/video_encoder.h"

namespace platform {
class H264CompressionSession;
struct H264EncodedSample;
}  // namespace platform

namespace app::encode {

class H264Encoder : public IVideoEncoder {
public:
    static constexpr const char* kId = "videotoolbox_h264_tex";
    // The largest rate the session's 32-bit bit/s property can carry.
    static constexpr int32_t kMaxBitrateKbps = 2147483;

    static VideoEncoderCaps builtin_caps();

    H264Encoder();
    ~H264Encoder() override;

    const char* id() const override { return kId; }
    VideoEncoderCaps caps() const override { return builtin_caps(); }
    bool initialize(const EncoderSettings& settings, std::string& err) override;
    bool encode(const EncodeFrame& frame, std::string& err) override;
    bool poll_packets(std::vector<EncodedPacket>& out, std::string& err, bool flush) override;
    bool get_extradata(std::vector<uint8_t>& out) const override;
    void shutdown() override;
    bool update_bitrate(int32_t kbps) override;

    // Called from the session's output callback.
    void on_encoded_sample(const uint8_t* data, size_t size, int64_t pts, int64_t dts, int64_t duration,
                           bool keyframe);
    void note_async_error(int32_t status);
    void set_extradata_if_empty(std::vector<uint8_t> record);

private:
    std::unique_ptr<platform::H264CompressionSession> session;
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 60;
    int64_t frame_duration = 1500;
    bool initialized = false;
    mutable std::mutex queue_mutex;
    std::vector<EncodedPacket> pending_packets;
    std::vector<uint8_t> avcc;
    std::string async_error;
};

}  // namespace app::encode
