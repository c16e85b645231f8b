#pragma once
// One capture stream's clock: where each of its frames goes on the steady
// clock, and what moves it when its count and the server's time part.
//
// A stream is placed by its count: anchored by its first deliveries, each
// frame goes one after the one before. Its place by the server's time is
// what each delivery's stamp says: its last frame had been captured (or,
// for an output's monitor, is played) by then. The error between the two,
// the stamp less where the count put that frame, is the stream's one book:
// > 0, the count is behind the clock (frames went missing, the card runs
// slow, or the delivery came late) and the sound would lie early; < 0, the
// count is ahead and the sound would lie late.
//
// Late is not lost. A delivery held up (a stall, a burst, a long block, a
// server whose cycle grew) carries samples captured long before it came,
// and its stamp, where it is its arrival, says only that they had been
// captured by then. So the stream moves only on evidence that samples are
// missing:
// - our ring had no room for them (it counts what it dropped): moved at
//   once, where they went, by that many;
// - the server's own count against its own clock (nothing on our side
//   makes that late) stepped: moved where the count left the clock, once
//   the mix comes near (a step that comes back before then was the
//   server's jitter);
// - stamps by arrival behind the count beyond kResync, where the server's
//   count (pipewire-pulse's, whose replies are late by up to a cycle)
//   stepped with them over kCountWindow: moved by the least of them where
//   the step began (the mix waits for the count's word there);
//   where the server's count did not step, it was lateness (our delivery
//   held up, the server buffering more for us), and nothing moves;
// - without the server's count, stamps by arrival that stayed beyond
//   kResync for longer than any lateness a server or a machine produces
//   (kLateAtMost). Where they come back first it was lateness, and nothing
//   moves.
// A stamp that can only be late and is early beyond kResync is proof that
// the count is ahead: cut before the mix gets there, by the most the stamps
// up to then say. An output's monitor stamped by its
// arrival (pipewire-pulse's) bounds nothing (it marks when the server
// rendered, and the output plays up to a cycle later, a cycle that a
// program asking for more latency makes longer): ahead beyond kResync it
// is judged as a late run is, and cut only once it has lasted kLateAtMost.
//
// Small errors (drift, a few frames) are resampled away, by at most
// kMostPpm, a second at a time, judged by the least error over a second or
// two (the stamps are late, never early). Until the mix takes any of it the
// stream's anchor is moved earlier to the least late of its deliveries.
// Every move is booked once, with its cause, and nothing booked as a move
// is resampled again or the other way round. The end of a recording decides
// what is pending: a run behind the count that only the stamps tell of,
// begun before the end and lasting to it, is taken as samples lost where
// it began (the sound after it late at worst, never early).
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

// An error beyond this is a step to look at; a smaller one is resampled
// away. Below the 21 ms cycle PipeWire drops, and within EBU R37 (sound at
// most 40 ms early, 60 ms late) with such a cycle on top.
constexpr std::chrono::milliseconds kResync{15};
// Stamps by arrival off the count beyond kResync for longer than this are
// samples lost (or a monitor whose output now plays later or sooner): no
// server or machine we know holds a stream back that long and then hands
// it over (a stalled consumer gets its backlog in one burst; PipeWire's
// cycle raised by a program for a few seconds comes back).
constexpr std::chrono::milliseconds kLateAtMost{6000};
// The server's count is judged by its least error over this much of the
// stream's time, before a run behind and since it began: replies a few
// hundred milliseconds apart, each late by up to a cycle.
constexpr std::chrono::milliseconds kCountWindow{1000};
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
        Earlier,    // nothing of it taken yet: all of it moves earlier
        Cut,        // ahead: the frames before `at` are dropped
        Concealed,  // behind: the span left is concealed
        Silence,    // behind: the span left is silence
    };
    // What said so.
    enum class Cause {
        Anchor,    // its first deliveries came late (Earlier)
        Overflow,  // our ring had no room for samples: that many went
        Server,    // the server's count stepped against its clock
        Stamps,    // its stamps by arrival stayed off the count for kLateAtMost
        Counted,   // its stamps by arrival fell behind, and the server's count with them
        Early,     // a stamp that is never early put it ahead of its count
        End,       // the recording ended with its stamps behind the count
    };
    // The frames from `at` on go `by` later (earlier when negative). Later
    // leaves a span of `by` frames at `at`; earlier drops the frames the
    // moved ones now cover.
    struct Move {
        int64_t at = 0;
        int64_t by = 0;
        Kind kind = Kind::Earlier;
        Cause cause = Cause::Anchor;
        int64_t over = 0;  // Stamps, Counted: for how many frames of its stamps' time they said so
    };
    // The next move to make before the mix goes up to `mix_to`
    // (INT64_MIN: only those due at once), in order; false when none.
    // `ending`: the mix ends at `mix_to`; what is pending is decided.
    bool move(int64_t mix_to, Move& out, bool ending = false);
    // The mix has taken its frames up to `pos`.
    void taken(int64_t pos);

    bool anchored() const { return anchored_; }
    // Where a run behind that the server's count will judge began, while
    // it has not yet: the mix waits there (as it waits for a late source),
    // so that a loss is made good where it happened. INT64_MAX: none.
    int64_t undecidedFrom() const;
    // Where its next frame goes.
    int64_t next() const { return next_; }

