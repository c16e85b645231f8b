#pragma once
// Plain records that carry video and audio through the pipeline: the frame
// handed to a video encoder, its settings, the encoded packet that both
// encoders hand to the MP4 writer, and the encoder capability record.

#include <cstdint>
#include <string>
#include <vector>

#include "app/encode/gpu/gpu_types.h"

namespace app::encode {

// One encoded access unit. Video payloads are length-prefixed NAL units
// (4-byte big-endian lengths); audio payloads are raw AAC access units.
// Video times are in 1/90000 s, audio times in samples.
struct EncodedPacket {
    std::vector<uint8_t> data;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    int32_t track = 0;  // 0 video, 1 audio
    bool keyframe = false;
};

struct EncodeFrame {
    int32_t width = 0;
    int32_t height = 0;
    int64_t pts = 0;  // 1/90000 s
    bool force_keyframe = false;
    gpu::GpuFrameHandle gpu;
};

struct EncoderSettings {
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 60;             // below 1 means 60
    int32_t bitrate_kbps = 15000; // below 1 means 15000
    int32_t keyframe_interval = 0;  // below 1 means twice the frame rate
    int32_t b_frames = 0;         // 1 or more allows frame reordering
};

struct VideoEncoderCaps {
    bool accepts_d3d11_texture = false;
    bool supports_dynamic_bitrate = false;
    bool supports_roi = false;
    bool supports_hdr = false;
    std::vector<std::string> supported_codecs;
};

struct VideoEncoderDescriptor {
    std::string id;
    VideoEncoderCaps caps;
};

}  // namespace app::encode
