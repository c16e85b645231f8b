#include "platform/audio_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <vector>

namespace platform {

AudioResampler::~AudioResampler() {
    if (ctx_) swr_free(&ctx_);
}

bool AudioResampler::configure(int inRate, int inChannels, int outRate, int outChannels, std::string& err) {
    if (ctx_) swr_free(&ctx_);
    if (inRate < 1 || outRate < 1 || inChannels < 1 || outChannels < 1 || inChannels > 64 || outChannels > 64) {
        err = "invalid conversion " + std::to_string(inRate) + " Hz x" + std::to_string(inChannels) + " -> " +
              std::to_string(outRate) + " Hz x" + std::to_string(outChannels);
        return false;
    }
    AVChannelLayout in_layout, out_layout;
    av_channel_layout_default(&in_layout, inChannels);
    av_channel_layout_default(&out_layout, outChannels);
    SwrContext* ctx = nullptr;
    int rc = swr_alloc_set_opts2(&ctx, &out_layout, AV_SAMPLE_FMT_FLTP, outRate, &in_layout, AV_SAMPLE_FMT_FLT,
                                 inRate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (rc < 0 || !ctx) {
        err = "cannot create the audio converter";
        return false;
    }
    std::vector<double> matrix(static_cast<size_t>(outChannels) * static_cast<size_t>(inChannels), 0.0);
    for (int c = 0; c < outChannels; ++c) {
        int from = c < inChannels ? c : inChannels - 1;
        matrix[static_cast<size_t>(c) * static_cast<size_t>(inChannels) + static_cast<size_t>(from)] = 1.0;
    }
    rc = swr_set_matrix(ctx, matrix.data(), inChannels);
    if (rc >= 0) rc = swr_init(ctx);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(rc, text, sizeof(text));
        err = std::string("cannot set up the audio converter: ") + text;
        swr_free(&ctx);
        return false;
    }
    ctx_ = ctx;
    out_rate_ = outRate;
    out_channels_ = outChannels;
    return true;
}

long AudioResampler::convert(const float* input, size_t inputFrames, float* const* outPlanes, size_t capacity) {
    if (!ctx_ || inputFrames > static_cast<size_t>(INT32_MAX) || capacity > static_cast<size_t>(INT32_MAX)) return -1;
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(input)};
    int n = swr_convert(ctx_, reinterpret_cast<uint8_t**>(const_cast<float**>(outPlanes)), static_cast<int>(capacity),
                        in, static_cast<int>(inputFrames));
    return n < 0 ? -1 : n;
}

}  // namespace platform
