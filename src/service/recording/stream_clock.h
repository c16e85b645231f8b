#pragma once
// One capture stream's clock: where each of its frames goes on the steady
// clock, and what moves it when its count and the server's time part.
//
// A stream is placed by its count: anchored by its first delivery, each
// frame goes one after the one before. Its place by the server's time is
// what each delivery's stamp says: its last frame had been captured (or,
// for an output's monitor, is played) by then. The error between the two,
// the stamp less where the count put that frame, is the stream's one book:
// > 0, the count is behind the clock (frames went missing, or the card runs
// slow) and the sound would lie early; < 0, the count is ahead and the sound
// would lie late. A stamp only bounds its frames' time from above, and a
// delivery held up comes late, so the book is judged by its least value
// over the last second or two.
//
// Every correction is made against that one book, once:
// - A small error (drift, a few frames) is resampled away, by at most
//   kMostPpm, a second at a time.
// - One beyond kResync is a move of the stream at the point where the
//   count left the clock, by the step it took there (what it was off before
//   stays the resampler's). Behind: decided once the mix comes near that
//   point (the mix runs a delay behind the clock, and a run of deliveries
//   that only came late ends before it gets there), and the frames from
//   there on go that much later, the span they leave concealed when short
//   (kMostConcealed) and silence otherwise. Ahead: at once, by a cut where
//   it shows (the stamps bound the time from above, so an early one is
//   proof), or, while the mix has taken nothing since the stream was last
//   placed, by moving all of it earlier.
// So no error outlasts the delay beyond kResync, none stands below it, and
// nothing booked as a move is resampled again or the other way round.
//
// Positions are frames on the steady clock at the stream's rate.
// Threads: one caller at a time (the mix's); no lock.

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/audio_ring.h"

namespace platform {
class PaceResampler;
}

namespace corvanta::service {

namespace stream_clock_detail {

// An error beyond this that lasts until the mix reaches it is a move; a
// smaller one is resampled away. Above a loaded server's lateness that
// lasts half a second (a move there would be undone by a cut), below the
// 21 ms cycle PipeWire drops, and within EBU R37 (sound at most 40 ms
// early, 60 ms late) with such a cycle on top.
constexpr std::chrono::milliseconds kResync{15};
// What resampling corrects at most: a pitch change of under two cents.
constexpr int64_t kMostPpm = 1000;
// Errors this small are the stamps' own jitter, left as they are.
constexpr std::chrono::microseconds kIgnored{500};
// Frames lost up to this much are concealed where they went missing; more
// leave silence there.
constexpr std::chrono::milliseconds kMostConcealed{150};
// A move behind is decided this far before the mix reaches its point.
constexpr std::chrono::milliseconds kDecideAhead{20};
// A source that stamps pieces together with one time (a burst read piece
// by piece) may have held the last of them back for up to a piece: its
// errors are judged that much more loosely, up to this much.
constexpr std::chrono::milliseconds kMostSlack{40};

// Frames to fill `frames` missing ones between `before` (what came before
// them, newest last) and `after` (what came after, oldest first), both
// interleaved: the last period of what came before carried on, faded at
// the end into the first period of what came after carried back, so that a
// steady sound runs through with its phase. Either side may be empty; with
// none, silence.
std::vector<int16_t> conceal(const std::vector<int16_t>& before, const std::vector<int16_t>& after, int64_t frames,
                             size_t channels, int rate);
// The longest period conceal() carries on: the content of a concealed frame
// was captured at most this much after its place, beyond the span itself.
constexpr std::chrono::milliseconds kMostPeriod{20};

}  // namespace stream_clock_detail

class StreamClock {
public:
    StreamClock(int rate, int channels);
    ~StreamClock();
    StreamClock(const StreamClock&) = delete;
    StreamClock& operator=(const StreamClock&) = delete;

    struct Placed {
        int64_t at = 0;    // where its first frame goes
        int64_t lead = 0;  // how much later than where it goes its frames had been captured, at most
    };
    // A delivery: interleaved samples, resampled in place onto the clock,
    // and its stamp; `mixed`: the mix has taken every position before it.
    // Where what it left goes, by the count; moves that follow from it
    // come from move().
    Placed place(std::vector<int16_t>& samples, const platform::AudioRing::Stamp& stamp, int64_t mixed);

    enum class Kind {
        Earlier,    // nothing of it taken since it was placed: all of it moves earlier
        Cut,        // ahead: the frames before `at` are dropped
        Concealed,  // behind: the span left is concealed
        Silence,    // behind: the span left is silence
    };
    // The frames from `at` on go `by` later (earlier when negative). Later
    // leaves a span of `by` frames at `at`; earlier drops the frames the
    // moved ones now cover.
    struct Move {
        int64_t at = 0;
        int64_t by = 0;
        Kind kind = Kind::Earlier;
    };
    // The next move to make before the mix goes up to `mix_to`
    // (INT64_MIN: only those due at once), in order; false when none.
    bool move(int64_t mix_to, Move& out);
    // The mix has taken its frames up to `pos`.
    void taken(int64_t pos);

    bool anchored() const { return anchored_; }
    // Where its next frame goes.
    int64_t next() const { return next_; }

private:
    void queue(int64_t at, int64_t by, Kind kind);
    Kind behind(int64_t by) const;  // how a span of `by` frames left is filled
    // The least error of the last deliveries, kept within `bound`; 0 before any.
    int64_t floorWithin(int64_t bound) const;
    void reckon(int64_t error, int64_t captured_by, int64_t slack);
    void restartReckoning();

    const int rate_;
    const size_t channels_;
    std::unique_ptr<platform::PaceResampler> pace_;
    bool pacing_ = false;  // a change of pace asked for is under way
    bool anchored_ = false;
    int64_t next_ = 0;
    int64_t free_from_ = 0;  // where it was last placed anew ...
    bool used_ = false;      // ... and whether the mix has taken any of it from there
    std::deque<Move> moves_;
    // How many of the last deliveries carried the stamp of the one before
    // (near 1: a source that stamps bursts as one), and the largest piece.
    double grouped_ = 0;
    int64_t last_stamp_ns_ = INT64_MIN;
    int64_t piece_ = 0;
    // A run of deliveries whose count is behind the clock beyond kResync:
    // each one's position and error (the first kMostRun), and the least
    // error before it.
    static constexpr size_t kMostRun = 256;
    bool behind_ = false;
    std::vector<std::pair<int64_t, int64_t>> run_;
    int64_t behind_before_ = 0;
    // The errors of the last deliveries (not of a run behind): what the
    // stream was off just before a step.
    std::array<int64_t, 16> recent_{};
    size_t recent_count_ = 0;
    size_t recent_next_ = 0;
    // The least error over the current and the previous second.
    bool have_window_ = false;
    bool have_previous_ = false;
    int64_t window_from_ = 0;
    int64_t window_least_ = 0;
    int64_t previous_least_ = 0;
};

}  // namespace corvanta::service
