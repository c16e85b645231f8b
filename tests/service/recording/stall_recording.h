#pragma once
// One recording of the tests' game (tests/support/av_game: a window that
// flashes once a second, a steady 1 kHz tone in the default output with a
// burst at each flash) by a recording session in a process of its own
// (recording_child, with the default microphone), stopped whole (SIGSTOP)
// for a while in the middle, as a stalled machine stops the service; the
// audio server keeps what it could not hand over meanwhile. What the file
// holds, read as a player would, and what a plain reader of the same
// output's monitor in this process (not stopped) got over the same span.
// Shared by the test of late sound and bench/late.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/recording/av_recording.h"
#include "support/av_measure.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace recording_test {

struct StalledRecording {
    std::string error;              // why there is no file to judge
    double stopped_at = 0, resumed_at = 0;  // s into the file
    std::vector<double> underflows;  // when the game's output ran dry, s into the file
    corvanta_test::AvRecording av;
    // The plain reader's drop-outs of the game's tone (s into the file, by arrival).
    std::vector<double> reference_gaps;
};

// Records `seconds` of the game with `child` (recording_child's path), the
// recorder stopped from `stop_at` s into the recording for `stop_for` s,
// into stalled.mp4 in `keep` (or in `dir`); its log goes to dir/logs.
inline StalledRecording recordStalled(const std::string& child, double seconds, double stop_at, double stop_for,
                                      const corvanta_test::TempDir& dir, const std::filesystem::path& keep = {}) {
    using namespace std::chrono;
    StalledRecording out;
    const std::string underflows = (dir / "stalled.underflows").string();
    corvanta_test::TestWindow game({"--width", "640", "--height", "360", "--fps", "60", "--period", "1000",
                                    "--underflows", underflows},
                                   std::chrono::seconds(10), "tests/support/av_game");
    if (!game.ready()) return out.error = "the game did not start", out;
    // The game has played a while, as a game does before its recording starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string mp4 = ((keep.empty() ? dir.path() : keep) / "stalled.mp4").string();
    PlainReader reference("corvanta_null.monitor");
    corvanta_test::ChildProcess recorder({child, std::to_string(game.windowId()), mp4, (dir / "logs").string(), "--mic"});
    std::string line;
    if (!recorder.readLine(line, std::chrono::seconds(20)) || line.rfind("epoch ", 0) != 0)
        return out.error = "the recorder did not start: " + line, out;
    const steady_clock::time_point epoch{microseconds(std::stoll(line.substr(6)))};
    const auto at = [&](steady_clock::time_point t) { return duration<double>(t - epoch).count(); };
    std::this_thread::sleep_until(epoch + duration_cast<steady_clock::duration>(duration<double>(stop_at)));
    ::kill(recorder.pid(), SIGSTOP);
    const auto stopped = steady_clock::now();
    std::this_thread::sleep_for(duration<double>(stop_for));
    const auto resumed = steady_clock::now();
    ::kill(recorder.pid(), SIGCONT);
    std::this_thread::sleep_until(epoch + duration_cast<steady_clock::duration>(duration<double>(seconds)));
    recorder.closeStdin();
    if (!recorder.readLine(line, std::chrono::seconds(20)) || line != "stopped")
        return out.error = "the recorder did not stop: " + line, out;
    if (const int code = recorder.wait(std::chrono::seconds(10)); code != 0)
        return out.error = "the recorder ended with " + std::to_string(code), out;
    game.close();
    reference.stop();
    out.stopped_at = at(stopped);
    out.resumed_at = at(resumed);
    out.underflows = corvanta_test::readUnderflows(underflows, epoch);
    out.av = corvanta_test::readAvRecording(mp4, 60);
    if (!out.av.read) return out.error = "the file cannot be read", out;
    const int64_t from = duration_cast<nanoseconds>(epoch.time_since_epoch()).count();
    const std::vector<double> heard = reference.between(from, from + static_cast<int64_t>(out.av.audio_seconds * 1e9));
    for (const auto& g : corvanta_test::toneContinuity(heard, corvanta_test::kGameTone, 48000, 480).gaps)
        out.reference_gaps.push_back(static_cast<double>(g.at) / 48000);
    return out;
}

}  // namespace recording_test
