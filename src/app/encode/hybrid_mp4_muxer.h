#pragma once
// The MP4 writer: one H.264 (or HEVC or AV1) video track and an optional AAC
// track from already-encoded packets, over libavformat. By default a
// fragmented MP4 whose fragments start at video key frames, so that every
// fragment written stays readable when the file is never finished;
// CORVANTA_MP4_FASTSTART=1 (or CORVANTA_MP4_FASTSTART_LEGACY=1) writes a
// classic MP4 with the movie header in front instead.
//
// Threads: no lock; the owner serialises every call. The counters are
// atomics that another thread may read at any time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/encode/media_types.h"

namespace app::encode {

class HybridMp4Muxer {
public:
    struct Config {
        std::string path;
        int32_t video_width = 0;
        int32_t video_height = 0;
        int32_t video_fps = 60;
        std::string video_fourcc = "avc1";
        std::vector<uint8_t> video_extradata;
        int32_t audio_sample_rate = 0;
        int32_t audio_channels = 0;
        std::string audio_fourcc = "mp4a";
        std::vector<uint8_t> audio_extradata;
        // The AAC encoder's delay, in samples: the audio track's first
        // samples hold no sound. An edit list leaves them out, so that the
        // first sound the encoder was given plays at time 0, with the
        // picture stamped 0. Audio packets come with the encoder's own
        // stamps (the first at 0).
        int32_t audio_priming = 0;
        // The recording this file is: written into the movie header with the
        // first bytes, so that every copy and every move of the file carries
        // it (read_recording_identity reads it back). Empty: none.
        std::string recording_id;
        // Beside the identity: what only the writer and the state store know,
        // so that a file made elsewhere that names the identity is told
        // apart from the recording. Empty: none.
        std::string recording_secret;
    };

    HybridMp4Muxer();
    // An open file is closed without its trailer, as close_crash does.
    ~HybridMp4Muxer();
    HybridMp4Muxer(const HybridMp4Muxer&) = delete;
    HybridMp4Muxer& operator=(const HybridMp4Muxer&) = delete;

    bool open(const Config& config, std::string& err);
    // Takes the payload without copying; the packet's data is empty afterwards
    // unless the packet was refused before that point.
    bool write_packet(EncodedPacket&& packet, std::string& err);
    bool write_packet(const EncodedPacket& packet, std::string& err);
    // Writes the trailer; a fragmented file then gets its length written into
    // the movie header it began with (no byte moves), for players that do not
    // read every fragment. Everything goes through the descriptor the open
    // made: the file is finished wherever it lies now, under whatever name,
    // and nothing put at its first path since is ever touched.
    bool close_clean(std::string& err);
    void close_crash();
    // The open file now lies at `path` (its folder was renamed or moved
    // aside): what the log says of it.
    void follow(const std::string& path);

    bool is_open() const;
    uint64_t bytes_written() const;
    uint64_t video_samples_written() const;
    uint64_t audio_samples_written() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// What a recording's file holds, as far as reading it can tell.
enum class Mp4Video {
    Holds,    // an MP4 that plays: it opens and yields a video packet
    None,     // missing, empty, not an MP4, or an MP4 without a video sample
    Unknown,  // could not be read now (out of descriptors or memory, an I/O
              // error, no permission): nothing is known of its content
};

// The recording a file says it is, as read_recording_identity finds it.
struct RecordingIdentity {
    std::string id;      // empty: the file names none
    std::string secret;  // empty: none (files of versions before the secret)
};

// The identity our writer put in the file: the comment of the movie header
// that directly follows the file-type box (free space between them
// allowed), where our writer puts it with the file's first bytes. A comment
// anywhere else (a movie header at the end, as other tools write it) or of
// another form names nothing. False, with `out` cleared, when the file
// names none or cannot be read. Reads a few small pieces at most, whatever
// the file's size.
bool read_recording_identity(int fd, RecordingIdentity& out);

// A fragmented file cut short by a crash still holds video, from its first
// fragment. `err` says why for None and Unknown. Only a regular file is read
// (never through a link at `path`, and nothing that is a FIFO or a device
// is opened); anything else is None. With `identity`, the recording the
// writer named in the file (read_recording_identity; empty when none).
Mp4Video mp4_video(const std::string& path, std::string& err, RecordingIdentity* identity = nullptr);

}  // namespace app::encode
