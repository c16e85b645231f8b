// The system audio of a recording beside a plain reader of the same monitor:
// the tests' game (a window that flashes once a second, a steady 1 kHz tone
// with a 3 kHz burst at each flash, in the default output) recorded through
// the recording session with no microphone, while parec reads the default
// output's monitor (raw, 20 ms fragments) over the same minutes. Both tracks
// are judged the same way in 10 ms blocks: gaps of the game's tone (count and
// length, each with the blocks on either side), and phase cuts (samples lost
// or repeated); the recording's game bursts against its flashes (A/V per
// flash; EBU R37 allows sound 40 ms early to 60 ms late). The reader's track
// is placed on the steady clock by its earliest arrivals against its sample
// count, near each point (it loses whole cycles on a loaded machine, so its
// count alone drifts), and cut to the file's span; what it lost that way is
// shown as how much shorter than the span it is, and where it lost them by
// the steps of its arrivals against its count. Where the recording's flash
// falls outside R37, the reader's burst at the same flash is shown too.
//
//   sound_bench [--seconds S] [--out-dir DIR] [--monitor SOURCE]
//
// Run through bench/sound, which provides the display, the audio server and
// the load.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "service/recording/av_recording.h"

extern char** environ;

namespace {

constexpr double kRate = 48000;
constexpr size_t kBlock = 480;      // 10 ms, as the sound tests judge
constexpr size_t kPadding = 1024;   // the encoder's padding at the end: not the recording's sound
constexpr double kEarly = -0.040, kLate = 0.060;  // EBU R37

// parec of a monitor, its samples kept with when each read returned, to
// place them on the steady clock afterwards.
class PlainReader {
public:
    bool start(const std::string& monitor, std::string& err) {
        int fds[2];
        if (::pipe(fds) != 0) {
            err = "pipe failed";
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::vector<std::string> args = {"parec",          "--raw",
                                               "--format=s16le", "--rate=48000",
                                               "--channels=2",   "--latency-msec=20",
                                               "--device=" + monitor};
        std::vector<char*> argv = bench::argv_of(args);
        const int rc = posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            err = "parec did not start";
            return false;
        }
        fd_ = fds[0];
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    ~PlainReader() { stop(); }

    // The first channel.
    std::vector<double> left() const { return corvanta_test::channelOf(pcm_, 2, 0); }

    // The frame captured at steady time `t` (s), by the earliest arrivals
    // against the count within 5 s of it: a read comes at the soonest just
    // after its last frame was captured, and lost cycles move the line on.
    double frameAt(double t) const {
        double base = 1e300;
        for (const Read& r : reads_)
            if (r.t >= t - 5 && r.t <= t + 5) base = std::min(base, r.t - static_cast<double>(r.frames) / kRate);
        return base == 1e300 ? -1 : (t - base) * kRate;
    }

    // The steady time (s) frame `f` was captured at, by the same line.
    double timeOf(double f) const {
        double base = 1e300;
        for (const Read& r : reads_) {
            const double at = static_cast<double>(r.frames);
            if (at >= f - 5 * kRate && at <= f + 5 * kRate) base = std::min(base, r.t - at / kRate);
        }
        return base + f / kRate;
    }

    // Where the server handed the reader nothing for samples it had captured
    // (lost cycles, which its count alone splices out, unseen where the
    // tone's phase comes round again or the game was silent): the least lag
    // of its reads (arrival less count) over the two seconds after a point
    // stands above the least over the two seconds before it by more than
    // 12 ms. Each as the span of arrivals it lies in (steady s: from the
    // last read on the line before it to the first on the line after it)
    // and how much was lost (s).
    struct Loss {
        double from, to, lost;
    };
    std::vector<Loss> losses() const {
        if (reads_.empty()) return {};
        constexpr double kSlot = 0.5;
        constexpr size_t kSide = 4;  // slots either side
        const double t0 = reads_.front().t;
        const auto slotOf = [&](double t) { return static_cast<size_t>((t - t0) / kSlot); };
        const size_t slots = slotOf(reads_.back().t) + 1;
        std::vector<double> floor(slots, 1e300);
        const auto lag = [&](const Read& r) { return r.t - static_cast<double>(r.frames) / kRate; };
        for (const Read& r : reads_) floor[slotOf(r.t)] = std::min(floor[slotOf(r.t)], lag(r));
        std::vector<double> step(slots, 0);
        for (size_t k = kSide - 1; k + kSide < slots; ++k) {
            double before = 1e300, after = 1e300;
            for (size_t j = k + 1 - kSide; j <= k; ++j) before = std::min(before, floor[j]);
            for (size_t j = k + 1; j <= k + kSide; ++j) after = std::min(after, floor[j]);
            if (before < 1e299 && after < 1e299) step[k] = after - before;
        }
        std::vector<Loss> out;
        for (size_t k = 0; k < slots; ++k) {
            if (step[k] <= 0.012) continue;
            // The boundary of the run where the step is largest.
            size_t best = k;
            while (k + 1 < slots && step[k + 1] > 0.012) {
                ++k;
                if (step[k] > step[best]) best = k;
            }
            double before = 1e300, after = 1e300;
            for (size_t j = best + 1 - kSide; j <= best; ++j) before = std::min(before, floor[j]);
            for (size_t j = best + 1; j <= best + kSide; ++j) after = std::min(after, floor[j]);
            double from = t0 + static_cast<double>(best + 1 - kSide) * kSlot, to = t0 + static_cast<double>(best + 1 + kSide) * kSlot;
            for (const Read& r : reads_) {
                const size_t slot = slotOf(r.t);
                if (slot + kSide > best && slot <= best && lag(r) <= before + 0.003) from = std::max(from, r.t);
            }
            for (const Read& r : reads_) {
                const size_t slot = slotOf(r.t);
                if (slot > best && slot <= best + kSide && lag(r) <= after + 0.003) to = std::min(to, r.t);
            }
            out.push_back({from, std::max(from, to), after - before});
        }
        return out;
    }

private:
    struct Read {
        double t;         // steady s
        uint64_t frames;  // frames read so far
    };

    void run() {
        std::vector<char> buffer(1 << 16);
        std::string pending;
        for (;;) {
            const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
            if (got <= 0) break;
            const double t = bench::now_s();
            pending.append(buffer.data(), static_cast<size_t>(got));
            const size_t whole = pending.size() / 4 * 4;
            const size_t at = pcm_.size();
            pcm_.resize(at + whole / 2);
            std::memcpy(pcm_.data() + at, pending.data(), whole);
            pending.erase(0, whole);
            reads_.push_back({t, pcm_.size() / 2});
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread thread_;
    std::vector<int16_t> pcm_;  // interleaved stereo
    std::vector<Read> reads_;
};

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// A break of the game's tone, at its time in the file.
struct Break {
    double at = 0, ms = 0;  // s; ms 0 for a phase cut
    double rad = 0;
};

// The gaps and the cuts of a track; `time` gives the file's time of its sample.
template <typename Time>
std::pair<std::vector<Break>, std::vector<Break>> breaksOf(const corvanta_test::ToneContinuity& t, Time time) {
    std::pair<std::vector<Break>, std::vector<Break>> out;
    for (const auto& g : t.gaps)
        out.first.push_back({time(static_cast<double>(g.at)), static_cast<double>(g.length) / kRate * 1000, 0});
    for (const auto& j : t.jumps) out.second.push_back({time(static_cast<double>(j.at)), 0, j.jump});
    return out;
}

double totalMs(const std::vector<Break>& gaps) {
    double ms = 0;
    for (const auto& g : gaps) ms += g.ms;
    return ms;
}

// How many of `breaks` lie within 0.1 s of one of `other`'s (the two
// tracks are lined up to a few tens of ms).
size_t shared(const std::vector<Break>& breaks, const std::vector<Break>& other) {
    return static_cast<size_t>(std::count_if(breaks.begin(), breaks.end(), [&](const Break& b) {
        return std::any_of(other.begin(), other.end(), [&](const Break& o) {
            return o.at <= b.at + b.ms / 1000 + 0.1 && o.at + o.ms / 1000 >= b.at - 0.1;
        });
    }));
}

// The nearest of `marks` to `t` within `window` s, or none.
std::optional<double> nearest(const std::vector<double>& marks, double t, double window) {
    std::optional<double> best;
    for (double m : marks)
        if (std::fabs(m - t) <= window && (!best || std::fabs(m - t) < std::fabs(*best - t))) best = m;
    return best;
}

void printSpread(const char* what, const std::vector<double>& offsets) {
    if (offsets.empty()) {
        std::printf("  %s: none\n", what);
        return;
    }
    const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    std::printf("  %s: %zu, %+.1f..%+.1f ms\n", what, offsets.size(), *lo * 1000, *hi * 1000);
}

}  // namespace

int main(int argc, char** argv) {
    int secs = 600;
    std::string out_dir, monitor = "corvanta_null.monitor";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--seconds") secs = std::stoi(v);
        else if (k == "--out-dir") out_dir = v;
        else if (k == "--monitor") monitor = v;
    }

    PlainReader reader;
    std::string err;
    if (!reader.start(monitor, err)) {
        std::fprintf(stderr, "sound_bench: %s\n", err.c_str());
        return 1;
    }
    const double load_before = loadAverage();
    corvanta_test::TempDir dir;
    const recording_test::GameRecording r = recording_test::recordGame(recording_test::MicKind::None, secs, dir, out_dir);
    const double load_after = loadAverage();
    reader.stop();
    if (!r.started || !r.av.read) {
        std::fprintf(stderr, "sound_bench: the recording failed: %s\n", r.error.c_str());
        return 1;
    }
    const corvanta_test::AvRecording& av = r.av;

    // The recording's track from the file's time 0 (its edit list leaves the
    // encoder's delay out) without the padding at its end; the reader's over
    // the same span of the steady clock.
    const size_t n = av.left.size();
    const std::vector<double> rec(av.left.begin(), av.left.end() - static_cast<std::ptrdiff_t>(std::min(kPadding, n)));
    const double epoch = std::chrono::duration<double>(r.epoch.time_since_epoch()).count();
    const std::vector<double> all = reader.left();
    const double from = reader.frameAt(epoch), to = reader.frameAt(epoch + av.audio_seconds);
    if (from < 0 || to <= from) {
        std::fprintf(stderr, "sound_bench: the reader has nothing over the recording's span\n");
        return 1;
    }
    const auto clampTo = [&](double f) { return static_cast<size_t>(std::clamp(f, 0.0, static_cast<double>(all.size()))); };
    const size_t lo = clampTo(from), hi = clampTo(to - static_cast<double>(kPadding));
    const std::vector<double> plain(all.begin() + static_cast<std::ptrdiff_t>(lo),
                                    all.begin() + static_cast<std::ptrdiff_t>(std::max(lo, hi)));
    if (hi < to - static_cast<double>(kPadding) - 1)
        std::printf("note: the reader covers %.1f s of the recording's %.1f s\n", static_cast<double>(plain.size()) / kRate,
                    static_cast<double>(rec.size()) / kRate);

    const auto rt = corvanta_test::toneContinuity(rec, corvanta_test::kGameTone, kRate, kBlock);
    const auto pt = corvanta_test::toneContinuity(plain, corvanta_test::kGameTone, kRate, kBlock);
    const auto plainTime = [&](double i) { return reader.timeOf(static_cast<double>(lo) + i) - epoch; };
    const auto [rgaps, rcuts] = breaksOf(rt, [](double i) { return i / kRate; });
    const auto [pgaps, pcuts] = breaksOf(pt, plainTime);

    std::printf("%.0f s of the game, load average %.1f at the start and %.1f at the end\n", av.audio_seconds,
                load_before, load_after);
    std::printf("%-14s %14s %14s %8s\n", "", "recording", "plain reader", "ratio");
    const auto row = [](const char* what, double ours, double theirs) {
        char ratio[16] = "-";
        if (theirs > 0) std::snprintf(ratio, sizeof(ratio), "%.2f", ours / theirs);
        std::printf("%-14s %14.0f %14.0f %8s\n", what, ours, theirs, ratio);
    };
    row("gaps", static_cast<double>(rgaps.size()), static_cast<double>(pgaps.size()));
    row("gaps ms", totalMs(rgaps), totalMs(pgaps));
    row("phase cuts", static_cast<double>(rcuts.size()), static_cast<double>(pcuts.size()));
    // The file keeps its clock (silence where nothing came); the reader's
    // track is as long as what the server handed it.
    std::printf("%-14s %14.0f %14.0f\n", "ms short", 0.0,
                (av.audio_seconds - (to - from) / kRate) * 1000);
    std::vector<Break> pbreaks = pgaps, rbreaks = rgaps;
    pbreaks.insert(pbreaks.end(), pcuts.begin(), pcuts.end());
    rbreaks.insert(rbreaks.end(), rcuts.begin(), rcuts.end());
    std::printf("the reader breaks too at the recording's gaps %zu of %zu, cuts %zu of %zu\n", shared(rgaps, pbreaks),
                rgaps.size(), shared(rcuts, pbreaks), rcuts.size());
    std::printf("the recording breaks too at the reader's gaps %zu of %zu, cuts %zu of %zu\n", shared(pgaps, rbreaks),
                pgaps.size(), shared(pcuts, rbreaks), pcuts.size());
    std::printf("the game heard its output run dry %zu times\n", r.underflows.size());
    // The reader's lost cycles, in the file's time.
    std::vector<Break> plost;
    double lost_ms = 0;
    for (const auto& l : reader.losses()) {
        if (l.to < epoch || l.from > epoch + av.audio_seconds) continue;
        plost.push_back({l.from - epoch, (l.to - l.from) * 1000, 0});
        lost_ms += l.lost * 1000;
    }
    std::vector<Break> ralone;
    for (const auto& g : rgaps)
        if (shared({g}, pbreaks) == 0) ralone.push_back(g);
    std::printf("the reader lost cycles %zu times (%.0f ms); the recording's gaps where the reader has no break: %zu, "
                "where it lost cycles %zu of them\n",
                plost.size(), lost_ms, ralone.size(), shared(ralone, plost));

    // A/V per flash, as the sound test judges it.
    const std::vector<double> sync = corvanta_test::offsetsToLine(av.game_bursts, av.flashes, 0.3);
    std::vector<double> early, late;
    for (double s : sync) {
        if (s < kEarly) early.push_back(s);
        if (s > kLate) late.push_back(s);
    }
    const std::vector<double> away =
        corvanta_test::offsetsToLine(r.gameBursts(), av.flashes, 0.3);  // the bursts whose time is the game's
    const size_t away_out = static_cast<size_t>(
        std::count_if(away.begin(), away.end(), [](double s) { return s < kEarly || s > kLate; }));
    std::printf("frames %zu, grid points without one %zu; flashes %zu, with the game's burst %zu\n", av.frames,
                av.missing, av.flashes.size(), sync.size());
    printSpread("A/V (sound - picture)", sync);
    std::printf("  outside EBU R37: %zu (%zu away from the game's underflows)\n", early.size() + late.size(), away_out);
    printSpread("early", early);
    printSpread("late", late);
    // The reader's bursts against the same flashes (its times are arrivals, so
    // a little late as a whole): whether the sound itself was off, or the file.
    std::vector<double> pbursts;
    for (double at : corvanta_test::burstOnsets(plain, corvanta_test::kGameBurst, kRate))
        pbursts.push_back(plainTime(at * kRate));
    const std::vector<double> psync = corvanta_test::offsetsToLine(pbursts, av.flashes, 0.3);
    printSpread("the reader's bursts against the same flashes", psync);
    for (double b : av.game_bursts) {
        const std::optional<double> flash = nearest(av.flashes, b, 0.3);
        if (!flash || (b - *flash >= kEarly && b - *flash <= kLate)) continue;
        const std::optional<double> heard = nearest(pbursts, *flash, 0.3);
        char theirs[32] = "none";
        if (heard) std::snprintf(theirs, sizeof(theirs), "%+.1f ms", (*heard - *flash) * 1000);
        std::printf("flash at %.2f s outside R37: the recording %+.1f ms, the reader %s\n", *flash,
                    (b - *flash) * 1000, theirs);
    }

    // Where the breaks fall, minute by minute.
    const size_t minutes = static_cast<size_t>(av.audio_seconds / 60) + 1;
    if (minutes > 1) {
        std::printf("%-8s %12s %12s %12s %12s\n", "minute", "rec gaps", "rec cuts", "plain gaps", "plain cuts");
        const auto count = [](const std::vector<Break>& v, size_t m) {
            return std::count_if(v.begin(), v.end(), [&](const Break& b) { return static_cast<size_t>(b.at / 60) == m; });
        };
        for (size_t m = 0; m < minutes; ++m)
            std::printf("%-8zu %12td %12td %12td %12td\n", m, count(rgaps, m), count(rcuts, m), count(pgaps, m),
                        count(pcuts, m));
    }
    const auto list = [](const char* who, const std::vector<Break>& gaps, const std::vector<Break>& cuts) {
        for (const auto& g : gaps) std::printf("%s gap at %.3f s for %.0f ms\n", who, g.at, g.ms);
        for (const auto& c : cuts) std::printf("%s cut at %.3f s (%.2f rad)\n", who, c.at, c.rad);
    };
    list("rec", rgaps, rcuts);
    list("plain", pgaps, pcuts);
    for (const auto& l : plost) std::printf("plain lost cycles at %.3f s (within %.0f ms)\n", l.at, l.ms);
    return 0;
}
