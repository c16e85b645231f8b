#include "app/encode/h264_encoder.h"

#include <algorithm>

#include "app/encode/nal_util.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/x264_session.h"
#include "util/logger.h"

namespace app::encode {

namespace h264_encoder_detail {

constexpr int32_t kTimescale = 90000;
constexpr int32_t kDefaultFps = 60;
constexpr int32_t kDefaultBitrateKbps = 15000;

int32_t clamp_kbps(int32_t kbps) {
    return std::clamp(kbps, int32_t{1}, H264Encoder::kMaxBitrateKbps);
}

int64_t time_in_90k(const platform::MediaTime& time) {
    if (!time.isValid()) return 0;
    return platform::convertScale(time, kTimescale).value;
}

// Runs on the session's thread.
void compression_output_cb(void* refcon, int32_t status, const platform::H264EncodedSample* sample) {
    auto* encoder = static_cast<H264Encoder*>(refcon);
    if (status != 0) {
        encoder->note_async_error(status);
        return;
    }
    if (sample == nullptr) return;  // dropped frame

    const bool keyframe = !(sample->has_attachments && sample->not_sync);
    if (keyframe) {
        const uint8_t* sps = nullptr;
        const uint8_t* pps = nullptr;
        size_t sps_size = 0;
        size_t pps_size = 0;
        size_t count = 0;
        if (sample->parameterSetAtIndex(0, &sps, &sps_size, &count) == 0 && count >= 2 &&
            sample->parameterSetAtIndex(1, &pps, &pps_size, nullptr) == 0) {
            encoder->set_extradata_if_empty(build_avcc(std::vector<uint8_t>(sps, sps + sps_size),
                                                       std::vector<uint8_t>(pps, pps + pps_size)));
        }
    }

    if (sample->data == nullptr) return;
    const int64_t pts = time_in_90k(sample->pts);
    const int64_t dts = sample->dts.isValid() ? time_in_90k(sample->dts) : pts;
    const int64_t duration = sample->duration.isNumeric() ? time_in_90k(sample->duration) : 0;
    encoder->on_encoded_sample(sample->data, sample->size, pts, dts, duration, keyframe);
}

}  // namespace h264_encoder_detail

using namespace h264_encoder_detail;

VideoEncoderCaps H264Encoder::builtin_caps() {
    VideoEncoderCaps caps;
    caps.accepts_d3d11_texture = false;
    caps.supports_dynamic_bitrate = true;
    caps.supports_roi = false;
    caps.supports_hdr = false;
    caps.supported_codecs = {"h264"};
    return caps;
}

H264Encoder::H264Encoder() = default;

H264Encoder::~H264Encoder() { shutdown(); }

bool H264Encoder::initialize(const EncoderSettings& settings, std::string& err) {
    using platform::H264Property;
    if (initialized) {
        err = "H264Encoder already initialized";
        return false;
    }
    if (settings.width < 1 || settings.height < 1) {
        err = "invalid encoder dimensions";
        return false;
    }
    width = settings.width;
    height = settings.height;
    fps = settings.fps >= 1 ? settings.fps : kDefaultFps;
    frame_duration = kTimescale / fps;

    // A new run starts clean: nothing of an earlier session may reach it.
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        pending_packets.clear();
        avcc.clear();
        async_error.clear();
    }

    int32_t status = 0;
    auto created = platform::H264CompressionSession::create(width, height, compression_output_cb, this, status);
    if (!created || status != 0) {
        err = "x264 encoder session could not be created (status " + std::to_string(status) + ")";
        return false;
    }

    const int32_t keyframe_interval = settings.keyframe_interval >= 1 ? settings.keyframe_interval : 2 * fps;
    const int32_t kbps = settings.bitrate_kbps >= 1 ? clamp_kbps(settings.bitrate_kbps) : kDefaultBitrateKbps;
    // Property results are not checked: a session that refuses one still encodes.
    created->setProperty(H264Property::RealTime, 1);
    created->setProperty(H264Property::AllowFrameReordering, settings.b_frames >= 1 ? 1 : 0);
    created->setProperty(H264Property::ProfileLevel, platform::kH264ProfileHighAutoLevel);
    created->setProperty(H264Property::MaxKeyFrameInterval, keyframe_interval);
    created->setProperty(H264Property::ExpectedFrameRate, fps);
    created->setProperty(H264Property::AverageBitRate, static_cast<int64_t>(kbps) * 1000);
    created->setProperty(H264Property::ColorPrimaries, platform::kH264ColorITU_R_709_2);
    created->setProperty(H264Property::TransferFunction, platform::kH264ColorITU_R_709_2);
    created->setProperty(H264Property::YCbCrMatrix, platform::kH264ColorITU_R_709_2);

    created->prepareToEncodeFrames();
    session = std::move(created);
    initialized = true;

    LOG_INFO("H264Encoder (libx264) initialized " + std::to_string(width) + "x" + std::to_string(height) + "@" +
             std::to_string(fps));
    return true;
}

bool H264Encoder::encode(const EncodeFrame& frame, std::string& err) {
    if (!initialized || !session) {
        err = "encoder not initialized";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (!async_error.empty()) {
            err = async_error;
            return false;
        }
    }
    auto* buffer = static_cast<platform::PixelBuffer*>(frame.gpu.native_texture);
    if (buffer == nullptr) {
        err = "EncodeFrame.gpu.native_texture is not a pixel buffer";
        return false;
    }
    const int32_t status =
        session->encodeFrame(buffer, platform::MediaTime::make(frame.pts, kTimescale),
                             platform::MediaTime::make(frame_duration, kTimescale), frame.force_keyframe);
    if (status != 0) {
        err = "x264 could not take the frame (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

void H264Encoder::on_encoded_sample(const uint8_t* data, size_t size, int64_t pts, int64_t dts,
                                    int64_t duration, bool keyframe) {
    EncodedPacket packet;
    packet.data.assign(data, data + size);
    packet.pts = pts;
    packet.dts = dts;
    packet.duration = duration != 0 ? duration : frame_duration;
    packet.track = 0;
    packet.keyframe = keyframe;
    std::lock_guard<std::mutex> lock(queue_mutex);
    pending_packets.push_back(std::move(packet));
}

void H264Encoder::note_async_error(int32_t status) {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (!async_error.empty()) return;
    async_error = "x264 encode error (status " + std::to_string(status) + ")";
    LOG_ERROR("H264Encoder (libx264): " + async_error);
}

void H264Encoder::set_extradata_if_empty(std::vector<uint8_t> record) {
    if (record.empty()) return;
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (avcc.empty()) avcc = std::move(record);
}

bool H264Encoder::poll_packets(std::vector<EncodedPacket>& out, std::string& err, bool /*flush*/) {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (!async_error.empty()) {
        err = async_error;
        return false;
    }
    out.reserve(out.size() + pending_packets.size());
    for (EncodedPacket& packet : pending_packets) out.push_back(std::move(packet));
    pending_packets.clear();
    return true;
}

bool H264Encoder::get_extradata(std::vector<uint8_t>& out) const {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (avcc.empty()) return false;
    out = avcc;
    return true;
}

void H264Encoder::shutdown() {
    if (session) {
        // Every delayed frame's callback runs before this returns.
        session->completeFrames();
        session->invalidate();
        session.reset();
    }
    initialized = false;
}

bool H264Encoder::update_bitrate(int32_t kbps) {
    if (!initialized || kbps <= 0 || !session) return false;
    return session->setProperty(platform::H264Property::AverageBitRate,
                                static_cast<int64_t>(clamp_kbps(kbps)) * 1000) == 0;
}

}  // namespace app::encode
