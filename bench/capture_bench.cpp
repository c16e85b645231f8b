// Capture benchmark: records one window with ScreenCapturer for a
// fixed time and reports how many paced frames arrived on time and the CPU
// spent per frame; then runs ffmpeg's x11grab on the same screen area at
// the same rate into a null output and reports its CPU per frame, so both
// figures come from the same run on the same machine.
//
//   capture_bench --window ID --x X --y Y --width W --height H [--fps 60] [--seconds 10]
//
// Run through bench/capture, which provides the display and the window.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/video/screen_capturer.h"
#include "bench_util.h"
#include "platform/pixel_buffer.h"

extern char** environ;

namespace {

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Arrival {
    int64_t at_us;
    int64_t pts;
    int counter;  // the test window's frame counter (blue of its top-left block)
};

struct Ours {
    uint64_t delivered = 0, expected = 0, on_time = 0, missing_steps = 0, distinct = 0;
    double cpu = 0, seconds = 0;
    std::vector<int64_t> offsets_us;  // arrival minus place on the grid
};

Ours runOurs(uint64_t window, int fps, int seconds) {
    std::mutex m;
    std::vector<Arrival> arrivals;
    arrivals.reserve(static_cast<size_t>(fps * seconds * 2));
    app::video::ScreenCapturer cap;
    app::video::VideoCapturerConfig cfg;
    cfg.kind = app::video::CaptureKind::Window;
    cfg.target_id = window;
    cfg.fps = fps;
    cfg.show_cursor = true;  // ffmpeg draws the pointer too by default
    std::string err;
    if (!cap.initialize(cfg, err)) {
        std::fprintf(stderr, "capture_bench: %s\n", err.c_str());
        std::exit(1);
    }
    double cpu0 = bench::cpu_seconds(RUSAGE_SELF);
    const double t0 = bench::now_s();
    bool ok = cap.start(
        [&](const app::encode::gpu::GpuFrameHandle& h, const app::video::VideoFrameMeta& meta) {
            auto* buf = static_cast<platform::PixelBuffer*>(h.native_texture);
            int counter = buf->baseAddress()[2 * buf->bytesPerRow() + 8];
            std::lock_guard<std::mutex> lock(m);
            arrivals.push_back({steadyUs(), meta.pts, counter});
        },
        err);
    if (!ok) {
        std::fprintf(stderr, "capture_bench: %s\n", err.c_str());
        std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    uint64_t received = 0, emitted = 0, active_ns = 0;
    cap.frame_stats(received, emitted, active_ns);
    int64_t epoch = cap.epoch_steady_us();
    cap.stop();
    Ours r;
    r.cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu0;
    r.seconds = bench::now_s() - t0;

    const int64_t step = 90000 / fps;
    const int64_t period_us = 1000000 / fps;
    r.delivered = arrivals.size();
    // Every grid point from the first emitted frame to the last should have one.
    r.expected = arrivals.empty() ? 0
                                  : static_cast<uint64_t>((arrivals.back().pts - arrivals.front().pts) / step + 1);
    (void)active_ns;
    std::set<int> counters;
    int last_counter = -1;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const Arrival& a = arrivals[i];
        // A frame is on time when it arrives within one period of its place on the grid.
        int64_t due = epoch + a.pts * 1000000 / 90000;
        r.offsets_us.push_back(a.at_us - due);
        if (a.at_us - due <= period_us && due - a.at_us <= period_us) ++r.on_time;
        if (i > 0 && a.pts - arrivals[i - 1].pts > step)
            r.missing_steps += static_cast<uint64_t>((a.pts - arrivals[i - 1].pts) / step - 1);
        if (a.counter != last_counter) ++r.distinct;
        last_counter = a.counter;
    }
    return r;
}

struct Theirs {
    uint64_t frames = 0;
    double cpu = 0;
    bool ran = false;
};

Theirs runFfmpeg(const std::string& display, int x, int y, int w, int h, int fps, int seconds) {
    std::string progress = "/tmp/capture_bench_ffmpeg_" + std::to_string(getpid()) + ".txt";
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostats",
                                     "-f", "x11grab", "-framerate", std::to_string(fps), "-video_size",
                                     std::to_string(w) + "x" + std::to_string(h), "-i",
                                     display + "+" + std::to_string(x) + "," + std::to_string(y), "-t",
                                     std::to_string(seconds), "-f", "null", "-progress", progress, "-"};
    std::vector<char*> argv = bench::argv_of(args);
    Theirs r;
    double cpu0 = bench::cpu_seconds(RUSAGE_CHILDREN);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.cpu = bench::cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    r.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::ifstream in(progress);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("frame=", 0) == 0) r.frames = std::strtoull(line.c_str() + 6, nullptr, 10);
    std::remove(progress.c_str());
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t window = 0;
    int x = 0, y = 0, w = 0, h = 0, fps = 60, seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--window") window = std::strtoull(v, nullptr, 0);
        else if (a == "--x") x = std::atoi(v);
        else if (a == "--y") y = std::atoi(v);
        else if (a == "--width") w = std::atoi(v);
        else if (a == "--height") h = std::atoi(v);
        else if (a == "--fps") fps = std::atoi(v);
        else if (a == "--seconds") seconds = std::atoi(v);
    }
    const char* display = std::getenv("DISPLAY");
    if (window == 0 || w < 2 || h < 2 || !display) {
        std::fprintf(stderr, "usage: capture_bench --window ID --x X --y Y --width W --height H [--fps N] [--seconds S] (DISPLAY set)\n");
        return 2;
    }

    Ours ours = runOurs(window, fps, seconds);
    Theirs theirs = runFfmpeg(display, x, y, w, h, fps, seconds);

    double ours_per_frame = ours.delivered ? ours.cpu / static_cast<double>(ours.delivered) : 0;
    std::printf("capture %dx%d window at %d frames/s for %d s\n", w, h, fps, seconds);
    std::printf("  corvanta: delivered %llu / expected %llu frames, on time %llu (%.2f%%), grid steps missed %llu\n",
                static_cast<unsigned long long>(ours.delivered), static_cast<unsigned long long>(ours.expected),
                static_cast<unsigned long long>(ours.on_time),
                ours.expected ? 100.0 * static_cast<double>(ours.on_time) / static_cast<double>(ours.expected) : 0.0,
                static_cast<unsigned long long>(ours.missing_steps));
    if (!ours.offsets_us.empty()) {
        std::vector<int64_t> o = ours.offsets_us;
        std::sort(o.begin(), o.end());
        auto pct = [&](double p) { return o[static_cast<size_t>(p * static_cast<double>(o.size() - 1))] / 1000.0; };
        std::printf("  corvanta: arrival vs grid (ms): min %.2f, median %.2f, p99 %.2f, max %.2f\n", pct(0), pct(0.5),
                    pct(0.99), pct(1));
    }
    std::printf("  corvanta: distinct window frames seen %llu\n", static_cast<unsigned long long>(ours.distinct));
    std::printf("  corvanta: CPU %.3f s, %.3f ms per frame\n", ours.cpu, ours_per_frame * 1000);
    if (!theirs.ran || theirs.frames == 0) {
        std::printf("  ffmpeg x11grab: did not run\n");
        return 1;
    }
    double theirs_per_frame = theirs.cpu / static_cast<double>(theirs.frames);
    std::printf("  ffmpeg x11grab: %llu frames, CPU %.3f s, %.3f ms per frame\n",
                static_cast<unsigned long long>(theirs.frames), theirs.cpu, theirs_per_frame * 1000);
    std::printf("  ratio corvanta/ffmpeg CPU per frame: %.2f\n", ours_per_frame / theirs_per_frame);
    return 0;
}
