#pragma once
// Where the samples of an audio capture stream belong in time, told from
// when its batches arrive. A batch's last sample was captured no later than
// the batch arrived, so every arrival bounds the stream's time from above;
// and a source samples without a break, so each batch goes where the one
// before it ended. A batch that arrives late (held up on its way, or part of
// a burst a source hands over at once) changes nothing. Two things move the
// stream:
// - a batch that arrives earlier than its place allows: the batches before
//   it were all late (the first one most of all), and the stream moves
//   earlier, to where that batch says;
// - batches that keep arriving later than their places for a while: the
//   source stopped delivering or lost samples, and the stream moves later by
//   the least of those delays, leaving a gap; it goes on as it lay before
//   (as far behind the earliest arrivals as it was), so that what the
//   source delivers keeps one place in time across the gap. Until then such
//   batches are `late`: placed on by continuity, the delay not yet confirmed.
// A move later that later arrivals show went too far (they come earlier than
// the stream's lag before the move allows) is taken back that far, however
// little: a source held back for a while and then handing everything over
// was late, not missing samples.
// A stream's first delivery may be late as a whole; with `settle`, its place
// is taken as settled only once a later delivery has had its say.
//
// Positions count frames at the stream's rate on the caller's clock.
// Threads: one caller at a time.

#include <cstdint>

namespace platform {

class CaptureTimeline {
public:
    struct Placement {
        int64_t start = 0;  // the batch's first frame
        // Placed by continuity although it arrived later than that allows;
        // confirmed (a later batch `moved` the stream later) or not yet. Also
        // while the stream's place is not settled.
        bool late = false;
        // Late only because the stream's place is not settled: the batch
        // itself came no later than its place allows, so a gap confirmed
        // later lies after it, not in front of it.
        bool settling = false;
        // The stream moved before this batch: > 0 later (a gap in front of
        // the batch), < 0 earlier (the batch overlaps what came before).
        int64_t moved = 0;
    };

    // `tolerance`: how far (in frames) an arrival may disagree with the
    // continuity before either move is considered; `confirm`: how long
    // batches must keep arriving late before the stream moves; `settle`: for
    // how long after the first batch the stream's place is not settled (its
    // batches are `late`: a later delivery may still move it earlier).
    CaptureTimeline(int64_t tolerance, int64_t confirm, int64_t settle = 0);

    // A batch of `frames` whose last frame had been captured by
    // `arrival_end` (when it reached the stream, less what came after it in
    // the same delivery), handed over at `now` (on the same clock: a
    // delivery handed over in pieces has one `now`).
    Placement place(int64_t arrival_end, int64_t frames, int64_t now);
    // The next batch starts the stream afresh, where its arrival says.
    void reset();
    bool started() const { return started_; }
    // Where the next batch goes by continuity.
    int64_t next() const { return next_; }

private:
    int64_t tolerance_;
    int64_t confirm_;
    int64_t settle_;
    bool started_ = false;
    bool settled_ = false;
    int64_t first_now_ = 0;
    int64_t next_ = 0;
    // The least delay (<= 0: arrived that much earlier than placed) of the
    // batches placed by continuity since the stream was last placed afresh.
    int64_t least_ = 0;
    // The current run of late batches: since when (`now`) and the least delay.
    bool late_run_ = false;
    int64_t late_since_ = 0;
    int64_t late_least_ = 0;
    int64_t late_batches_ = 0;
    // A move later is a judgement: what of it later arrivals may still take
    // back, and the delay the stream had before it (arrivals earlier than
    // that show the move went too far).
    int64_t undoable_ = 0;
    int64_t undo_floor_ = 0;
};

namespace capture_timeline_detail {

// Steady-clock nanoseconds as frames at `rate`, and back (floor), without
// overflow for any time a machine can be up.
int64_t frames_at(int64_t ns, int rate);
int64_t ns_at(int64_t frames, int rate);
// Now, on the steady clock the capture streams stamp their samples with.
int64_t steady_now_ns();

}  // namespace capture_timeline_detail

}  // namespace platform