private:
    void queue(int64_t at, int64_t by, Kind kind, Cause cause, int64_t over = 0);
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
    int64_t free_from_ = 0;  // where it was anchored ...
    bool used_ = false;      // ... and whether the mix has taken any of it from there
    int64_t taken_to_ = INT64_MIN;  // the mix has taken the positions before this
    std::deque<Move> moves_;
    // How many of the last deliveries carried the stamp of the one before
    // (near 1: a source that stamps bursts as one), and the largest piece.
    double grouped_ = 0;
    int64_t last_stamp_ns_ = INT64_MIN;
    int64_t piece_ = 0;
    // A run of deliveries stamped by the server's count whose count is
    // behind the clock beyond kResync: each one's position and error (the
    // first kMostRun), and the least error before it.
    static constexpr size_t kMostRun = 256;
    bool behind_ = false;
    std::vector<std::pair<int64_t, int64_t>> run_;
    int64_t behind_before_ = 0;
    // A run of deliveries stamped by arrival off the count beyond kResync
    // (behind; ahead only where the stamps bound nothing): where its first
    // went, that one's stamp, the error nearest the count since, and the
    // least error before it.
    // Ahead by a stamp that can only be late: proof, cut by the most it
    // says before the mix comes near (the stamps after it tell the size
    // better): where, by how much, and the least error before it.
    bool ahead_ = false;
    int64_t ahead_at_ = 0;
    int64_t ahead_most_ = 0;
    int64_t ahead_before_ = 0;
    bool off_ = false;
    bool off_ahead_ = false;
    int64_t off_at_ = 0;
    int64_t off_since_ = 0;
    int64_t off_nearest_ = 0;
    int64_t off_before_ = 0;
    // The server's count's error before such a run (INT64_MAX: no word),
    // and whether the count has shown since that it was lateness.
    int64_t off_count_before_ = INT64_MAX;
    int64_t off_count_from_ = 0;             // the count is judged from here on against it
    int64_t off_counts_since_ = INT64_MIN;  // the run's first delivery with a count (INT64_MIN: none yet)
    bool off_late_ = false;
    // The server's count's errors of the last deliveries that had one:
    // by when each was captured, and the error.
    static constexpr size_t kMostCounts = 512;
    // The server's count's least error over the last window the stream
    // spent within kResync of its count (INT64_MAX: none yet), and since
    // when it has been so (INT64_MIN: it is off now): what a run is judged
    // against, however it came and went before (a raised cycle's stamps
    // and count lie ahead for its while).
    int64_t calm_count_ = INT64_MAX;
    int64_t calm_since_ = INT64_MIN;
    std::deque<std::pair<int64_t, int64_t>> counts_;
    // The least of them captured from `from` on (INT64_MAX: none).
    int64_t countFloorSince(int64_t from) const;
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
