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
    const bool anchoring = !anchored_;
    if (anchoring) {
        anchored_ = true;
        next_ = captured_by - n;
        free_from_ = next_;
        used_ = false;
        placed.at = next_;
    }
    const int64_t error = captured_by - (next_ + n);
    placed.lead = error;
    if (stamp.count_ns != 0) {
        // (The anchor's too: a run that begins right after it is judged against it.)
        const int64_t counted_by = platform::capture_timeline_detail::frames_at(stamp.count_ns, rate_) - pace_->held();
        counts_.emplace_back(captured_by, counted_by - (next_ + n));
        while (counts_.size() > kMostCounts ||
               (!counts_.empty() && counts_.front().first < captured_by - 3 * framesOf(kCountWindow, rate_)))
            counts_.pop_front();
    }
    next_ += n;
    if (anchoring) {
        restartReckoning();
        return placed;
    }
    const int64_t resync = framesOf(kResync, rate_) + slack;
    // A move books the step the error took; what it was before stays the
    // resampler's. Dropped frames must be ones the mix has not taken.
    const int64_t before = floorWithin(resync);
    if (stamp.after_loss) {
        // Lost on their way (our ring had no room), so known at once: it goes
        // where its stamp puts it (the ring's producer is never held up).
        behind_ = off_ = ahead_ = false;
        const int64_t by = error - before;
        if (by > 0) queue(placed.at, by, behind(by), Cause::Overflow);
        return placed;
    }
    if (error < 0 && !used_) {
        // Anchored by a delivery that came later than this one: nothing of
        // it taken yet, all of it goes earlier.
        behind_ = off_ = ahead_ = false;
        queue(free_from_, error, Kind::Earlier, Cause::Anchor);
        reckon(0, captured_by, slack);
        return placed;
    }
    if (ahead_) {
        // A cut is coming (move()): how much the stamps since say.
        ahead_most_ = std::min(ahead_most_, error);
        return placed;
    }
    if (error < -resync && !stamp.unbounded) {
        behind_ = off_ = false;
        calm_since_ = INT64_MIN;
        ahead_ = true;
        // Frames the mix has taken are not cut.
        ahead_at_ = std::max(placed.at, mixed);
        ahead_most_ = error;
        // What was already ahead (the stamps catching up after a late
        // anchor come down through the bound) goes with the cut.
        ahead_before_ = std::max<int64_t>(before, 0);
        return placed;
    }
    if (error > resync && stamp.counted) {
        calm_since_ = INT64_MIN;
        // Decided once the mix comes near (move()): a step the server's
        // count takes back before then was its jitter.
        if (!behind_) {
            behind_ = true;
            behind_before_ = before;
            run_.clear();
        }
        if (run_.size() < kMostRun) run_.push_back({placed.at, error});
        return placed;
    }
    if (error > resync || error < -resync) {
        // Stamps by arrival, off the count: late, or lost; only time tells.
        calm_since_ = INT64_MIN;
        const bool ahead = error < 0;
        if (!off_ || off_ahead_ != ahead) {
            off_ = true;
            off_ahead_ = ahead;
            off_at_ = placed.at;
            off_since_ = captured_by;
            off_nearest_ = error;
            off_before_ = before;
            off_late_ = false;
            // (This delivery's own count is the run's.)
            const int64_t window = framesOf(kCountWindow, rate_);
            off_count_before_ = calm_count_;
            if (off_count_before_ == INT64_MAX)
                for (const auto& [at, count_error] : counts_)
                    if (at >= captured_by - window && at < captured_by)
                        off_count_before_ = std::min(off_count_before_, count_error);
            off_count_from_ = captured_by;
            off_counts_since_ = stamp.count_ns != 0 ? captured_by : INT64_MIN;
        }
        if (off_counts_since_ == INT64_MIN && stamp.count_ns != 0) off_counts_since_ = captured_by;
        off_nearest_ = ahead ? std::max(off_nearest_, error) : std::min(off_nearest_, error);
        const int64_t lasted = captured_by - off_since_;
        // The server's count, where it has one before and a window since:
        // stepped with the stamps, samples are gone; did not, it was late.
        // (A run that began with the stream, before the server's first
        // word, is judged against its count's first window.)
        bool counted = false;
        const int64_t window = framesOf(kCountWindow, rate_);
        if (!ahead && !off_late_ && off_count_before_ == INT64_MAX && off_counts_since_ != INT64_MIN &&
            captured_by - off_counts_since_ >= window) {
            off_count_before_ = countFloorSince(off_counts_since_);
            off_count_from_ = captured_by;
        } else if (!ahead && !off_late_ && off_count_before_ != INT64_MAX && captured_by - off_count_from_ >= window) {
            const int64_t since = countFloorSince(off_count_from_);
            if (since != INT64_MAX) {
                // (The count is judged by its floors, not by the slack a burst's stamps get.)
                counted = since - off_count_before_ > framesOf(kResync, rate_);
                off_late_ = !counted;
            }
        }
        if (counted || (!off_late_ && off_counts_since_ == INT64_MIN && off_count_before_ == INT64_MAX &&
                        lasted >= framesOf(kLateAtMost, rate_))) {
            off_ = false;
            behind_ = false;
            const int64_t by = off_nearest_ - off_before_;
            // Where it began, unless the mix has taken that: then where it stands.
            const int64_t at = std::max(off_at_, mixed);
            const Cause cause = counted ? Cause::Counted : Cause::Stamps;
            if (by > 0)
                queue(at, by, behind(by), cause, lasted);
            else if (by < 0)
                queue(at - by, by, Kind::Cut, cause, lasted);
        }
        return placed;
    }
    // Back within kResync: what came before was late, not lost.
    behind_ = off_ = false;
    if (calm_since_ == INT64_MIN) calm_since_ = captured_by;
    if (captured_by - calm_since_ >= framesOf(kCountWindow, rate_)) {
        const int64_t floor = countFloorSince(captured_by - framesOf(kCountWindow, rate_));
        if (floor != INT64_MAX) calm_count_ = floor;
    }
    reckon(error, captured_by, slack);
    return placed;
}

