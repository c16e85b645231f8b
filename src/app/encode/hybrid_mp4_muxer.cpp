#include "app/encode/hybrid_mp4_muxer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "platform/libav_log.h"
#include "util/logger.h"

namespace app::encode {

namespace hybrid_mp4_muxer_detail {

constexpr const char* kFragmentedFlags =
    "frag_keyframe+empty_moov+delay_moov+default_base_moof+negative_cts_offsets";
constexpr const char* kFaststartFlags = "faststart";
constexpr int64_t kMaxInterleaveDeltaUs = 1000000;
// The recording's identity rides in the movie header's comment, which every
// MP4 tool keeps and shows as such.
constexpr const char* kRecordingIdPrefix = "corvanta-recording:";
constexpr int kVideoTimescale = 90000;

bool validateConfig(const HybridMp4Muxer::Config& config, std::string& err) {
    if (config.path.empty()) {
        err = "config.path is empty";
        return false;
    }
    if (config.video_width <= 0 || config.video_height <= 0) {
        err = "config.video_width / video_height must be > 0";
        return false;
    }
    if (config.video_fps <= 0) {
        err = "config.video_fps must be > 0";
        return false;
    }
    if (config.video_extradata.empty()) {
        err = "config.video_extradata must contain avcC/hvcC/av1C payload";
        return false;
    }
    const bool rate = config.audio_sample_rate > 0;
    const bool channels = config.audio_channels > 0;
    if (rate != channels) {
        err = "audio_sample_rate and audio_channels must both be > 0 to enable the audio track, or both 0 to "
              "disable it";
        return false;
    }
    if (rate && channels && config.audio_extradata.empty()) {
        err = "audio track requested but audio_extradata is empty";
        return false;
    }
    if (config.audio_priming < 0) {
        err = "config.audio_priming must be >= 0";
        return false;
    }
    return true;
}

bool env_is_enabled(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

AVCodecID codec_id_from_fourcc(const std::string& fourcc) {
    if (fourcc.size() != 4) return AV_CODEC_ID_NONE;
    if (fourcc == "avc1") return AV_CODEC_ID_H264;
    if (fourcc == "hvc1") return AV_CODEC_ID_HEVC;
    if (fourcc == "av01") return AV_CODEC_ID_AV1;
    return AV_CODEC_ID_NONE;
}

AVCodecID audio_codec_id_from_fourcc(const std::string& fourcc) {
    if (fourcc.size() != 4) return AV_CODEC_ID_NONE;
    if (fourcc == "mp4a") return AV_CODEC_ID_AAC;
    return AV_CODEC_ID_NONE;
}

// A copy of `bytes` in a zero-padded buffer, as libavformat expects of
// extradata; false when memory runs out.
bool set_extradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes) {
    auto* data = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!data) return false;
    std::memcpy(data, bytes.data(), bytes.size());
    par->extradata = data;
    par->extradata_size = static_cast<int>(bytes.size());
    return true;
}

bool resolveStream(AVStream* video, AVStream* audio, const EncodedPacket& packet, AVStream*& stream,
                   std::string& err) {
    if (packet.track == 0 && video) {
        stream = video;
        return true;
    }
    if (packet.track == 1 && audio) {
        stream = audio;
        return true;
    }
    err = "packet targets an unknown track: " + std::to_string(packet.track);
    return false;
}

void applyPacketMeta(AVPacket* pkt, const AVStream* stream, const EncodedPacket& packet) {
    pkt->stream_index = stream->index;
    pkt->pts = packet.pts;
    pkt->dts = packet.dts;
    pkt->duration = packet.duration;
    pkt->flags = packet.keyframe ? AV_PKT_FLAG_KEY : 0;
}

void free_payload(void* opaque, uint8_t* /*data*/) { delete static_cast<std::vector<uint8_t>*>(opaque); }

// What one track holds once it is finished, in its stream's time base.
struct TrackSpan {
    bool any = false;
    int64_t first_dts = 0;
    int64_t end_dts = 0;  // last dts plus its duration
};

uint32_t read_u32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t read_u64(const uint8_t* p) { return (uint64_t{read_u32(p)} << 32) | read_u32(p + 4); }

void write_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void write_u64(uint8_t* p, uint64_t v) {
    write_u32(p, static_cast<uint32_t>(v >> 32));
    write_u32(p + 4, static_cast<uint32_t>(v));
}

// One box inside [from, to) of `data`: its type, where its body starts and
// where it ends; false at the end or on a size that does not fit.
struct Box {
    char type[5] = {0};
    size_t body = 0, end = 0;
};

bool next_box(const std::vector<uint8_t>& data, size_t& at, size_t to, Box& box) {
    if (at + 8 > to) return false;
    uint64_t size = read_u32(&data[at]);
    size_t header = 8;
    if (size == 1) {
        if (at + 16 > to) return false;
        size = read_u64(&data[at + 8]);
        header = 16;
    } else if (size == 0) {
        size = to - at;
    }
    if (size < header || size > to - at) return false;
    std::memcpy(box.type, &data[at + 4], 4);
    box.body = at + header;
    box.end = at + static_cast<size_t>(size);
    at = box.end;
    return true;
}

bool find_child(const std::vector<uint8_t>& data, size_t from, size_t to, const char* type, Box& out) {
    Box box;
    for (size_t at = from; next_box(data, at, to, box);) {
        if (std::memcmp(box.type, type, 4) == 0) {
            out = box;
            return true;
        }
    }
    return false;
}

// Writes `value` into a duration field of a full box (version 0: 32 bits at
// `v0`, version 1: 64 bits at `v1`, both offsets into the body); a value
// that a version-0 field cannot hold is left unknown.
void set_duration(std::vector<uint8_t>& data, const Box& box, size_t v0, size_t v1, uint64_t value) {
    if (box.body >= box.end) return;
    const uint8_t version = data[box.body];
    const size_t at = box.body + (version == 1 ? v1 : v0);
    if (at + (version == 1 ? 8 : 4) > box.end) return;
    if (version == 1) {
        write_u64(&data[at], value);
    } else if (value <= 0xFFFFFFFFu) {
        write_u32(&data[at], static_cast<uint32_t>(value));
    }
}

uint32_t full_box_u32(const std::vector<uint8_t>& data, const Box& box, size_t v0, size_t v1) {
    if (box.body >= box.end) return 0;
    const size_t at = box.body + (data[box.body] == 1 ? v1 : v0);
    return at + 4 <= box.end ? read_u32(&data[at]) : 0;
}

// A fragmented file's movie header is written before its first fragment, so
// it says nothing of the length (0 everywhere): a player that does not read
// every fragment, such as a browser streaming the file, takes the first
// fragment for all there is. Once the file
// is finished its length is known: put it in the fields that already hold 0
// (movie, track and media durations), in place, so that no byte moves and
// the fragments, times and edit lists stay as written. `spans` is indexed by
// track id - 1 (the streams' order) with times in `bases`.
bool finish_durations(int fd, const std::vector<TrackSpan>& spans, const std::vector<AVRational>& bases) {
    if (fd < 0) return false;
    // The movie header follows the file-type box (and nothing else large).
    uint64_t moov_at = 0, moov_size = 0, at = 0;
    for (int i = 0; i < 8 && moov_size == 0; ++i) {
        uint8_t header[16];
        if (::pread(fd, header, sizeof(header), static_cast<off_t>(at)) < 8) break;
        uint64_t size = read_u32(header);
        if (size == 1) size = read_u64(header + 8);
        if (size < 8) break;
        if (std::memcmp(header + 4, "moov", 4) == 0) {
            moov_at = at;
            moov_size = size;
        }
        at += size;
    }
    constexpr uint64_t kMaxMovieHeader = uint64_t{16} << 20;
    std::vector<uint8_t> moov(moov_size > 0 && moov_size <= kMaxMovieHeader ? moov_size : 0);
    if (moov.empty() || ::pread(fd, moov.data(), moov.size(), static_cast<off_t>(moov_at)) !=
                            static_cast<ssize_t>(moov.size()))
        return false;
    size_t pos = 0;
    Box whole, mvhd;
    if (!next_box(moov, pos, moov.size(), whole) || !find_child(moov, whole.body, whole.end, "mvhd", mvhd) ||
        mvhd.body + 4 > mvhd.end)
        return false;
    // mvhd: version and flags, creation and modification times, timescale, duration.
    const uint32_t movie_scale = full_box_u32(moov, mvhd, 12, 20);
    uint64_t movie_duration = 0;
    Box trak;
    for (pos = whole.body; movie_scale > 0 && movie_scale <= INT32_MAX && next_box(moov, pos, whole.end, trak);) {
        Box tkhd, mdia, mdhd;
        if (std::memcmp(trak.type, "trak", 4) != 0 || !find_child(moov, trak.body, trak.end, "tkhd", tkhd) ||
            !find_child(moov, trak.body, trak.end, "mdia", mdia) ||
            !find_child(moov, mdia.body, mdia.end, "mdhd", mdhd))
            continue;
        // tkhd: version and flags, two times, then the track id.
        const uint32_t track_id = full_box_u32(moov, tkhd, 12, 20);
        if (track_id == 0 || track_id > spans.size() || !spans[track_id - 1].any) continue;
        const TrackSpan& span = spans[track_id - 1];
        const uint32_t media_scale = full_box_u32(moov, mdhd, 12, 20);
        if (media_scale == 0 || media_scale > INT32_MAX) continue;
        const AVRational media_base{1, static_cast<int>(media_scale)};
        const int64_t media = std::max<int64_t>(
            av_rescale_q_rnd(span.end_dts - span.first_dts, bases[track_id - 1], media_base, AV_ROUND_UP), 0);
        // What the edit list skips at the start is not shown.
        int64_t skipped = 0;
        Box edts, elst;
        if (find_child(moov, trak.body, trak.end, "edts", edts) &&
            find_child(moov, edts.body, edts.end, "elst", elst) && elst.body + 8 <= elst.end &&
            read_u32(&moov[elst.body + 4]) >= 1) {
            const bool wide = moov[elst.body] == 1;
            const size_t entry = elst.body + 8;
            if (entry + (wide ? 16 : 8) <= elst.end) {
                const int64_t media_time = wide ? static_cast<int64_t>(read_u64(&moov[entry + 8]))
                                                : static_cast<int32_t>(read_u32(&moov[entry + 4]));
                skipped = std::max<int64_t>(media_time, 0);
            }
        }
        const auto track_duration = static_cast<uint64_t>(av_rescale_q_rnd(
            std::max<int64_t>(media - skipped, 0), media_base, AVRational{1, static_cast<int>(movie_scale)},
            AV_ROUND_UP));
        set_duration(moov, mdhd, 16, 24, static_cast<uint64_t>(media));
        set_duration(moov, tkhd, 20, 28, track_duration);
        movie_duration = std::max(movie_duration, track_duration);
    }
    set_duration(moov, mvhd, 16, 24, movie_duration);
    // The same number of bytes in the same place, in one write.
    return ::pwrite(fd, moov.data(), moov.size(), static_cast<off_t>(moov_at)) == static_cast<ssize_t>(moov.size());
}

// The file as libavformat writes it: through the descriptor the open made,
// never through its path again (a move, a rename or a second name while it
// is written leaves it the same file; whatever is put at its first path
// since is not it). `pos` is libavformat's place in the file.
struct FileChannel {
    int fd = -1;
    int64_t pos = 0;
};

int channel_write(void* opaque, uint8_t* buf, int size) {
    auto* file = static_cast<FileChannel*>(opaque);
    int error = 0;
    for (int done = 0; done < size;) {
        const ssize_t n = ::pwrite(file->fd, buf + done, static_cast<size_t>(size - done), file->pos + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            return AVERROR(error);
        }
        done += static_cast<int>(n);
    }
    file->pos += size;
    return size;
}

int channel_read(void* opaque, uint8_t* buf, int size) {
    auto* file = static_cast<FileChannel*>(opaque);
    for (;;) {
        const ssize_t n = ::pread(file->fd, buf, static_cast<size_t>(size), file->pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR_EOF;
        file->pos += n;
        return static_cast<int>(n);
    }
}

int64_t channel_seek(void* opaque, int64_t offset, int whence) {
    auto* file = static_cast<FileChannel*>(opaque);
    struct stat info {};
    if ((whence & AVSEEK_SIZE) != 0) return ::fstat(file->fd, &info) == 0 ? info.st_size : AVERROR(errno);
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            file->pos = offset;
            break;
        case SEEK_CUR:
            file->pos += offset;
            break;
        case SEEK_END:
            if (::fstat(file->fd, &info) != 0) return AVERROR(errno);
            file->pos = info.st_size + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    return file->pos;
}

constexpr int kChannelBuffer = 1 << 16;

// An I/O context over `file` (which it does not own), for writing or reading.
AVIOContext* open_channel(FileChannel* file, bool write) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kChannelBuffer));
    if (buffer == nullptr) return nullptr;
    AVIOContext* io = avio_alloc_context(buffer, kChannelBuffer, write ? 1 : 0, file, write ? nullptr : channel_read,
                                         write ? channel_write : nullptr, channel_seek);
    if (io == nullptr) av_free(buffer);
    return io;
}

