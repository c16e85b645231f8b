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
// phase cuts, and the process's resident memory while recording. Beside
// each microphone a plain reader of the same input (a record stream of its
// own, its samples placed by when they arrived) is judged the same way: the
// reference for where the server hands the microphone over.
//
// With --comebacks restarts|replugs, R recordings (--runs, 10 by default) of
// the game with a microphone heard through a remapped source, on a server
// of their own: three server restarts in each, the devices loaded again at
// once, 0.6 s and 1.2 s after it answers; or six replugs of the default
// microphone. For each break: whether the game's tone and the microphone's
// are in every 100 ms block from 2 s after the restart (1.5 s after the
// microphone is plugged back) until the next break, where not, and the
// bursts against the flashes.
//
//   mic_kinds_bench [--seconds S] [--kinds none,steady,...] [--out-dir DIR]
//                   [--drift-ppm P] [--gap-for S]
//   mic_kinds_bench --comebacks restarts|replugs [--runs R] [--out-dir DIR]
//
// Run through bench/mic, which provides the display and the audio server.

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "service/recording/av_recording.h"
#include "service/recording/comeback_recording.h"
#include "service/recording/recording_test_support.h"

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

// The restarts or replugs, `runs` recordings: how many keep both sounds (the
// microphone alone for replugs) from 2 s (1.5 s) after each break.
int comebacks(const std::string& what, int runs, const std::string& out_dir) {
    using recording_test::Breaking;
    const bool restarts = what == "restarts";
    if (!restarts && what != "replugs") {
        std::fprintf(stderr, "mic_kinds_bench: --comebacks restarts|replugs\n");
        return 2;
    }
    const std::vector<double> holds = restarts ? std::vector<double>{0, 0.6, 1.2} : std::vector<double>(6, 1.0);
    const double after = restarts ? 2.0 : 1.5;
    int whole = 0;
    recording_test::LogWatch::text();  // the logger in a directory of its own before anything logs
    for (int run = 1; run <= runs; ++run) {
        const recording_test::LogWatch log;
        corvanta_test::TempDir dir;
        const recording_test::ComebackRecording r = recording_test::recordComebacks(
            restarts ? Breaking::ServerRestarted : Breaking::DefaultMicReplugged, holds, dir, out_dir);
        if (!r.recorded) {
            std::printf("run %2d failed: %s\n", run, r.error.c_str());
            continue;
        }
        const corvanta_test::AvRecording& av = r.av;
        const double end = static_cast<double>(av.left.size()) / 48000 - 0.1;
        bool kept = true;
        std::printf("run %2d%s\n", run, r.not_heard.empty() ? "" : (" (never heard again:" + r.not_heard + ")").c_str());
        for (const auto& [name, hz] : {std::pair{"game", corvanta_test::kGameTone}, std::pair{"mic", corvanta_test::kMicTone}}) {
            const bool is_game = hz == corvanta_test::kGameTone;
            if (!restarts && is_game) continue;  // the replugs leave the output alone
            const double level = recording_test::usualLevel(av.left, hz, 2.5, r.breaks.front().broke - 0.1);
            for (size_t i = 0; i < r.breaks.size(); ++i) {
                const recording_test::BreakMoments& m = r.breaks[i];
                const double from = (restarts ? m.broke : m.mic_mended) + after;
                const double to = i + 1 < r.breaks.size() ? r.breaks[i + 1].broke - 0.1 : end;
                const std::vector<double> quiet = recording_test::quietBlocks(av.left, hz, level, from, to);
                // From when it is in the file for good: after the last block without it.
                const std::vector<double> since = recording_test::quietBlocks(av.left, hz, level, m.broke, to);
                const double back = is_game ? m.output_back : m.mic_back;
                const double in_file = since.empty() ? m.broke : since.back() + 0.1;
                std::vector<double> in_span;
                for (double t : is_game ? av.game_bursts : av.mic_bursts)
                    if (t >= from && t <= to) in_span.push_back(t);
                const Span sync = span(corvanta_test::offsetsToLine(in_span, av.flashes, 0.3));
                kept = kept && quiet.empty();
                std::printf("       %s, break %zu at %5.1f s: a fresh reader hears it %.2f s after, the file from %.2f s "
                            "after (%+.2f s); from %.1f s after %s; bursts %+.1f..%+.1f ms (%zu)\n",
                            name, i + 1, m.broke, back - m.broke, in_file - m.broke, in_file - back,
                            from - m.broke, quiet.empty() ? "whole" : "not whole", sync.lo, sync.hi, sync.n);
            }
        }
        whole += kept ? 1 : 0;
        if (!kept) {
            // What the sources said: where they went and came back.
            std::istringstream lines(log.since());
            for (std::string line; std::getline(lines, line);)
                if (line.find("mac-mic:") != std::string::npos || line.find("system audio:") != std::string::npos ||
                    line.find("mac-record:") != std::string::npos)
                    std::printf("         %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    std::printf("%s: %d recordings of %d keep the sound from %.1f s after each\n", what.c_str(), whole, runs, after);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    std::string kinds = "none,steady,bursty,stall,vanish,soundgap";
    std::string out_dir;  // where the recordings stay; none: they go with the work directory
    recording_test::GameWorld world;
    std::string comeback;
    int runs = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--comebacks") comeback = v;
        else if (k == "--runs") runs = std::stoi(v);
        else if (k == "--seconds") seconds = std::stoi(v);
        else if (k == "--kinds") kinds = v;
        else if (k == "--out-dir") out_dir = v;
        else if (k == "--drift-ppm") world.drift_ppm = std::stod(v);
        else if (k == "--gap-for") world.gap_for = std::stod(v);
    }
    if (!comeback.empty()) return comebacks(comeback, runs, out_dir);
    world.reference = true;
    std::printf("%-8s %8s %8s %6s %7s %9s %9s %22s %28s %22s\n", "mic", "start ms", "stop ms", "frames", "missing",
                "tone from", "drop-outs", "A/V ms (min..max, n)", "mic ms (min..max, spread, n)",
                "plain reader ms (n)");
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
        const Span sync = span(corvanta_test::offsetsToLine(av.game_bursts, av.flashes, 0.3));
        std::vector<double> mic_events;
        for (double t : av.mic_bursts)
            if (r.vanished_at < 0 || t < r.vanished_at) mic_events.push_back(t);
        const Span mic = span(corvanta_test::offsetsToLine(mic_events, av.flashes, 0.3));
        std::vector<double> ref_events;
        for (double t : r.mic_reference)
            if (r.vanished_at < 0 || t < r.vanished_at) ref_events.push_back(t);
        const Span ref = span(corvanta_test::offsetsToLine(ref_events, av.flashes, 0.3));
        char sync_text[64], mic_text[64], ref_text[64];
        std::snprintf(ref_text, sizeof(ref_text), ref.n > 0 ? "%+.1f..%+.1f, %zu" : "-", ref.lo, ref.hi, ref.n);
        std::snprintf(sync_text, sizeof(sync_text), "%+.1f..%+.1f, %zu", sync.lo, sync.hi, sync.n);
        if (mic.n > 0) {
            std::snprintf(mic_text, sizeof(mic_text), "%+.1f..%+.1f, %.1f, %zu", mic.lo, mic.hi, mic.hi - mic.lo,
                          mic.n);
        } else {
            std::snprintf(mic_text, sizeof(mic_text), "-");
        }
        // Where the tone starts in the file (from its time 0, where the edit list has the sound start).
        const double tone_from = static_cast<double>(tone.first_tone) / 48;
        std::printf("%-8s %8.0f %8.0f %6zu %7zu %6.1f ms %9zu %22s %28s %22s\n", info.name, r.start_ms, r.stop_ms,
                    av.frames, av.missing, tone_from, dropouts, sync_text, mic_text, ref_text);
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
