// Sound that comes late, on the real servers, beside a plain reader of the
// same monitor (a record stream of its own in this process, its samples
// placed by when they arrived): the tests' game (a window that flashes once
// a second, a steady 1 kHz tone in the default output with a burst at each
// flash) recorded through the recording session while
// - stall: the whole recorder (recording_child, a process of its own) is
//   stopped for 1.3 s (SIGSTOP), R recordings of 9 s: drop-outs of the
//   game's tone (10 ms blocks; a "50 ms window missing" is a drop-out) over
//   the stop and a second after it, and elsewhere beside the reader's;
// - cycle: on PipeWire, the graph's cycle is raised to 2048 frames for 5 s
//   every 20 s (as a program that asks for more latency does);
// - daemon: on PipeWire, its daemon is stopped (SIGSTOP) for 40 ms every 6 s
//   (CORVANTA_BENCH_PIPEWIRE_PID names it);
// for S seconds: both tracks' drop-outs and phase cuts, the game's bursts
// against the flashes (A/V; EBU R37 allows -40 to +60 ms) in the file and
// in the reader's, and the recorder's moves of the game's stream from its
// log. Where the game's own output ran dry (the server told it so), the
// server chose what it played: those breaks and bursts are left out and
// counted apart.
//
//   late_bench stall [--runs R] --child PATH
//   late_bench cycle|daemon [--seconds S]
//
// Run through bench/late, which provides the display, the audio server and
// the load.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/recording/av_recording.h"
#include "service/recording/recording_test_support.h"
#include "service/recording/stall_recording.h"
#include "support/run_program.h"