void free_channel(AVIOContext*& io) {
    if (io == nullptr) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
}

// A second look at the file the muxer writes (the faststart pass reads it
// back to move the movie header to the front): the same descriptor, with a
// place of its own. Any other name is refused.
int channel_io_open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** /*options*/) {
    auto* file = static_cast<FileChannel*>(s->opaque);
    if (file == nullptr || url == nullptr || s->url == nullptr || std::strcmp(url, s->url) != 0 ||
        (flags & AVIO_FLAG_WRITE) != 0)
        return AVERROR(EPERM);
    auto* reader = new FileChannel{file->fd, 0};
    *pb = open_channel(reader, false);
    if (*pb == nullptr) {
        delete reader;
        return AVERROR(ENOMEM);
    }
    return 0;
}

int channel_io_close(AVFormatContext* /*s*/, AVIOContext* pb) {
    if (pb == nullptr) return 0;
    delete static_cast<FileChannel*>(pb->opaque);
    free_channel(pb);
    return 0;
}

// ---- the identity in the movie header --------------------------------------

// Box headers read with pread: the type and where the body starts and ends.
struct FileBox {
    char type[5] = {0};
    uint64_t at = 0, body = 0, end = 0;
};

bool file_box(int fd, uint64_t at, uint64_t limit, FileBox& box) {
    uint8_t header[16];
    const ssize_t got = ::pread(fd, header, sizeof(header), static_cast<off_t>(at));
    if (got < 8) return false;
    uint64_t size = read_u32(header);
    uint64_t length = 8;
    if (size == 1) {
        if (got < 16) return false;
        size = read_u64(header + 8);
        length = 16;
    }
    // A size of 0 (to the end of the file) is no header our writer makes.
    if (size < length || at + size > limit || at + size < at) return false;
    std::memcpy(box.type, header + 4, 4);
    box.at = at;
    box.body = at + length;
    box.end = at + size;
    return true;
}

