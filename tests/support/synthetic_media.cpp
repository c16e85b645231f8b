#include "support/synthetic_media.h"

#include <cmath>

#include "platform/pixel_buffer.h"

namespace corvanta_test {

void paintFrame(platform::PixelBuffer* buffer, int frame) {
    buffer->lockBaseAddress(false);
    for (int y = 0; y < buffer->height(); ++y) {
        uint8_t* row = buffer->baseAddress() + static_cast<size_t>(y) * buffer->bytesPerRow();
        for (int x = 0; x < buffer->width(); ++x) {
            const uint32_t v = static_cast<uint32_t>(x * 2654435761u ^ y * 40503u ^ frame * 977u);
            row[4 * x + 0] = static_cast<uint8_t>(v);
            row[4 * x + 1] = static_cast<uint8_t>(v >> 8);
            row[4 * x + 2] = static_cast<uint8_t>(x + frame);
            row[4 * x + 3] = 255;
        }
    }
    buffer->unlockBaseAddress(false);
}

std::vector<int16_t> tonePcm16(size_t frames, int channels, double hz, int rate) {
    const auto ch = static_cast<size_t>(channels);
    std::vector<int16_t> pcm(frames * ch);
    for (size_t n = 0; n < frames; ++n) {
        const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * n / rate));
        for (size_t c = 0; c < ch; ++c) pcm[n * ch + c] = s;
    }
    return pcm;
}

std::vector<uint8_t> tonePcm16Bytes(size_t frames, int channels, double hz, int rate) {
    const std::vector<int16_t> samples = tonePcm16(frames, channels, hz, rate);
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto s = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<uint8_t>(s & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(s >> 8);
    }
    return bytes;
}

}  // namespace corvanta_test