bool StreamClock::move(int64_t mix_to, Move& out, bool ending) {
    // (Early enough that what it cuts has not been taken.)
    if (moves_.empty() && ahead_ && mix_to != INT64_MIN &&
        (ending || ahead_at_ + ahead_most_ < mix_to + framesOf(kDecideAhead, rate_))) {
        ahead_ = false;
        const int64_t by = std::max(ahead_most_ - ahead_before_, taken_to_ - ahead_at_);
        if (by < 0) queue(ahead_at_, by, Kind::Cut, Cause::Early);
    }
    if (moves_.empty() && behind_ && mix_to != INT64_MIN &&
        (ending || run_.front().first < mix_to + framesOf(kDecideAhead, rate_))) {
        behind_ = false;
        off_ = false;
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
        if (by > 0) queue(run_[from].first, by, behind(by), Cause::Server);
    }
    if (moves_.empty() && off_ && !off_ahead_ && off_count_before_ == INT64_MAX && off_counts_since_ == INT64_MIN &&
        ending && off_since_ <= mix_to) {
        // Behind to the end with nothing but the stamps to tell: taken as
        // lost where it began, so that what follows lies late by its
        // lateness at worst, never early. (Where the server's count is
        // there, it has not had its window to tell: a few replies late by
        // up to a cycle each say nothing. What was stamped only after the
        // end is what the end waited for: held up past it, late.)
        off_ = false;
        const int64_t by = off_nearest_ - off_before_;
        if (by > 0) queue(std::max(off_at_, taken_to_), by, behind(by), Cause::End);
    }
    if (moves_.empty()) return false;
    out = moves_.front();
    moves_.pop_front();
    return true;
}

int64_t StreamClock::undecidedFrom() const {
    const bool judged_by_count = off_count_before_ != INT64_MAX || off_counts_since_ != INT64_MIN;
    return off_ && !off_ahead_ && !off_late_ && judged_by_count ? off_at_ : INT64_MAX;
}

int64_t StreamClock::countFloorSince(int64_t from) const {
    int64_t least = INT64_MAX;
    for (const auto& [at, count_error] : counts_)
        if (at >= from) least = std::min(least, count_error);
    return least;
}

void StreamClock::taken(int64_t pos) {
    if (pos > free_from_) used_ = true;
    taken_to_ = std::max(taken_to_, pos);
}

void StreamClock::queue(int64_t at, int64_t by, Kind kind, Cause cause, int64_t over) {
    moves_.push_back(Move{at, by, kind, cause, over});
    next_ += by;
    for (auto& [when, count_error] : counts_) count_error -= by;
    if (off_count_before_ != INT64_MAX) off_count_before_ -= by;
    if (calm_count_ != INT64_MAX) calm_count_ -= by;
    if (kind == Kind::Earlier) {
        free_from_ = at + by;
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