// The first child of `type` in [from, to) of `data`.
bool child(const std::vector<uint8_t>& data, size_t from, size_t to, const char* type, Box& out) {
    return from <= to && to <= data.size() && find_child(data, from, to, type, out);
}

// Our writer's comment, and its limits: an identity is short and plain.
bool plain_word(const std::string& word, size_t longest) {
    return !word.empty() && word.size() <= longest && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

bool parse_identity(const std::string& comment, RecordingIdentity& out) {
    const std::string prefix = kRecordingIdPrefix;
    if (comment.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = comment.substr(prefix.size());
    const size_t colon = rest.find(':');
    const std::string id = rest.substr(0, colon);
    const std::string secret = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    if (!plain_word(id, 64) || (colon != std::string::npos && !plain_word(secret, 128))) return false;
    out.id = id;
    out.secret = secret;
    return true;
}

}  // namespace hybrid_mp4_muxer_detail

using namespace hybrid_mp4_muxer_detail;

struct HybridMp4Muxer::Impl {
    bool open = false;
    AVFormatContext* context = nullptr;
    AVStream* video = nullptr;
    AVStream* audio = nullptr;
    // Packet times as the encoders stamp them; the streams' own time bases
    // after the header (the MP4 muxer keeps the same ones).
    AVRational video_time_base{1, kVideoTimescale};
    AVRational audio_time_base{1, 1};
    // Audio packets go into the file this much earlier: the track then
    // starts before 0, and the MP4 muxer writes the edit list that skips it.
    int64_t audio_shift = 0;
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> video_packets{0};
    std::atomic<uint64_t> audio_packets{0};
    // Fragmented files only: the MP4 muxer keeps a fragment's samples to
    // itself and hands the whole fragment to the I/O buffer when the next
    // key frame cuts it, so whatever sits in that buffer after a write is a
    // complete fragment (or the header) that belongs on disk now, not when
    // the buffer fills or the file closes.
    bool flush_fragments = false;
    std::string path;
    // Per stream (by index), what has been written, in the stream's time base.
    std::vector<TrackSpan> spans;

    void free_context() {
        if (context) avformat_free_context(context);
        context = nullptr;
        video = nullptr;
        audio = nullptr;
    }

    bool needs_file() const { return context && !(context->oformat->flags & AVFMT_NOFILE); }

    // The file, and libavformat's context over it (the context's `pb`).
    FileChannel channel;
    void close_file() {
        if (context) free_channel(context->pb);
        if (channel.fd >= 0) ::close(channel.fd);
        channel = FileChannel{};
    }

    bool fail(std::string& err, const std::string& text) {
        err = text;
        return false;
    }

    // A failed open gives up the context it made.
    bool abandon(std::string& err, const std::string& text) {
        free_context();
        return fail(err, text);
    }

    bool write(AVPacket* pkt, AVStream* stream, const EncodedPacket& meta, size_t payload, std::string& err);
};

bool HybridMp4Muxer::Impl::write(AVPacket* pkt, AVStream* stream, const EncodedPacket& meta, size_t payload,
                                 std::string& err) {
    applyPacketMeta(pkt, stream, meta);
    if (stream == audio) {
        pkt->pts -= audio_shift;
        pkt->dts -= audio_shift;
    }
    av_packet_rescale_ts(pkt, stream == video ? video_time_base : audio_time_base, stream->time_base);
    TrackSpan span = spans[static_cast<size_t>(stream->index)];
    if (pkt->dts != AV_NOPTS_VALUE) {
        if (!span.any) span.first_dts = pkt->dts;
        span.end_dts = std::max(span.end_dts, pkt->dts + pkt->duration);
        span.any = true;
    }
    const int r = av_interleaved_write_frame(context, pkt);
    av_packet_free(&pkt);
    if (r < 0) return fail(err, "av_interleaved_write_frame failed: " + std::to_string(r));
    spans[static_cast<size_t>(stream->index)] = span;
    // Costs nothing while the buffer is empty, one write per fragment otherwise.
    if (flush_fragments && context->pb) avio_flush(context->pb);
    bytes.fetch_add(payload, std::memory_order_relaxed);
    (stream == video ? video_packets : audio_packets).fetch_add(1, std::memory_order_relaxed);
    return true;
}

HybridMp4Muxer::HybridMp4Muxer() : impl_(std::make_unique<Impl>()) { platform::routeLibavLogs(); }

HybridMp4Muxer::~HybridMp4Muxer() {
    if (impl_->context) close_crash();
}

bool HybridMp4Muxer::open(const Config& config, std::string& err) {
    Impl& m = *impl_;
    if (m.open) return m.fail(err, "HybridMp4Muxer already open");
    if (!validateConfig(config, err)) return false;

    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, nullptr, "mp4", config.path.c_str()) < 0 || !ctx) {
        return m.fail(err, "avformat_alloc_output_context2 failed");
    }
    m.context = ctx;

    AVStream* video = avformat_new_stream(ctx, nullptr);
    if (!video) return m.abandon(err, "avformat_new_stream (video) failed");
    video->id = 0;
    video->time_base = AVRational{1, kVideoTimescale};
    AVCodecParameters* vpar = video->codecpar;
    vpar->codec_type = AVMEDIA_TYPE_VIDEO;
    vpar->codec_id = codec_id_from_fourcc(config.video_fourcc);
    if (vpar->codec_id == AV_CODEC_ID_NONE) return m.abandon(err, "unsupported video fourcc: " + config.video_fourcc);
    vpar->width = config.video_width;
    vpar->height = config.video_height;
    vpar->format = 0;  // YUV 4:2:0 planar
    if (!set_extradata(vpar, config.video_extradata)) return m.abandon(err, "av_mallocz for video extradata failed");
    m.video = video;

    if (config.audio_sample_rate > 0) {
        AVStream* audio = avformat_new_stream(ctx, nullptr);
        if (!audio) return m.abandon(err, "avformat_new_stream (audio) failed");
        audio->id = 1;
        audio->time_base = AVRational{1, config.audio_sample_rate};
        AVCodecParameters* apar = audio->codecpar;
        apar->codec_type = AVMEDIA_TYPE_AUDIO;
        apar->codec_id = audio_codec_id_from_fourcc(config.audio_fourcc);
        if (apar->codec_id == AV_CODEC_ID_NONE)
            return m.abandon(err, "unsupported audio fourcc: " + config.audio_fourcc);
        apar->sample_rate = config.audio_sample_rate;
        av_channel_layout_uninit(&apar->ch_layout);
        apar->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        apar->ch_layout.nb_channels = config.audio_channels;
        if (apar->codec_id == AV_CODEC_ID_AAC) apar->frame_size = 1024;
        if (!set_extradata(apar, config.audio_extradata))
            return m.abandon(err, "av_mallocz for audio extradata failed");
        m.audio = audio;
        m.audio_time_base = audio->time_base;
    }
    m.audio_shift = m.audio ? config.audio_priming : 0;

    // Opened here, once: a recording is this user's alone (0600 less the
    // umask, where libavformat would make it readable by everyone), and
    // libavformat writes it through this descriptor to the end, so that the
    // close finishes the very file the recording wrote wherever it lies by
    // then (see FileChannel).
    if (m.needs_file()) {
        const int fd = ::open(config.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            return m.abandon(err, "cannot open " + config.path + " for writing: " + std::strerror(error));
        }
        m.channel = FileChannel{fd, 0};
        ctx->pb = open_channel(&m.channel, true);
        if (ctx->pb == nullptr) {
            m.close_file();
            return m.abandon(err, "out of memory for the writer of " + config.path);
        }
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        ctx->opaque = &m.channel;
        ctx->io_open = channel_io_open;
        ctx->io_close2 = channel_io_close;
    }

    if (!config.recording_id.empty()) {
        const std::string comment = kRecordingIdPrefix + config.recording_id +
                                    (config.recording_secret.empty() ? "" : ":" + config.recording_secret);
        av_dict_set(&ctx->metadata, "comment", comment.c_str(), 0);
    }

    const bool faststart = env_is_enabled("CORVANTA_MP4_FASTSTART") || env_is_enabled("CORVANTA_MP4_FASTSTART_LEGACY");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", faststart ? kFaststartFlags : kFragmentedFlags, 0);
    av_dict_set(&options, "brand", "mp42", 0);
    ctx->max_interleave_delta = kMaxInterleaveDeltaUs;

    const int r = avformat_write_header(ctx, &options);
    av_dict_free(&options);
    if (r < 0) {
        m.close_file();
        return m.abandon(err, "avformat_write_header failed");
    }
    m.flush_fragments = !faststart && m.needs_file();
    m.path = config.path;
    m.spans.assign(ctx->nb_streams, TrackSpan{});
    m.open = true;
    return true;
}

