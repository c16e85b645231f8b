// The system audio of a recording beside a plain reader of the same monitor:
// the tests' game (a window that flashes once a second, a steady 1 kHz tone
// with a 3 kHz burst at each flash, in the default output) recorded through
// the recording session with no microphone, while parec reads the default
// output's monitor (raw, 20 ms fragments) over the same minutes. Both tracks
// are judged the same way in 10 ms blocks: gaps of the game's tone (count and
// length, each with the blocks on either side), and phase cuts (samples lost
// or repeated); the recording's game bursts against its flashes (A/V per
// flash; EBU R37 allows sound 40 ms early to 60 ms late). The reader's track
// is cut to the file's span by the steady clock (its earliest arrivals
// against its sample count).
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
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "service/recording/av_recording.h"

extern char** environ;

namespace {

constexpr double kRate = 48000;
constexpr size_t kBlock = 480;      // 10 ms, as the sound tests judge
constexpr size_t kPriming = 1024;   // the encoder's delay and end padding: not the recording's sound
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

double seconds(const corvanta_test::ToneBreak& b) { return static_cast<double>(b.at + kPriming) / kRate; }

double totalMs(const std::vector<corvanta_test::ToneBreak>& gaps) {
    double ms = 0;
    for (const auto& g : gaps) ms += static_cast<double>(g.length) / kRate * 1000;
    return ms;
}

// How many of `breaks` lie within 0.1 s of one of `other`'s (the two
// tracks are lined up to a few tens of ms).
size_t shared(const std::vector<corvanta_test::ToneBreak>& breaks, const std::vector<corvanta_test::ToneBreak>& other) {
    size_t n = 0;
    for (const auto& b : breaks) {
        const double from = seconds(b), to = from + static_cast<double>(b.length) / kRate;
        for (const auto& o : other) {
            const double ofrom = seconds(o), oto = ofrom + static_cast<double>(o.length) / kRate;
            if (ofrom <= to + 0.1 && oto >= from - 0.1) {
                ++n;
                break;
            }
        }
    }
    return n;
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

    // The recording's track without the encoder's delay and padding; the
    // reader's over the same span of the steady clock.
    const size_t n = av.left.size();
    const std::vector<double> rec(av.left.begin() + static_cast<std::ptrdiff_t>(std::min(kPriming, n)),
                                  av.left.end() - static_cast<std::ptrdiff_t>(std::min(kPriming, n)));
    const double epoch = std::chrono::duration<double>(r.epoch.time_since_epoch()).count();
    const std::vector<double> all = reader.left();
    const double from = reader.frameAt(epoch), to = reader.frameAt(epoch + av.audio_seconds);
    if (from < 0 || to <= from) {
        std::fprintf(stderr, "sound_bench: the reader has nothing over the recording's span\n");
        return 1;
    }
    const auto clampTo = [&](double f) { return static_cast<size_t>(std::clamp(f, 0.0, static_cast<double>(all.size()))); };
    const size_t lo = clampTo(from + static_cast<double>(kPriming)), hi = clampTo(to - static_cast<double>(kPriming));
    const std::vector<double> plain(all.begin() + static_cast<std::ptrdiff_t>(lo),
                                    all.begin() + static_cast<std::ptrdiff_t>(std::max(lo, hi)));
    if (from < 0 || hi < to - static_cast<double>(kPriming) - 1)
        std::printf("note: the reader covers %.1f s of the recording's %.1f s\n", static_cast<double>(plain.size()) / kRate,
                    static_cast<double>(rec.size()) / kRate);

    const auto rt = corvanta_test::toneContinuity(rec, corvanta_test::kGameTone, kRate, kBlock);
    const auto pt = corvanta_test::toneContinuity(plain, corvanta_test::kGameTone, kRate, kBlock);

    std::printf("%.0f s of the game, load average %.1f at the start and %.1f at the end\n", av.audio_seconds,
                load_before, load_after);
    std::printf("%-14s %14s %14s %8s\n", "", "recording", "plain reader", "ratio");
    std::printf("%-14s %14.1f %14.1f\n", "seconds", static_cast<double>(rec.size()) / kRate,
                static_cast<double>(plain.size()) / kRate);
    const auto row = [](const char* what, double ours, double theirs) {
        char ratio[16] = "-";
        if (theirs > 0) std::snprintf(ratio, sizeof(ratio), "%.2f", ours / theirs);
        std::printf("%-14s %14.0f %14.0f %8s\n", what, ours, theirs, ratio);
    };
    row("gaps", static_cast<double>(rt.gaps.size()), static_cast<double>(pt.gaps.size()));
    row("gaps ms", totalMs(rt.gaps), totalMs(pt.gaps));
    row("phase cuts", static_cast<double>(rt.jumps.size()), static_cast<double>(pt.jumps.size()));
    std::vector<corvanta_test::ToneBreak> pbreaks = pt.gaps, rbreaks = rt.gaps;
    pbreaks.insert(pbreaks.end(), pt.jumps.begin(), pt.jumps.end());
    rbreaks.insert(rbreaks.end(), rt.jumps.begin(), rt.jumps.end());
    std::printf("the reader's breaks at the recording's: gaps %zu of %zu, cuts %zu of %zu\n", shared(rt.gaps, pbreaks),
                rt.gaps.size(), shared(rt.jumps, pbreaks), rt.jumps.size());
    std::printf("the recording's breaks at the reader's: gaps %zu of %zu, cuts %zu of %zu\n", shared(pt.gaps, rbreaks),
                pt.gaps.size(), shared(pt.jumps, rbreaks), pt.jumps.size());
    std::printf("the game heard its output run dry %zu times\n", r.underflows.size());

    // A/V per flash, as the sound test judges it.
    const std::vector<double> sync = corvanta_test::offsetsTo(av.game_bursts, av.flashes, 0.3);
    std::vector<double> early, late;
    for (double s : sync) {
        if (s < kEarly) early.push_back(s);
        if (s > kLate) late.push_back(s);
    }
    const std::vector<double> away =
        corvanta_test::offsetsTo(r.gameBursts(), av.flashes, 0.3);  // the bursts whose time is the game's
    const size_t away_out = static_cast<size_t>(
        std::count_if(away.begin(), away.end(), [](double s) { return s < kEarly || s > kLate; }));
    std::printf("frames %zu, grid points without one %zu; flashes %zu, with the game's burst %zu\n", av.frames,
                av.missing, av.flashes.size(), sync.size());
    printSpread("A/V (sound - picture)", sync);
    std::printf("  outside EBU R37: %zu (%zu away from the game's underflows)\n", early.size() + late.size(), away_out);
    printSpread("early", early);
    printSpread("late", late);

    // Where the breaks fall, minute by minute.
    const size_t minutes = static_cast<size_t>(av.audio_seconds / 60) + 1;
    if (minutes > 1) {
        std::printf("%-8s %12s %12s %12s %12s\n", "minute", "rec gaps", "rec cuts", "plain gaps", "plain cuts");
        const auto count = [](const std::vector<corvanta_test::ToneBreak>& v, size_t m) {
            return std::count_if(v.begin(), v.end(), [&](const auto& b) { return static_cast<size_t>(seconds(b) / 60) == m; });
        };
        for (size_t m = 0; m < minutes; ++m)
            std::printf("%-8zu %12td %12td %12td %12td\n", m, count(rt.gaps, m), count(rt.jumps, m), count(pt.gaps, m),
                        count(pt.jumps, m));
    }
    const auto list = [](const char* who, const corvanta_test::ToneContinuity& t) {
        for (const auto& g : t.gaps)
            std::printf("%s gap at %.3f s for %.0f ms\n", who, seconds(g), static_cast<double>(g.length) / kRate * 1000);
        for (const auto& j : t.jumps) std::printf("%s cut at %.3f s (%.2f rad)\n", who, seconds(j), j.jump);
    };
    list("rec", rt);
    list("plain", pt);
    for (double s : sync)
        if (s < kEarly || s > kLate) std::printf("flash outside R37: %+.1f ms\n", s * 1000);
    return 0;
}
