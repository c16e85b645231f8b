// The sound of a recording with each kind of microphone: the tests' game
// (a window that flashes once a second, the game's tone with a burst at each
// flash, a microphone with its own tone and bursts) recorded through the
// recording session with no microphone (the control), a steady one, one
// that delivers two seconds at a time, one that stalls for five seconds,
// one that goes away halfway through, and a steady one while the output is
// suspended for six seconds (the system audio's gap; the drop-out there is
// expected). For each: how long start and stop
// took, frames in the file and grid points without one, drop-outs of the
// game's tone (10 ms and longer), the game's bursts against the flashes (A/V
// sync; EBU R37 allows -40 to +60 ms), and the microphone's bursts against
// the flashes (their spread is how far the microphone moved in time).
// With --drift-ppm P the output's card runs P ppm fast and the microphone's
// P ppm slow against the system clock; --gap-for S suspends the output that
// long (soundgap). Recordings of a minute or more also show both sources
// against the flashes in their first and last minute, the game's tone's
// phase cuts, and the process's resident memory while recording.
//
//   mic_kinds_bench [--seconds S] [--kinds none,steady,...] [--out-dir DIR]
//                   [--drift-ppm P] [--gap-for S]
//
// Run through bench/mic, which provides the display and the audio server.

#include <algorithm>
#include <cstdio>
#include <string>

#include "service/recording/av_recording.h"

namespace {

struct Span {
    double lo = 0, hi = 0;
    size_t n = 0;
};

Span span(const std::vector<double>& v) {
    Span s;
    s.n = v.size();
    if (v.empty()) return s;
    s.lo = *std::min_element(v.begin(), v.end()) * 1000;
    s.hi = *std::max_element(v.begin(), v.end()) * 1000;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    std::string kinds = "none,steady,bursty,stall,vanish,soundgap";
    std::string out_dir;  // where the recordings stay; none: they go with the work directory
    recording_test::GameWorld world;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--seconds") seconds = std::stoi(v);
        else if (k == "--kinds") kinds = v;
        else if (k == "--out-dir") out_dir = v;
        else if (k == "--drift-ppm") world.drift_ppm = std::stod(v);
        else if (k == "--gap-for") world.gap_for = std::stod(v);
    }
    std::printf("%-8s %8s %8s %6s %7s %9s %9s %22s %28s\n", "mic", "start ms", "stop ms", "frames", "missing",
                "tone from", "drop-outs", "A/V ms (min..max, n)", "mic ms (min..max, spread, n)");
    for (const auto& info : recording_test::kMicKinds) {
        if (("," + kinds + ",").find(std::string(",") + info.name + ",") == std::string::npos) continue;
        corvanta_test::TempDir dir;
        const recording_test::GameRecording r = recording_test::recordGame(info.kind, seconds, dir, out_dir, world);
        if (!r.started || !r.av.read) {
            std::printf("%-8s failed: %s\n", info.name, r.error.c_str());
            continue;
        }
        const corvanta_test::AvRecording& av = r.av;
        // The encoder's padding at the end is not sound of the recording.
        const std::vector<double> trimmed(av.left.begin(), av.left.end() - std::min<size_t>(1024, av.left.size()));
        const auto tone = corvanta_test::toneContinuity(trimmed, corvanta_test::kGameTone, 48000, 480);
        size_t dropouts = 0;
        for (const auto& g : tone.gaps)
            if (g.length >= 480) ++dropouts;
        const Span sync = span(corvanta_test::offsetsTo(av.game_bursts, av.flashes, 0.3));
        std::vector<double> mic_events;
        for (double t : av.mic_bursts)
            if (r.vanished_at < 0 || t < r.vanished_at) mic_events.push_back(t);
        const Span mic = span(corvanta_test::offsetsToLine(mic_events, av.flashes, 0.3));
        char sync_text[64], mic_text[64];
        std::snprintf(sync_text, sizeof(sync_text), "%+.1f..%+.1f, %zu", sync.lo, sync.hi, sync.n);
        if (mic.n > 0) {
            std::snprintf(mic_text, sizeof(mic_text), "%+.1f..%+.1f, %.1f, %zu", mic.lo, mic.hi, mic.hi - mic.lo,
                          mic.n);
        } else {
            std::snprintf(mic_text, sizeof(mic_text), "-");
        }
        // Where the tone starts in the file (from its time 0, where the edit list has the sound start).
        const double tone_from = static_cast<double>(tone.first_tone) / 48;
        std::printf("%-8s %8.0f %8.0f %6zu %7zu %6.1f ms %9zu %22s %28s\n", info.name, r.start_ms, r.stop_ms,
                    av.frames, av.missing, tone_from, dropouts, sync_text, mic_text);
        for (const auto& g : tone.gaps)
            std::printf("        drop-out at %.3f s for %.0f ms\n", static_cast<double>(g.at) / 48000,
                        static_cast<double>(g.length) / 48);
        if (seconds >= 60) {
            // Each source against the flashes' line, in the first and the last minute.
            auto minute = [](const std::vector<double>& events, double from) {
                std::vector<double> in;
                for (double t : events)
                    if (t >= from && t < from + 60) in.push_back(t);
                return in;
            };
            const double last = av.audio_seconds - 61;
            const std::pair<const char*, std::vector<double>> sources[] = {{"game", av.game_bursts},
                                                                            {"mic", mic_events}};
            for (const auto& [name, events] : sources) {
                const Span first = span(corvanta_test::offsetsToLine(minute(events, 1), av.flashes, 0.5));
                const Span end = span(corvanta_test::offsetsToLine(minute(events, last), av.flashes, 0.5));
                std::printf("        %s: first minute %+.1f..%+.1f ms (%zu), last minute %+.1f..%+.1f ms (%zu)\n", name,
                            first.lo, first.hi, first.n, end.lo, end.hi, end.n);
            }
            std::printf("        game tone: %zu phase cuts; resident memory %.0f MiB at the start, %.0f MiB at most\n",
                        tone.jumps.size(), r.rss_start_mb, r.rss_peak_mb);
            for (const auto& j : tone.jumps)
                std::printf("        phase cut at %.3f s (%.2f rad)\n", static_cast<double>(j.at) / 48000,
                            j.jump);
        }
        std::fflush(stdout);
    }
    return 0;
}
