#include "platform/pace_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <climits>

#include "util/logger.h"

namespace platform {

PaceResampler::PaceResampler(int rate, int channels)
    : rate_(std::max(rate, 1)), channels_(static_cast<size_t>(std::clamp(channels, 1, 64))) {}

PaceResampler::~PaceResampler() {
    if (ctx_) swr_free(&ctx_);
}

bool PaceResampler::start() {
    if (ctx_) return true;
    if (failed_) return false;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, static_cast<int>(channels_));
    SwrContext* ctx = nullptr;
    int rc = swr_alloc_set_opts2(&ctx, &layout, AV_SAMPLE_FMT_S16, rate_, &layout, AV_SAMPLE_FMT_S16, rate_, 0,
                                 nullptr);
    av_channel_layout_uninit(&layout);
    // Resampling at one rate, so that the compensation has a filter to steer.
    if (rc >= 0 && ctx) rc = av_opt_set_int(ctx, "flags", SWR_FLAG_RESAMPLE, 0);
    if (rc >= 0 && ctx) rc = av_opt_set_double(ctx, "cutoff", 1.0, 0);
    if (rc >= 0 && ctx) rc = av_opt_set_sample_fmt(ctx, "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
    if (rc >= 0 && ctx) rc = swr_init(ctx);
    if (rc < 0 || !ctx) {
        if (ctx) swr_free(&ctx);
        LOG_WARN("audio: cannot set up drift correction; the stream is taken as it comes");
        failed_ = true;
        return false;
    }
    ctx_ = ctx;
    return true;
}

void PaceResampler::process(std::vector<int16_t>& samples) {
    if (!ctx_) return;
    const size_t frames = samples.size() / channels_;
    const int capacity = swr_get_out_samples(ctx_, static_cast<int>(frames));
    out_.resize(static_cast<size_t>(std::max(capacity, 0)) * channels_);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(out_.data())};
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(samples.data())};
    const int made = swr_convert(ctx_, out, capacity, in, static_cast<int>(frames));
    out_.resize(static_cast<size_t>(std::max(made, 0)) * channels_);
    samples.swap(out_);
}

bool PaceResampler::setPace(int64_t frames, int64_t over) {
    if (frames == 0 && !ctx_) return true;  // nothing asked of a stream taken as it comes
    if (!start()) return false;
    const auto delta = static_cast<int>(std::clamp<int64_t>(frames, INT_MIN / 2, INT_MAX / 2));
    const auto distance = static_cast<int>(std::clamp<int64_t>(over, 1, INT_MAX / 2));
    return swr_set_compensation(ctx_, delta, delta == 0 ? 0 : distance) >= 0;
}

int64_t PaceResampler::held() const { return ctx_ ? swr_get_delay(ctx_, rate_) : 0; }

}  // namespace platform
