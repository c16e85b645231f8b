#include "support/mp4_readback.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace corvanta_test {

double Mp4Stream::seconds() const {
    if (pts.empty()) return 0;
    const int64_t first = *std::min_element(pts.begin(), pts.end());
    int64_t end = 0;
    for (size_t i = 0; i < pts.size(); ++i) end = std::max(end, pts[i] + durations[i]);
    return static_cast<double>(end - first) * av_q2d(time_base);
}

const Mp4Stream* Mp4Info::of(AVMediaType type) const {
    for (const auto& s : streams)
        if (s.type == type) return &s;
    return nullptr;
}

Mp4Info readMp4(const std::string& path) {
    Mp4Info out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(ctx, nullptr) < 0) {
        avformat_close_input(&ctx);
        return out;
    }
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
        s.extradata.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
        out.streams.push_back(s);
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        Mp4Stream& s = out.streams[static_cast<size_t>(pkt->stream_index)];
        s.pts.push_back(pkt->pts);
        s.dts.push_back(pkt->dts);
        s.durations.push_back(pkt->duration);
        s.key.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
        s.sizes.push_back(pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

bool decodeFrames(const std::string& path, AVMediaType type,
                  const std::function<void(const AVFrame& frame, AVRational time_base)>& frame) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(ctx, nullptr) < 0) {
        avformat_close_input(&ctx);
        return false;
    }
    const int index = av_find_best_stream(ctx, type, -1, -1, nullptr, 0);
    const AVCodec* codec = index >= 0 ? avcodec_find_decoder(ctx->streams[index]->codecpar->codec_id) : nullptr;
    AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!dec || avcodec_parameters_to_context(dec, ctx->streams[index]->codecpar) < 0 ||
        avcodec_open2(dec, codec, nullptr) < 0) {
        avcodec_free_context(&dec);
        avformat_close_input(&ctx);
        return false;
    }
    const AVRational base = ctx->streams[index]->time_base;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(dec, decoded) == 0) frame(*decoded, base);
    };
    while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(dec, pkt) == 0) drain();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    av_frame_free(&decoded);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&ctx);
    return true;
}

std::vector<int16_t> decodeAudio(const std::string& path, int& channels) {
    std::vector<int16_t> out;
    channels = 0;
    decodeFrames(path, AVMEDIA_TYPE_AUDIO, [&](const AVFrame& frame, AVRational base) {
        channels = frame.ch_layout.nb_channels;
        // What lies before time 0 is not played: the encoder's delay, which
        // the edit list skips (in a fragmented file the decoder still hands
        // it over, placed before 0).
        int from = 0;
        if (frame.best_effort_timestamp != AV_NOPTS_VALUE && frame.best_effort_timestamp < 0 && frame.sample_rate > 0)
            from = static_cast<int>(std::min<int64_t>(
                av_rescale_q(-frame.best_effort_timestamp, base, AVRational{1, frame.sample_rate}), frame.nb_samples));
        // The AAC decoder gives planar floats.
        for (int i = from; i < frame.nb_samples; ++i)
            for (int c = 0; c < channels; ++c) {
                float v = reinterpret_cast<const float*>(frame.extended_data[c])[i];
                out.push_back(static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
            }
    });
    return out;
}

}  // namespace corvanta_test
