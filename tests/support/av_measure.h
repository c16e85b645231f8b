#pragma once
// What a recording of the tests' game (tests/support/av_game.cpp) holds, read
// back as a player would: the picture's frames and flashes, the game's tone
// and bursts, the microphone's bursts, each at its time in the file (the
// audio track's samples from the file's time 0, where its edit list has
// them start).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/audio_analysis.h"

namespace corvanta_test {

// The game's sounds (Hz), as av_game makes them.
inline constexpr double kGameTone = 1000, kGameBurst = 3000, kMicTone = 440, kMicBurst = 1700;

struct AvRecording {
    bool read = false;
    size_t frames = 0;   // video samples
    size_t missing = 0;  // points of the frame grid between the first and the last without a frame
    double video_seconds = 0;
    std::vector<double> flashes;      // s: first frame of each white stretch
    double audio_seconds = 0;
    std::vector<double> game_bursts;  // s: onsets of the game's bursts
    std::vector<double> mic_bursts;   // s: onsets of the microphone's bursts
    double game_burst_ms = 0;         // the longest game burst, ms
    ToneContinuity game_tone;         // the steady tone, in 10 ms blocks (gaps are drop-outs)
    std::vector<double> left;         // the audio's first channel
};

AvRecording readAvRecording(const std::string& mp4, int fps);

// Onsets (s) of bursts of `hz` in `samples` at `rate`: where its level, in
// windows of 4 ms a millisecond apart, first reaches half of what its
// bursts reach, after at least 200 ms below.
std::vector<double> burstOnsets(const std::vector<double>& samples, double hz, double rate,
                                double* longest_ms = nullptr);

// For each of `events`, its offset (s) within `window` s from the straight
// line through `marks`, which recur at a steady period (the game's flashes,
// whose frames show each up to a frame late, more where a loaded machine
// captured one late): the picture's clock without the frame grid's steps.
std::vector<double> offsetsToLine(const std::vector<double>& events, const std::vector<double>& marks, double window);

// When the output ran out of the game's sound, as `av_game --underflows`
// noted it: s after `origin` (the file's time 0: its first frame's capture).
std::vector<double> readUnderflows(const std::string& path, std::chrono::steady_clock::time_point origin);

// The breaks of the game's tone (gaps or jumps at 48 kHz, `offset` samples
// into the file) a recorder answers for: not those where the output itself
// ran out of the game's sound, which the server told the game (a starved
// server or game plays silence for it; a recorder can only record that):
// a notice within one of the server's blocks of the break. Those are
// printed. `underflows` are s into the file.
std::vector<ToneBreak> recordersBreaks(std::vector<ToneBreak> breaks, size_t offset,
                                       const std::vector<double>& underflows);

// The game's bursts (s into the file) whose time is the game's: not those
// within half a second of the output running dry, where the server, not
// the game, decided when its sound played.
std::vector<double> burstsAwayFromUnderflows(const std::vector<double>& bursts, const std::vector<double>& underflows);

// The mean luma of each decoded video frame, with its time (s).
struct LumaFrame {
    double t;
    double luma;
};
std::vector<LumaFrame> decodeLuma(const std::string& mp4);

}  // namespace corvanta_test
