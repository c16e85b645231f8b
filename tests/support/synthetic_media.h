#pragma once
// Deterministic test media: frames for the video encoders and tones for the
// audio paths, the same wherever a test needs them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {
class PixelBuffer;
}

namespace corvanta_test {

// Fills a BGRA buffer with content that changes in every pixel from frame to
// frame (noise an encoder cannot shrink to nothing).
void paintFrame(platform::PixelBuffer* buffer, int frame);

// Interleaved 16-bit samples of a sine tone at amplitude 8000, the same in
// every channel.
std::vector<int16_t> tonePcm16(size_t frames, int channels, double hz = 440.0, int rate = 48000);
// The same samples as little-endian bytes, as a raw PCM stream carries them.
std::vector<uint8_t> tonePcm16Bytes(size_t frames, int channels, double hz = 440.0, int rate = 48000);

}  // namespace corvanta_test