bool HybridMp4Muxer::write_packet(EncodedPacket&& packet, std::string& err) {
    Impl& m = *impl_;
    if (!m.open || !m.context) return m.fail(err, "HybridMp4Muxer not open");
    AVStream* stream = nullptr;
    if (!resolveStream(m.video, m.audio, packet, stream, err)) return false;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return m.fail(err, "av_packet_alloc failed");

    auto* holder = new std::vector<uint8_t>(std::move(packet.data));
    packet.data.clear();
    const size_t payload = holder->size();
    AVBufferRef* buffer = av_buffer_create(holder->data(), payload, free_payload, holder, 0);
    if (!buffer) {
        delete holder;
        av_packet_free(&pkt);
        return m.fail(err, "av_buffer_create failed");
    }
    pkt->buf = buffer;
    pkt->data = buffer->data;
    pkt->size = static_cast<int>(payload);
    return m.write(pkt, stream, packet, payload, err);
}

bool HybridMp4Muxer::write_packet(const EncodedPacket& packet, std::string& err) {
    Impl& m = *impl_;
    if (!m.open || !m.context) return m.fail(err, "HybridMp4Muxer not open");
    AVStream* stream = nullptr;
    if (!resolveStream(m.video, m.audio, packet, stream, err)) return false;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return m.fail(err, "av_packet_alloc failed");
    if (av_new_packet(pkt, static_cast<int>(packet.data.size())) < 0) {
        av_packet_free(&pkt);
        return m.fail(err, "av_new_packet failed");
    }
    if (!packet.data.empty()) std::memcpy(pkt->data, packet.data.data(), packet.data.size());
    return m.write(pkt, stream, packet, packet.data.size(), err);
}

