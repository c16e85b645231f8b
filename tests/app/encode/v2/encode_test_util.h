#pragma once
// Helpers shared by the encoder and MP4 writer tests: painted frames, a short
// real H.264 stream and a real AAC stream.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/encode/v2/audiotoolbox_aac_encoder.h"
#include "app/encode/v2/media_types.h"
#include "app/encode/v2/video_encoder.h"
#include "platform/pixel_buffer.h"

namespace encode_test {

// Content that changes in every pixel from frame to frame.
inline void paint(platform::PixelBuffer* buffer, int frame) {
    buffer->lockBaseAddress(false);
    for (int y = 0; y < buffer->height(); ++y) {
        uint8_t* row = buffer->baseAddress() + static_cast<size_t>(y) * buffer->bytesPerRow();
        for (int x = 0; x < buffer->width(); ++x) {
            const uint32_t v = static_cast<uint32_t>(x * 2654435761u ^ y * 40503u ^ frame * 977u);
            row[4 * x + 0] = static_cast<uint8_t>(v);
            row[4 * x + 1] = static_cast<uint8_t>((y + 2 * frame) & 0xFF);
            row[4 * x + 2] = static_cast<uint8_t>((x + frame) & 0xFF);
            row[4 * x + 3] = 255;
        }
    }
    buffer->unlockBaseAddress(false);
}

// Encodes `count` frames starting at index `first` (pts = index * 90000/fps).
inline bool encode_frames(app::encode::v2::IVideoEncoder& encoder, int width, int height, int fps, int first,
                          int count, std::string& err) {
    for (int i = first; i < first + count; ++i) {
        platform::PixelBufferRef buffer = platform::PixelBufferRef::adopt(platform::PixelBuffer::create(width, height));
        paint(buffer.get(), i);
        app::encode::v2::EncodeFrame frame;
        frame.width = width;
        frame.height = height;
        frame.pts = static_cast<int64_t>(i) * 90000 / fps;
        frame.gpu.native_texture = buffer.get();
        if (!encoder.encode(frame, err)) return false;
    }
    return true;
}

struct VideoStream {
    std::vector<app::encode::v2::EncodedPacket> packets;
    std::vector<uint8_t> avcc;
};

inline app::encode::v2::EncoderSettings settings(int width, int height, int fps, int keyint, int b_frames = 0,
                                                 int kbps = 2000) {
    app::encode::v2::EncoderSettings s;
    s.width = width;
    s.height = height;
    s.fps = fps;
    s.bitrate_kbps = kbps;
    s.keyframe_interval = keyint;
    s.b_frames = b_frames;
    return s;
}

// `frames` frames of 160x120 at `fps` through the registry's default encoder.
VideoStream make_video(int frames, int fps, int keyint, int b_frames = 0);

// `seconds` of a 440 Hz tone at 48000 Hz stereo through the AAC encoder.
std::vector<app::encode::v2::EncodedPacket> make_audio(double seconds, std::vector<uint8_t>& asc);

inline std::vector<uint8_t> tone_pcm(size_t frames, int channels, int rate = 48000) {
    std::vector<uint8_t> pcm(frames * channels * 2);
    for (size_t n = 0; n < frames; ++n) {
        const auto s = static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * n / rate)));
        for (int c = 0; c < channels; ++c) {
            pcm[(n * channels + c) * 2] = static_cast<uint8_t>(s & 0xFF);
            pcm[(n * channels + c) * 2 + 1] = static_cast<uint8_t>(s >> 8);
        }
    }
    return pcm;
}

}  // namespace encode_test