namespace {

constexpr double kEarly = -0.040, kLate = 0.060;  // EBU R37

struct Spread {
    size_t n = 0, outside = 0;
    double lo = 0, hi = 0;
};

Spread spread(const std::vector<double>& offsets) {
    Spread s;
    s.n = offsets.size();
    for (double o : offsets) s.outside += o < kEarly || o > kLate ? 1 : 0;
    if (!offsets.empty()) {
        s.lo = *std::min_element(offsets.begin(), offsets.end()) * 1000;
        s.hi = *std::max_element(offsets.begin(), offsets.end()) * 1000;
    }
    return s;
}

int stall(int runs, const std::string& child) {
    int whole = 0;
    for (int run = 1; run <= runs; ++run) {
        corvanta_test::TempDir dir;
        const recording_test::StalledRecording r = recording_test::recordStalled(child, 9, 3, 1.3, dir);
        if (!r.error.empty()) {
            std::printf("run %2d failed: %s\n", run, r.error.c_str());
            continue;
        }
        const std::vector<double> track(r.av.left.begin(), r.av.left.end() - 1024);
        const auto tone = corvanta_test::toneContinuity(track, corvanta_test::kGameTone, 48000, 480);
        size_t over_stop = 0, alone = 0, dry = 0;
        double over_ms = 0;
        const auto ours = corvanta_test::recordersBreaks(tone.gaps, 0, r.underflows);
        dry = tone.gaps.size() - ours.size();
        for (const auto& g : ours) {
            const double from = static_cast<double>(g.at) / 48000, to = from + static_cast<double>(g.length) / 48000;
            if (to > r.stopped_at && from < r.resumed_at + 1) {
                ++over_stop;
                over_ms += (to - from) * 1000;
            } else if (std::none_of(r.reference_gaps.begin(), r.reference_gaps.end(),
                                    [&](double t) { return t > from - 0.1 && t < to + 0.1; })) {
                ++alone;
            }
        }
        const Spread sync = spread(corvanta_test::offsetsToLine(
            corvanta_test::burstsAwayFromUnderflows(r.av.game_bursts, r.underflows), r.av.flashes, 0.3));
        whole += over_stop == 0 ? 1 : 0;
        std::printf("run %2d: stopped %.2f..%.2f s; drop-outs over the stop %zu (%.0f ms), elsewhere the recorder's "
                    "alone %zu, the reader's %zu, where the game ran dry %zu; A/V %+.1f..%+.1f ms (%zu), outside R37 %zu\n",
                    run, r.stopped_at, r.resumed_at, over_stop, over_ms, alone, r.reference_gaps.size(), dry, sync.lo,
                    sync.hi, sync.n, sync.outside);
        std::fflush(stdout);
    }
    std::printf("stall: %d recordings of %d keep the game's tone whole over the stop\n", whole, runs);
    return 0;
}

// pw-metadata on the PipeWire PULSE_SERVER names.
void forceQuantum(int frames) {
    const char* server = std::getenv("PULSE_SERVER");
    std::string runtime = server ? server : "";
    if (runtime.rfind("unix:", 0) == 0) runtime = runtime.substr(5);
    const size_t pulse = runtime.rfind("/pulse/native");
    if (pulse == std::string::npos) return;
    runtime.resize(pulse);
    const std::string command = "XDG_RUNTIME_DIR=" + runtime + " pw-metadata -n settings 0 clock.force-quantum " +
                                std::to_string(frames) + " >/dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "late_bench: pw-metadata failed\n");
}

int world(const std::string& what, int seconds) {
    using namespace std::chrono;
    corvanta_test::TempDir dir;
    recording_test::LogWatch::text();
    const recording_test::LogWatch log;
    recording_test::GameWorld w;
    w.output_reference = true;
    int changes = 0;
    const pid_t daemon = static_cast<pid_t>(std::atoi(std::getenv("CORVANTA_BENCH_PIPEWIRE_PID") ? std::getenv("CORVANTA_BENCH_PIPEWIRE_PID") : "0"));
    if (what == "daemon" && daemon <= 0) {
        std::fprintf(stderr, "late_bench: CORVANTA_BENCH_PIPEWIRE_PID names no daemon\n");
        return 2;
    }
    w.meanwhile = [&](steady_clock::time_point began) {
        const auto end = began + std::chrono::seconds(seconds) - milliseconds(500);
        for (int k = 0;; ++k) {
            if (what == "cycle") {
                const auto at = began + std::chrono::seconds(5 + 20 * k);
                if (at + std::chrono::seconds(5) > end) break;
                std::this_thread::sleep_until(at);
                forceQuantum(2048);
                std::this_thread::sleep_until(at + std::chrono::seconds(5));
                forceQuantum(0);
            } else {
                const auto at = began + std::chrono::seconds(3 + 6 * k);
                if (at > end) break;
                std::this_thread::sleep_until(at);
                ::kill(daemon, SIGSTOP);
                std::this_thread::sleep_for(milliseconds(40));
                ::kill(daemon, SIGCONT);
            }
            ++changes;
        }
    };
    const double load_before = [] { double l = 0; FILE* f = std::fopen("/proc/loadavg", "r"); if (f) { if (std::fscanf(f, "%lf", &l) != 1) l = 0; std::fclose(f); } return l; }();
    const recording_test::GameRecording r = recording_test::recordGame(recording_test::MicKind::None, seconds, dir, {}, w);
    if (what == "cycle") forceQuantum(0);
    if (!r.started || !r.av.read) {
        std::fprintf(stderr, "late_bench: the recording failed: %s\n", r.error.c_str());
        return 1;
    }
    const std::vector<double> track(r.av.left.begin(), r.av.left.end() - 1024);
    const auto tone = corvanta_test::toneContinuity(track, corvanta_test::kGameTone, 48000, 480);
    const auto gaps = r.recordersBreaks(tone.gaps, 0), cuts = r.recordersBreaks(tone.jumps, 0);
    const Spread file = spread(corvanta_test::offsetsToLine(r.gameBursts(), r.av.flashes, 0.3));
    const Spread reader = spread(corvanta_test::offsetsToLine(r.output_reference_bursts, r.av.flashes, 0.3));
    size_t moves = 0;
    std::istringstream lines(log.since());
    for (std::string line; std::getline(lines, line);)
        if (line.find("system audio (stream") != std::string::npos && line.find("placed") == std::string::npos) {
            ++moves;
            std::printf("move: %s\n", line.substr(line.find("mac-record")).c_str());
        }
    std::printf("%s: %d s, %d %s, load average %.1f at the start; the game ran dry %zu times\n", what.c_str(), seconds,
                changes, what == "cycle" ? "cycles of 2048 frames for 5 s" : "stops of the daemon for 40 ms",
                load_before, r.underflows.size());
    std::printf("  drop-outs: file %zu, reader %zu; phase cuts: file %zu, reader %zu; the recorder's moves: %zu\n",
                gaps.size(), r.output_reference_tone.gaps.size(), cuts.size(), r.output_reference_tone.jumps.size(), moves);
    std::printf("  A/V file %+.1f..%+.1f ms (%zu flashes), outside R37 %zu (%.1f %%); reader %+.1f..%+.1f ms, outside %zu\n",
                file.lo, file.hi, file.n, file.outside, file.n ? 100.0 * static_cast<double>(file.outside) / static_cast<double>(file.n) : 0.0,
                reader.lo, reader.hi, reader.outside);
    for (const auto& g : gaps) std::printf("  file gap at %.2f s (%zu ms)\n", static_cast<double>(g.at) / 48000, g.length / 48);
    for (const auto& j : cuts) std::printf("  file cut at %.2f s (%.2f rad)\n", static_cast<double>(j.at) / 48000, j.jump);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: late_bench stall [--runs R] --child PATH | cycle|daemon [--seconds S]\n");
        return 2;
    }
    const std::string what = argv[1];
    int runs = 10, seconds = 120;
    std::string child;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--runs") runs = std::atoi(v.c_str());
        else if (k == "--seconds") seconds = std::atoi(v.c_str());
        else if (k == "--child") child = v;
    }
    if (what == "stall") return stall(runs, child);
    if (what == "cycle" || what == "daemon") return world(what, seconds);
    std::fprintf(stderr, "late_bench: no case '%s'\n", what.c_str());
    return 2;
}