bool HybridMp4Muxer::close_clean(std::string& err) {
    Impl& m = *impl_;
    if (!m.open || !m.context) return m.fail(err, "HybridMp4Muxer not open");
    int r = av_write_trailer(m.context);
    if (m.context->pb) {
        avio_flush(m.context->pb);
        if (r >= 0 && m.context->pb->error < 0) r = m.context->pb->error;
    }
    std::vector<AVRational> bases;
    for (unsigned i = 0; i < m.context->nb_streams; ++i) bases.push_back(m.context->streams[i]->time_base);
    // A file that cannot take its length stays as it is: complete, only
    // without its length up front.
    if (r >= 0 && m.flush_fragments && !finish_durations(m.channel.fd, m.spans, bases))
        LOG_WARN("mp4: could not write the length into the header of " + m.path);
    m.close_file();
    m.free_context();
    m.open = false;
    if (r < 0) return m.fail(err, "av_write_trailer failed: " + std::to_string(r));
    return true;
}

void HybridMp4Muxer::close_crash() {
    Impl& m = *impl_;
    if (m.context) {
        if (m.context->pb) avio_flush(m.context->pb);
        m.close_file();
        m.free_context();
    }
    m.open = false;
}

void HybridMp4Muxer::follow(const std::string& path) {
    if (impl_->open) impl_->path = path;
}

