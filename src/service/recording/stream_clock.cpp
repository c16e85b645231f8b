#include "service/recording/stream_clock.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "platform/capture_timeline.h"
#include "platform/pace_resampler.h"

namespace corvanta::service {

namespace stream_clock_detail {

namespace {

int64_t framesOf(std::chrono::nanoseconds span, int rate) { return span.count() * rate / 1'000'000'000; }

std::vector<float> monoOf(const std::vector<int16_t>& samples, size_t channels) {
    std::vector<float> out(samples.size() / channels);
    for (size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
        out[i] = sum;
    }
    return out;
}

// The lag within [least, most] at which `x` best repeats itself, judged on
// `window` frames at its newest end (`at_end`) or its oldest; what there
// is when it is too short for that.
size_t periodOf(const std::vector<float>& x, bool at_end, size_t least, size_t most, size_t window) {
    const size_t n = x.size();
    if (n < 2 * least) return n;
    most = std::min(most, n - least);
    window = std::min(window, n - most);
    size_t best = least;
    double best_score = -2;
    for (size_t lag = least; lag <= most; ++lag) {
        // a: the window; b: the same a lag further from the gap.
        const size_t a0 = at_end ? n - window : 0;
        const size_t b0 = at_end ? n - window - lag : lag;
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < window; ++i) {
            const double a = x[a0 + i], b = x[b0 + i];
            ab += a * b;
            aa += a * a;
            bb += b * b;
        }
        const double score = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : -1;
        if (score > best_score + 1e-9) {
            best_score = score;
            best = lag;
        }
    }
    return best;
}

}  // namespace

std::vector<int16_t> conceal(const std::vector<int16_t>& before, const std::vector<int16_t>& after, int64_t frames,
                             size_t channels, int rate) {
    if (frames <= 0) return {};
    channels = std::max<size_t>(channels, 1);
    const auto n = static_cast<size_t>(frames);
    std::vector<int16_t> out(n * channels, 0);
    const size_t nb = before.size() / channels, na = after.size() / channels;
    if (nb == 0 && na == 0) return out;
    // Voices and tones repeat within 2.5 to 20 ms.
    const auto least = static_cast<size_t>(std::max(1, rate / 400));
    const auto most = static_cast<size_t>(std::max<int64_t>(1, framesOf(kMostPeriod, rate)));
    const auto window = static_cast<size_t>(std::max(1, rate / 100));
    const size_t tb = nb > 0 ? periodOf(monoOf(before, channels), true, least, most, window) : 0;
    const size_t ta = na > 0 ? periodOf(monoOf(after, channels), false, least, most, window) : 0;
    // Faded from the one side into the other over the span's last few
    // milliseconds (over all of it from or to silence): where the span is
    // not quite what went missing, the two sides meet out of phase there
    // alone, as a splice would.
    const size_t fade = tb > 0 && ta > 0 ? std::min(n, static_cast<size_t>(std::max(1, rate / 200))) : n;
    for (size_t j = 0; j < n; ++j) {
        const size_t into = j + fade < n ? 0 : j + fade - n;
        const double rise = 0.5 - 0.5 * std::cos(M_PI * (static_cast<double>(into) + 0.5) / static_cast<double>(fade));
        for (size_t c = 0; c < channels; ++c) {
            double v = 0;
            if (tb > 0) v += (1 - rise) * before[(nb - tb + j % tb) * channels + c];
            if (ta > 0) v += rise * after[(ta - 1 - (n - 1 - j) % ta) * channels + c];
            out[j * channels + c] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
        }
    }
    return out;
}

}  // namespace stream_clock_detail

using namespace stream_clock_detail;

StreamClock::StreamClock(int rate, int channels)
    : rate_(std::max(rate, 1)),
      channels_(static_cast<size_t>(std::clamp(channels, 1, 64))),
      pace_(std::make_unique<platform::PaceResampler>(rate_, static_cast<int>(channels_))) {}

StreamClock::~StreamClock() = default;

StreamClock::Placed StreamClock::place(std::vector<int16_t>& samples, const platform::AudioRing::Stamp& stamp,
                                       int64_t mixed) {
    const bool after_loss = stamp.after_loss;
    const bool grouped = stamp.end_ns == last_stamp_ns_;
    last_stamp_ns_ = stamp.end_ns;
    grouped_ += ((grouped ? 1.0 : 0.0) - grouped_) / 16;
    piece_ = std::max(piece_, static_cast<int64_t>(samples.size() / channels_));
    const int64_t slack = grouped_ > 0.5 ? std::min(piece_, framesOf(kMostSlack, rate_)) : 0;
    pace_->process(samples);
    const auto n = static_cast<int64_t>(samples.size() / channels_);
    // The filter holds the newest few frames back: what came out was captured that much earlier.
    const int64_t captured_by = platform::capture_timeline_detail::frames_at(stamp.end_ns, rate_) - pace_->held();
    Placed placed{next_, 0};
    if (n == 0) return placed;
    if (!anchored_) {
        anchored_ = true;
        next_ = captured_by - n;
        free_from_ = next_;
        used_ = false;
        placed.at = next_;
        next_ += n;
        restartReckoning();
        return placed;
    }
    const int64_t error = captured_by - (next_ + n);
    placed.lead = error;
    next_ += n;
    const int64_t resync = framesOf(kResync, rate_) + slack;
    // A move books the step the error took; what it was before stays the
    // resampler's. Dropped frames must be ones the mix has not taken.
    const int64_t before = floorWithin(resync);
    const auto cut = [&] {
        const int64_t by = std::max(error - before, mixed - placed.at);
        if (by < 0) queue(placed.at, by, Kind::Cut);
    };
    if (after_loss) {
        // Lost on their way, so known at once: it goes where its stamp puts it.
        behind_ = false;
        if (error - before > 0)
            queue(placed.at, error - before, behind(error - before));
        else
            cut();
    } else if (error < 0 && !used_) {
        behind_ = false;
        queue(free_from_, error, Kind::Earlier);
        reckon(0, captured_by, slack);
    } else if (error < -resync) {
        behind_ = false;
        cut();
    } else if (error > resync) {
        // Decided once the mix comes near (move()): a delivery that was only
        // held up is followed by ones that are not before then.
        if (!behind_) {
            behind_ = true;
            behind_before_ = before;
            run_.clear();
        }
        if (run_.size() < kMostRun) run_.push_back({placed.at, error});
    } else {
        behind_ = false;
        reckon(error, captured_by, slack);
    }
    return placed;
}

bool StreamClock::move(int64_t mix_to, Move& out) {
    if (moves_.empty() && behind_ && mix_to != INT64_MIN &&
        run_.front().first < mix_to + framesOf(kDecideAhead, rate_)) {
        behind_ = false;
        // Where the step is: the first delivery from which on the error
        // stays above halfway from what it was before to where it ended (a
        // run that began on a delivery only a little late begins there).
        size_t from = run_.size();
        int64_t after = INT64_MAX, ended = INT64_MAX;
        for (size_t i = run_.size() / 2; i < run_.size(); ++i) ended = std::min(ended, run_[i].second);
        const int64_t halfway = behind_before_ + (ended - behind_before_) / 2;
        while (from > 0 && std::min(after, run_[from - 1].second) >= halfway)
            after = std::min(after, run_[--from].second);
        // Moved by the step it took: a concealment as long as what went
        // missing carries a steady sound on with its phase.
        const int64_t by = after - behind_before_;
        if (by > 0) queue(run_[from].first, by, behind(by));
    }
    if (moves_.empty()) return false;
    out = moves_.front();
    moves_.pop_front();
    return true;
}

void StreamClock::taken(int64_t pos) {
    if (pos > free_from_) used_ = true;
}

void StreamClock::queue(int64_t at, int64_t by, Kind kind) {
    moves_.push_back(Move{at, by, kind});
    next_ += by;
    free_from_ = at + by;
    used_ = false;
    if (kind == Kind::Earlier) {
        // What was reckoned since it was placed moved with it.
        window_least_ -= by;
        previous_least_ -= by;
        for (size_t i = 0; i < recent_count_; ++i) recent_[i] -= by;
    }
}

StreamClock::Kind StreamClock::behind(int64_t by) const {
    return by <= framesOf(kMostConcealed, rate_) ? Kind::Concealed : Kind::Silence;
}

int64_t StreamClock::floorWithin(int64_t bound) const {
    if (recent_count_ == 0) return 0;
    const auto end = recent_.begin() + static_cast<std::ptrdiff_t>(recent_count_);
    const int64_t least = *std::min_element(recent_.begin(), end);
    return std::clamp(least, -bound, bound);
}

void StreamClock::restartReckoning() {
    have_window_ = false;
    have_previous_ = false;
    recent_count_ = 0;
    if (pacing_) pace_->setPace(0, rate_);
    pacing_ = false;
}

void StreamClock::reckon(int64_t error, int64_t captured_by, int64_t slack) {
    recent_[recent_next_] = error;
    recent_next_ = (recent_next_ + 1) % recent_.size();
    recent_count_ = std::min(recent_count_ + 1, recent_.size());
    if (!have_window_) {
        have_window_ = true;
        window_from_ = captured_by;
        window_least_ = error;
        return;
    }
    if (captured_by - window_from_ < rate_) {
        window_least_ = std::min(window_least_, error);
        return;
    }
    // A second is over: the least error over it and the one before is the
    // stream's (a second that came late as a whole says nothing).
    const bool previous = have_previous_ && captured_by - window_from_ < 2 * static_cast<int64_t>(rate_);
    const int64_t least = previous ? std::min(previous_least_, window_least_) : window_least_;
    previous_least_ = window_least_;
    have_previous_ = true;
    window_from_ = captured_by;
    window_least_ = error;
    // Made up over the next second, as much as the pitch allows.
    const int64_t most = std::max<int64_t>(1, static_cast<int64_t>(rate_) * kMostPpm / 1'000'000);
    const int64_t ask = std::llabs(least) <= framesOf(kIgnored, rate_) + slack ? 0 : std::clamp(least, -most, most);
    if (ask == 0 && !pacing_) return;
    pacing_ = pace_->setPace(ask, rate_) && ask != 0;
}

}  // namespace corvanta::service
