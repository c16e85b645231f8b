#pragma once
// What the recording tests read back: the MP4 (streams and packets through
// libavformat, the audio decoded through libavcodec), the input-event CSV
// and the log.

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "support/test_env.h"
#include "util/logger.h"

namespace recording_test {

struct Mp4Stream {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0, sample_rate = 0, channels = 0;
    AVRational time_base{0, 1};
    std::vector<int64_t> pts;
    std::vector<int64_t> durations;
    std::vector<bool> key;

    // Seconds from the first packet's start to the last packet's end.
    double seconds() const {
        if (pts.empty()) return 0;
        int64_t first = *std::min_element(pts.begin(), pts.end());
        int64_t end = 0;
        for (size_t i = 0; i < pts.size(); ++i) end = std::max(end, pts[i] + durations[i]);
        return static_cast<double>(end - first) * av_q2d(time_base);
    }
};

struct Mp4Info {
    bool opened = false;
    std::vector<Mp4Stream> streams;
    // Packets in file order: (stream index, pts).
    std::vector<std::pair<int, int64_t>> order;

    const Mp4Stream* of(AVMediaType type) const {
        for (const auto& s : streams)
            if (s.type == type) return &s;
        return nullptr;
    }
};

// Reads the container only (no decoding), so packets of any content count.
inline Mp4Info readMp4(const std::string& path) {
    Mp4Info out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
    out.opened = true;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        Mp4Stream s;
        s.type = st->codecpar->codec_type;
        s.codec = st->codecpar->codec_id;
        s.width = st->codecpar->width;
        s.height = st->codecpar->height;
        s.sample_rate = st->codecpar->sample_rate;
        s.channels = st->codecpar->ch_layout.nb_channels;
        s.time_base = st->time_base;
        out.streams.push_back(s);
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        Mp4Stream& s = out.streams[static_cast<size_t>(pkt->stream_index)];
        s.pts.push_back(pkt->pts);
        s.durations.push_back(pkt->duration);
        s.key.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
        out.order.emplace_back(pkt->stream_index, pkt->pts);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

// The audio track decoded to interleaved 16-bit samples; empty when there is none.
inline std::vector<int16_t> decodeAudio(const std::string& path, int& channels) {
    std::vector<int16_t> out;
    channels = 0;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
    int index = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodec* codec = index >= 0 ? avcodec_find_decoder(ctx->streams[index]->codecpar->codec_id) : nullptr;
    AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!dec || avcodec_parameters_to_context(dec, ctx->streams[index]->codecpar) < 0 ||
        avcodec_open2(dec, codec, nullptr) < 0) {
        avcodec_free_context(&dec);
        avformat_close_input(&ctx);
        return out;
    }
    channels = dec->ch_layout.nb_channels;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            // The AAC decoder gives planar floats.
            for (int i = 0; i < frame->nb_samples; ++i)
                for (int c = 0; c < channels; ++c) {
                    float v = reinterpret_cast<const float*>(frame->extended_data[c])[i];
                    out.push_back(static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
                }
        }
    };
    while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(dec, pkt) == 0) drain();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&ctx);
    return out;
}

struct CsvRow {
    uint64_t frame = 0;
    std::string type;
    std::string args;  // unquoted
};

// Data rows of an input-event CSV (frame_number,timestamp,event_type,event_args).
inline std::vector<CsvRow> readCsv(const std::string& path, std::string* header = nullptr) {
    std::vector<CsvRow> rows;
    std::istringstream in(corvanta_test::readFile(path));
    std::string line;
    if (std::getline(in, line) && header) *header = line;
    while (std::getline(in, line)) {
        const size_t a = line.find(',');
        const size_t b = line.find(',', a + 1);
        const size_t c = line.find(',', b + 1);
        if (c == std::string::npos) continue;
        CsvRow row;
        row.frame = std::stoull(line.substr(0, a));
        row.type = line.substr(b + 1, c - b - 1);
        std::string args = line.substr(c + 1);
        if (args.size() >= 2 && args.front() == '"' && args.back() == '"') {
            args = args.substr(1, args.size() - 2);
            std::string unquoted;
            for (size_t i = 0; i < args.size(); ++i) {
                unquoted += args[i];
                if (args[i] == '"' && i + 1 < args.size() && args[i + 1] == '"') ++i;
            }
            args = unquoted;
        }
        row.args = args;
        rows.push_back(row);
    }
    return rows;
}

// The process-wide logger in a directory of its own; `since` gives what was
// written after a mark, so a test looks only at its own lines.
class LogWatch {
public:
    LogWatch() : mark_(text().size()) {}
    static std::string text() {
        static corvanta_test::TempDir dir;
        util::LocalLogOptions options;
        options.log_directory = dir.str();
        return corvanta_test::readFile(util::Logger::getInstance(options).getLogFilePath());
    }
    std::string since() const {
        std::string all = text();
        return mark_ <= all.size() ? all.substr(mark_) : all;
    }
    bool has(const std::string& needle) const { return since().find(needle) != std::string::npos; }
    // Position of a line in the new text; npos when absent.
    size_t at(const std::string& needle) const { return since().find(needle); }

private:
    size_t mark_;
};

}  // namespace recording_test
