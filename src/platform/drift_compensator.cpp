#include "platform/drift_compensator.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdlib>

#include "util/logger.h"

namespace platform {

using namespace drift_compensator_detail;

DriftCompensator::DriftCompensator(int rate, int channels)
    : rate_(std::max(rate, 1)), channels_(static_cast<size_t>(std::clamp(channels, 1, 64))) {}

bool DriftCompensator::startResampling() {
    AVChannelLayout layout;
    av_channel_layout_default(&layout, static_cast<int>(channels_));
    SwrContext* ctx = nullptr;
    int rc = swr_alloc_set_opts2(&ctx, &layout, AV_SAMPLE_FMT_S16, rate_, &layout, AV_SAMPLE_FMT_S16, rate_, 0,
                                 nullptr);
    av_channel_layout_uninit(&layout);
    // Resampling at one rate, so that the compensation has a filter to
    // steer. Cut off at the band's edge and in float, the filter keeps every
    // sample exactly as it is while no correction is asked for.
    if (rc >= 0 && ctx) rc = av_opt_set_int(ctx, "flags", SWR_FLAG_RESAMPLE, 0);
    if (rc >= 0 && ctx) rc = av_opt_set_double(ctx, "cutoff", 1.0, 0);
    if (rc >= 0 && ctx) rc = av_opt_set_sample_fmt(ctx, "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
    if (rc >= 0 && ctx) rc = swr_init(ctx);
    if (rc < 0 || !ctx) {
        if (ctx) swr_free(&ctx);
        if (!warned_) LOG_WARN("audio: cannot set up drift correction; the stream is taken as it comes");
        warned_ = true;
        return false;
    }
    ctx_ = ctx;
    return true;
}

DriftCompensator::~DriftCompensator() {
    if (ctx_) swr_free(&ctx_);
}

void DriftCompensator::follow(std::vector<int16_t>& samples, int64_t arrival_end) {
    const size_t frames = samples.size() / channels_;
    const auto count = static_cast<int64_t>(frames);
    if (!started_) {
        started_ = true;
        origin_ = arrival_end - count;
        received_ = 0;
        sent_ = 0;
        have_window_ = false;
        have_previous_ = false;
        have_reference_ = false;
        correction_ppm_ = 0;
    }
    // Reckoned before this batch counts as received or sent.
    const int64_t lag = (arrival_end - origin_) - (received_ + count);
    if (!have_window_) {
        have_window_ = true;
        window_from_ = arrival_end;
        window_least_ = lag;
    } else if (arrival_end - window_from_ >= rate_) {
        // Nothing came for more than a window (a stall): the window before
        // says nothing of the stream now.
        if (arrival_end - window_from_ >= 2 * static_cast<int64_t>(rate_)) have_previous_ = false;
        windowEnded();
        window_from_ = arrival_end;
        window_least_ = lag;
    } else {
        window_least_ = std::min(window_least_, lag);
    }
    received_ += count;

    if (!ctx_) {
        sent_ += count;
        end_ = arrival_end;
        return;
    }
    const int capacity = swr_get_out_samples(ctx_, static_cast<int>(frames));
    out_.resize(static_cast<size_t>(std::max(capacity, 0)) * channels_);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(out_.data())};
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(samples.data())};
    const int made = swr_convert(ctx_, out, capacity, in, static_cast<int>(frames));
    out_.resize(static_cast<size_t>(std::max(made, 0)) * channels_);
    samples.swap(out_);
    sent_ += std::max(made, 0);
    // The filter holds the newest few frames back; what came out ended that much earlier.
    end_ = arrival_end - swr_get_delay(ctx_, rate_);
}

int64_t DriftCompensator::stretch(int64_t frames) {
    if (frames < 0) {
        const int64_t took = std::min(-frames, stretch_waiting_);
        stretch_waiting_ -= took;
        return -took;
    }
    if (frames == 0 || (!ctx_ && !startResampling())) return 0;
    stretch_waiting_ += frames;
    return frames;
}

int64_t DriftCompensator::stretching() const {
    // The part under way is spread evenly over a second of the stream.
    const int64_t done = std::clamp<int64_t>(received_ - stretch_part_from_, 0, rate_);
    return stretch_waiting_ + stretch_part_ - stretch_part_ * done / rate_;
}

int64_t DriftCompensator::added() const {
    // What the filter holds counts as sent; its own delay is a constant the base takes out.
    return sent_ + (ctx_ ? swr_get_delay(ctx_, rate_) : 0) - received_;
}

void DriftCompensator::windowEnded() {
    const int64_t least = have_previous_ ? std::min(previous_least_, window_least_) : window_least_;
    previous_least_ = window_least_;
    have_previous_ = true;
    if (!have_reference_) {
        have_reference_ = true;
        reference_ = least;
        last_least_ = least;
        added_base_ = added();
        return;
    }
    const int64_t step = least - last_least_;
    if (std::llabs(step) > kStepMs * rate_ / 1000) reference_ += step;
    last_least_ = least;
    // What the stream has drifted, less what has been added or taken since
    // for it (a stretch adds for lost samples, which the lag never saw).
    const int64_t error = (least - reference_) - (added() - added_base_ - stretched_);
    const int64_t cap = std::max<int64_t>(1, static_cast<int64_t>(rate_) * kMaxCorrectionPpm / 1000000);
    const int64_t delta = std::clamp(error, -cap, cap);
    if (!ctx_) {
        // Until the first correction the samples go through as they come.
        // With no correction the filter keeps every sample as it is, so
        // starting it changes nothing but how many frames it holds; it then
        // gathers a second of history before it corrects anything.
        if (delta != 0) startResampling();
        return;
    }
    const int64_t part = std::min(stretch_waiting_, std::max<int64_t>(1, rate_ * kMaxStretchPpm / 1000000));
    // Spread over the next second, when the next reckoning comes.
    if (swr_set_compensation(ctx_, static_cast<int>(delta + part), rate_) < 0) {
        stretch_part_ = 0;
        return;
    }
    correction_ppm_ = static_cast<double>(delta) * 1e6 / rate_;
    stretch_waiting_ -= part;
    stretch_part_ = part;
    stretch_part_from_ = received_;
    stretched_ += part;
}

}  // namespace platform