bool HybridMp4Muxer::is_open() const { return impl_->open; }
uint64_t HybridMp4Muxer::bytes_written() const { return impl_->bytes.load(std::memory_order_relaxed); }
uint64_t HybridMp4Muxer::video_samples_written() const { return impl_->video_packets.load(std::memory_order_relaxed); }
uint64_t HybridMp4Muxer::audio_samples_written() const { return impl_->audio_packets.load(std::memory_order_relaxed); }

bool read_recording_identity(int fd, RecordingIdentity& out) {
    out = RecordingIdentity{};
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto size = static_cast<uint64_t>(info.st_size);
    // The file-type box first, then at most a little free space, then the
    // movie header: where our writer puts them.
    FileBox box;
    constexpr uint64_t kFileTypeLimit = 4096;
    if (!file_box(fd, 0, size, box) || std::memcmp(box.type, "ftyp", 4) != 0 || box.end > kFileTypeLimit)
        return false;
    for (int skipped = 0;; ++skipped) {
        if (skipped > 4 || !file_box(fd, box.end, size, box)) return false;
        if (std::memcmp(box.type, "moov", 4) == 0) break;
        if (std::memcmp(box.type, "free", 4) != 0 && std::memcmp(box.type, "skip", 4) != 0 &&
            std::memcmp(box.type, "wide", 4) != 0)
            return false;
    }
    // The movie header's user data, found by the children's headers alone: a
    // finished classic file's header holds every sample's place, and is not
    // read whole for a few bytes.
    const FileBox moov = box;
    FileBox udta;
    bool found = false;
    for (uint64_t at = moov.body, n = 0; at < moov.end && n < 256 && !found; at = udta.end, ++n) {
        if (!file_box(fd, at, moov.end, udta)) return false;
        found = std::memcmp(udta.type, "udta", 4) == 0;
    }
    constexpr uint64_t kUserDataLimit = 65536;
    if (!found || udta.end - udta.at > kUserDataLimit) return false;
    std::vector<uint8_t> data(static_cast<size_t>(udta.end - udta.at));
    if (::pread(fd, data.data(), data.size(), static_cast<off_t>(udta.at)) != static_cast<ssize_t>(data.size()))
        return false;
    // udta > meta (a full box) > ilst > the comment > its data box: type and
    // locale, then the text.
    Box user, meta, list, comment, value;
    size_t pos = 0;
    if (!next_box(data, pos, data.size(), user) || !child(data, user.body, user.end, "meta", meta) ||
        !child(data, meta.body + 4, meta.end, "ilst", list) ||
        !child(data, list.body, list.end, "\xA9" "cmt", comment) ||
        !child(data, comment.body, comment.end, "data", value) || value.body + 8 > value.end)
        return false;
    const std::string text(data.begin() + static_cast<std::ptrdiff_t>(value.body + 8),
                           data.begin() + static_cast<std::ptrdiff_t>(value.end));
    return parse_identity(text, out);
}

