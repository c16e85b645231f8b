#pragma once
// What libavformat reads back from a written MP4: streams, their packets,
// and the audio track decoded, for tests of the writer and the
// recording session.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace corvanta_test {

struct Mp4Stream {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0, sample_rate = 0, channels = 0;
    AVRational time_base{0, 1};
    std::vector<uint8_t> extradata;
    std::vector<int64_t> pts, dts, durations;
    std::vector<bool> key;
    std::vector<int> sizes;

    // Seconds from the first packet's start to the last packet's end.
    double seconds() const;
};

struct Mp4Info {
    bool opened = false;  // opened and its streams analysed
    std::vector<Mp4Stream> streams;

    const Mp4Stream* of(AVMediaType type) const;
};

// Reads the container only (no decoding), so packets of any content count.
Mp4Info readMp4(const std::string& path);

// Decodes the file's (best) stream of `type`, handing each frame with the
// stream's time base to `frame`; false when there is none or it cannot be
// decoded.
bool decodeFrames(const std::string& path, AVMediaType type,
                  const std::function<void(const AVFrame& frame, AVRational time_base)>& frame);

// The audio track decoded to interleaved 16-bit samples from the file's time
// 0 on, as a player plays it; empty when there is none.
std::vector<int16_t> decodeAudio(const std::string& path, int& channels);

}  // namespace corvanta_test
