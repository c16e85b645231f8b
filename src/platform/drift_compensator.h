#pragma once
// Keeps a capture stream's sample count on the clock its batches arrive by.
// A sound card samples on its own crystal, which runs tens to hundreds of
// ppm off the system clock: counted as they come, its samples drift against
// the picture by a millisecond every few seconds, and a timeline that moves
// the stream once the drift passes its tolerance cuts or pads the sound.
// Here the stream is resampled instead (libswresample's compensation), by
// at most kMaxCorrectionPpm, so that what comes out keeps pace with the
// clock and the timeline never has to move it for drift.
//
// The drift is told from the earliest arrivals: a batch's last sample was
// captured no later than it arrived, so "clock time passed less samples
// received" is the stream's lag plus how late the batch came; its least
// value over two seconds moves only with the drift. A change of that least
// value by more than kStepMs from one second to the next is no drift (a
// stall, lost samples, a burst that came late as a whole, a pause): it is
// left to the timeline, and the reckoning starts from there.
//
// A stream that lost a few samples on their way may be asked to make them
// up: stretch() draws what follows out by that many frames over the next
// seconds (at most kMaxStretchPpm beside the drift's correction), so that
// the stream comes back to its place without a hole or a cut.
//
// Positions count frames at the stream's rate on the caller's clock.
// Threads: one caller at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

struct SwrContext;

namespace platform {

class DriftCompensator {
public:
    DriftCompensator(int rate, int channels);
    ~DriftCompensator();
    DriftCompensator(const DriftCompensator&) = delete;
    DriftCompensator& operator=(const DriftCompensator&) = delete;

    // Interleaved 16-bit samples whose last frame had arrived by
    // `arrival_end`, replaced by what to place: resampled, as many frames as
    // the clock allows. Until a correction is first needed (and without the
    // resampler) they are left as they are.
    void follow(std::vector<int16_t>& samples, int64_t arrival_end);
    // When the last frame follow() left had arrived (the filter holds the
    // newest few frames back).
    int64_t end() const { return end_; }
    // The correction now asked for, in ppm (> 0: samples added).
    double correctionPpm() const { return correction_ppm_; }
    // Adds `frames` to what follows, drawn out over the next seconds; a
    // negative count takes back what has not been added yet. Returns what
    // it added (or took back, negative): 0 without the resampler.
    int64_t stretch(int64_t frames);
    // The frames stretch() has still to add.
    int64_t stretching() const;

private:
    void windowEnded();
    bool startResampling();
    int64_t added() const;  // frames out (or on their way) less frames in

    const int rate_;
    const size_t channels_;
    SwrContext* ctx_ = nullptr;
    std::vector<int16_t> out_;  // the resampler's, swapped with the caller's
    int64_t end_ = 0;
    bool warned_ = false;

    bool started_ = false;
    int64_t origin_ = 0;    // where the first batch began
    int64_t received_ = 0;  // frames in since then
    int64_t sent_ = 0;      // frames out since then
    int64_t window_from_ = 0;
    int64_t window_least_ = 0;
    int64_t previous_least_ = 0;
    bool have_window_ = false;
    bool have_previous_ = false;
    bool have_reference_ = false;
    int64_t reference_ = 0;  // the least lag when the reckoning began, moved by each step
    int64_t last_least_ = 0;
    int64_t added_base_ = 0;  // added() when the reckoning began
    double correction_ppm_ = 0;
    int64_t stretch_waiting_ = 0;  // asked for, not begun
    int64_t stretch_part_ = 0;     // being added over this window ...
    int64_t stretch_part_from_ = 0;  // ... from this many frames received on
    int64_t stretched_ = 0;  // every part begun since the reckoning began
};

namespace drift_compensator_detail {

// Real cards stay within a few hundred ppm; a correction this small is a
// pitch change of under two cents.
constexpr int64_t kMaxCorrectionPpm = 1000;
// What a stretch adds beside it: with the drift's, at most 0.35 %, a phase
// step of 0.22 rad per 10 ms on a 1 kHz tone, well under what the tests call
// a cut (0.35 rad) with a busy game's own wander on top.
constexpr int64_t kMaxStretchPpm = 2500;
// Drift moves the least lag by about a millisecond a second at most.
constexpr int64_t kStepMs = 5;

}  // namespace drift_compensator_detail

}  // namespace platform