Mp4Video mp4_video(const std::string& path, std::string& err, RecordingIdentity* identity) {
    if (identity != nullptr) *identity = RecordingIdentity{};
    // What lies at `path` is looked at before it is opened, and what was
    // opened is checked to be that: a FIFO's open would wait for a writer,
    // a device's could do anything, and a link leads to a file not ours.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        const int error = errno;
        err = "cannot read " + path + ": " + std::strerror(error);
        return error == ENOENT || error == ENOTDIR ? Mp4Video::None : Mp4Video::Unknown;
    }
    if (!S_ISREG(info.st_mode)) {
        err = path + " is not a regular file";
        return Mp4Video::None;
    }
    if (info.st_size == 0) {
        err = path + " is empty";
        return Mp4Video::None;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        err = "cannot open " + path + " as MP4: " + std::strerror(error);
        return error == ENOENT || error == ELOOP ? Mp4Video::None : Mp4Video::Unknown;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != info.st_dev ||
        opened.st_ino != info.st_ino) {
        ::close(fd);
        err = path + " changed while it was opened";
        return Mp4Video::Unknown;
    }
    if (identity != nullptr) read_recording_identity(fd, *identity);
    // libavformat reads the very file that was checked, through this
    // process's link to the descriptor.
    const std::string checked = "/proc/self/fd/" + std::to_string(fd);
    platform::routeLibavLogs();
    auto text = [](int rc) {
        char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, buffer, sizeof(buffer));
        return std::string(buffer);
    };
    // Only what the file's bytes say is an answer about its content; an
    // error of the moment (EMFILE, ENOMEM, EIO, EACCES) says nothing of it.
    auto contentSays = [](int rc) {
        return rc == AVERROR_INVALIDDATA || rc == AVERROR_EOF || rc == AVERROR(ENOENT) ||
               rc == AVERROR_STREAM_NOT_FOUND;
    };
    AVFormatContext* ctx = nullptr;
    const AVInputFormat* mp4 = av_find_input_format("mp4");
    if (const int rc = avformat_open_input(&ctx, checked.c_str(), mp4, nullptr); rc < 0) {
        ::close(fd);
        err = "cannot open " + path + " as MP4: " + text(rc);
        return contentSays(rc) ? Mp4Video::None : Mp4Video::Unknown;
    }
    ::close(fd);
    Mp4Video result = Mp4Video::None;
    const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) {
        err = path + " has no video track";
        if (!contentSays(video)) {
            err += " (" + text(video) + ")";
            result = Mp4Video::Unknown;
        }
    } else {
        AVPacket* packet = av_packet_alloc();
        if (packet == nullptr) {
            err = "cannot read " + path + ": out of memory";
            result = Mp4Video::Unknown;
        }
        // The first packets may be audio's; a video sample soon follows in a
        // file of ours, whose fragments start at video key frames.
        for (int read = 0; packet != nullptr && read < 256 && result == Mp4Video::None; ++read) {
            const int rc = av_read_frame(ctx, packet);
            if (rc < 0) {
                if (!contentSays(rc)) {
                    err = "cannot read " + path + ": " + text(rc);
                    result = Mp4Video::Unknown;
                }
                break;
            }
            if (packet->stream_index == video && packet->size > 0) result = Mp4Video::Holds;
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        if (result == Mp4Video::None) err = path + " holds no video sample";
    }
    avformat_close_input(&ctx);
    return result;
}

}  // namespace app::encode
