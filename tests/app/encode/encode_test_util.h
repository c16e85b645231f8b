#pragma once
// Helpers shared by the encoder and MP4 writer tests: encoded painted frames,
// a short real H.264 stream and a real AAC stream.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/encode/aac_encoder.h"
#include "app/encode/media_types.h"
#include "app/encode/video_encoder.h"
#include "platform/pixel_buffer.h"
#include "support/synthetic_media.h"

namespace encode_test {

// What frame `index` shows.
using Painter = std::function<void(platform::PixelBuffer* buffer, int index)>;

// Encodes `count` frames starting at index `first` (pts = index * 90000/fps).
inline bool encode_frames(app::encode::IVideoEncoder& encoder, int width, int height, int fps, int first,
                          int count, std::string& err, const Painter& paint = corvanta_test::paintFrame) {
    for (int i = first; i < first + count; ++i) {
        platform::PixelBufferRef buffer = platform::PixelBufferRef::adopt(platform::PixelBuffer::create(width, height));
        paint(buffer.get(), i);
        app::encode::EncodeFrame frame;
        frame.width = width;
        frame.height = height;
        frame.pts = static_cast<int64_t>(i) * 90000 / fps;
        frame.gpu.native_texture = buffer.get();
        if (!encoder.encode(frame, err)) return false;
    }
    return true;
}

struct VideoStream {
    std::vector<app::encode::EncodedPacket> packets;
    std::vector<uint8_t> avcc;
};

inline app::encode::EncoderSettings settings(int width, int height, int fps, int keyint, int b_frames = 0,
                                             int kbps = 2000) {
    app::encode::EncoderSettings s;
    s.width = width;
    s.height = height;
    s.fps = fps;
    s.bitrate_kbps = kbps;
    s.keyframe_interval = keyint;
    s.b_frames = b_frames;
    return s;
}

// `frames` frames of 160x120 at `fps` through the registry's default encoder.
VideoStream make_video(int frames, int fps, int keyint, int b_frames = 0,
                       const Painter& paint = corvanta_test::paintFrame);

// `seconds` of a 440 Hz tone at 48000 Hz stereo through the AAC encoder.
std::vector<app::encode::EncodedPacket> make_audio(double seconds, std::vector<uint8_t>& asc);
// Interleaved 16-bit stereo samples at 48000 Hz through the AAC encoder,
// whose delay goes to `priming`.
std::vector<app::encode::EncodedPacket> make_audio(const std::vector<int16_t>& pcm, std::vector<uint8_t>& asc,
                                                   int32_t& priming);

}  // namespace encode_test
