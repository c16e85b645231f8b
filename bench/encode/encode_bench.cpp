// Encode benchmark: synthetic 1920x1080 BGRA frames with motion through
// H264Encoder into HybridMp4Muxer, then the same frames through
// the ffmpeg command line (rawvideo from a pipe, libx264 with the session's
// preset and settings), in the same run. Prints frames per second and CPU
// seconds of both and their ratio. Run it through run.sh, which pins it to
// two cores.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/encode/encoder_registry.h"
#include "app/encode/hybrid_mp4_muxer.h"
#include "bench_util.h"
#include "platform/pixel_buffer.h"

namespace {

using namespace app::encode;

struct Options {
    int frames = 600;
    int width = 1920;
    int height = 1080;
    int fps = 60;
    int kbps = 15000;
    int keyint = 120;
    std::string ffmpeg = "ffmpeg";
    std::string out_dir = std::filesystem::temp_directory_path().string();
    bool keep = false;
};

// A textured canvas larger than a frame; frame i is a window on it that
// scrolls diagonally, plus a bright box moving the other way, so both
// translation and new content show up every frame.
class Scene {
public:
    Scene(int width, int height) : width_(width), height_(height), canvas_w_(width + 640), canvas_h_(height + 360) {
        canvas_.resize(static_cast<size_t>(canvas_w_) * canvas_h_ * 4);
        uint32_t seed = 12345;
        for (int y = 0; y < canvas_h_; ++y) {
            for (int x = 0; x < canvas_w_; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int noise = static_cast<int>(seed >> 27);  // 0..31
                uint8_t* p = &canvas_[(static_cast<size_t>(y) * canvas_w_ + x) * 4];
                p[0] = static_cast<uint8_t>((x / 3 + noise) & 0xFF);
                p[1] = static_cast<uint8_t>(((x ^ y) / 5 + noise) & 0xFF);
                p[2] = static_cast<uint8_t>((y / 2 + ((x / 64 + y / 64) % 2) * 90 + noise) & 0xFF);
                p[3] = 255;
            }
        }
    }

    // Writes frame i into rows of `stride` bytes.
    void render(int i, uint8_t* dst, size_t stride) const {
        const int ox = (i * 5) % (canvas_w_ - width_);
        const int oy = (i * 3) % (canvas_h_ - height_);
        const size_t row_bytes = static_cast<size_t>(width_) * 4;
        for (int y = 0; y < height_; ++y) {
            std::memcpy(dst + static_cast<size_t>(y) * stride,
                        &canvas_[(static_cast<size_t>(y + oy) * canvas_w_ + ox) * 4], row_bytes);
        }
        const int box = 240;
        const int bx = (width_ - box) - (i * 9) % (width_ - box);
        const int by = (i * 4) % (height_ - box);
        for (int y = by; y < by + box; ++y) {
            uint8_t* row = dst + static_cast<size_t>(y) * stride;
            for (int x = bx; x < bx + box; ++x) {
                row[4 * x + 0] = static_cast<uint8_t>(40 + (x - bx));
                row[4 * x + 1] = static_cast<uint8_t>(200 - (y - by) / 2);
                row[4 * x + 2] = 250;
            }
        }
    }

private:
    int width_, height_, canvas_w_, canvas_h_;
    std::vector<uint8_t> canvas_;
};

struct Result {
    bool ok = false;
    double wall_s = 0;
    double cpu_s = 0;
    uint64_t bytes = 0;
    std::string error;
};

Result run_ours(const Options& o, const Scene& scene, const std::string& path) {
    Result result;
    std::string err;
    register_builtin_video_encoders();
    auto encoder = create_video_encoder(select_default_encoder_id());
    EncoderSettings settings;
    settings.width = o.width;
    settings.height = o.height;
    settings.fps = o.fps;
    settings.bitrate_kbps = o.kbps;
    settings.keyframe_interval = o.keyint;
    settings.b_frames = 0;

    platform::PixelBufferPool pool(o.width, o.height);
    HybridMp4Muxer muxer;
    std::vector<EncodedPacket> waiting;  // until the avcC record exists

    auto drain = [&](bool last) -> bool {
        if (!encoder->poll_packets(waiting, err, false)) return false;
        if (!muxer.is_open()) {
            std::vector<uint8_t> avcc;
            if (!encoder->get_extradata(avcc)) return !last;
            HybridMp4Muxer::Config config;
            config.path = path;
            config.video_width = o.width;
            config.video_height = o.height;
            config.video_fps = o.fps;
            config.video_extradata = avcc;
            if (!muxer.open(config, err)) return false;
        }
        for (auto& p : waiting) {
            if (!muxer.write_packet(std::move(p), err)) return false;
        }
        waiting.clear();
        return true;
    };

    const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
    const double start = bench::now_s();
    if (!encoder->initialize(settings, err)) {
        result.error = err;
        return result;
    }
    for (int i = 0; i < o.frames; ++i) {
        platform::PixelBufferRef buffer = platform::PixelBufferRef::adopt(pool.acquire());
        buffer->lockBaseAddress(false);
        scene.render(i, buffer->baseAddress(), buffer->bytesPerRow());
        buffer->unlockBaseAddress(false);
        EncodeFrame frame;
        frame.width = o.width;
        frame.height = o.height;
        frame.pts = static_cast<int64_t>(i) * 90000 / o.fps;
        frame.gpu.native_texture = buffer.get();
        if (!encoder->encode(frame, err) || !drain(false)) {
            result.error = err;
            return result;
        }
    }
    encoder->shutdown();
    if (!drain(true) || !muxer.close_clean(err)) {
        result.error = err.empty() ? "no output" : err;
        return result;
    }
    result.wall_s = bench::now_s() - start;
    result.cpu_s = bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
    result.bytes = std::filesystem::file_size(path);
    result.ok = true;
    return result;
}

std::vector<std::string> ffmpeg_command(const Options& o, const std::string& path) {
    const std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
    std::vector<std::string> args = {
        o.ffmpeg, "-nostdin", "-v", "error", "-y",
        "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-r", std::to_string(o.fps), "-i", "pipe:0",
        "-vf", "scale=out_color_matrix=bt709:out_range=tv:flags=bilinear", "-pix_fmt", "yuv420p"};
    bench::append(args, bench::ffmpeg_x264_args(std::to_string(o.kbps) + "k", o.keyint));
    bench::append(args, bench::ffmpeg_mp4_args(path));
    return args;
}

Result run_ffmpeg(const Options& o, const Scene& scene, const std::string& path) {
    Result result;
    const std::vector<std::string> args = ffmpeg_command(o, path);
    std::vector<char*> argv = bench::argv_of(args);

    int fds[2];
    if (pipe(fds) != 0) {
        result.error = "pipe failed";
        return result;
    }
    const double start = bench::now_s();
    const pid_t pid = fork();
    if (pid < 0) {
        result.error = "fork failed";
        return result;
    }
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[0]);
    std::signal(SIGPIPE, SIG_IGN);
    const size_t stride = static_cast<size_t>(o.width) * 4;
    std::vector<uint8_t> frame(stride * o.height);
    bool write_failed = false;
    for (int i = 0; i < o.frames && !write_failed; ++i) {
        scene.render(i, frame.data(), stride);
        size_t off = 0;
        while (off < frame.size()) {
            const ssize_t n = write(fds[1], frame.data() + off, frame.size() - off);
            if (n <= 0) {
                write_failed = true;
                break;
            }
            off += static_cast<size_t>(n);
        }
    }
    close(fds[1]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.wall_s = bench::now_s() - start;
    result.cpu_s = bench::cpu_seconds(usage);
    if (write_failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.error = "ffmpeg failed (exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        return result;
    }
    result.bytes = std::filesystem::file_size(path);
    result.ok = true;
    return result;
}

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return CPU_COUNT(&set);
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](int& v) {
            if (i + 1 >= argc) return false;
            v = std::atoi(argv[++i]);
            return v > 0;
        };
        if (a == "--frames") { if (!next(o.frames)) return false; }
        else if (a == "--fps") { if (!next(o.fps)) return false; }
        else if (a == "--kbps") { if (!next(o.kbps)) return false; }
        else if (a == "--keyint") { if (!next(o.keyint)) return false; }
        else if (a == "--ffmpeg" && i + 1 < argc) o.ffmpeg = argv[++i];
        else if (a == "--out-dir" && i + 1 < argc) o.out_dir = argv[++i];
        else if (a == "--keep") o.keep = true;
        else return false;
    }
    return true;
}

void print_row(const char* name, const Options& o, const Result& r) {
    std::printf("%-10s %8d %9.2f %9.1f %9.2f %12.2f %10.2f\n", name, o.frames, r.wall_s, o.frames / r.wall_s, r.cpu_s,
                1000.0 * r.cpu_s / o.frames, r.bytes / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: encode_bench [--frames N] [--fps N] [--kbps N] [--keyint N] [--ffmpeg PATH] "
                     "[--out-dir DIR] [--keep]\n");
        return 2;
    }
    const std::string ours_path = o.out_dir + "/encode_bench_corvanta.mp4";
    const std::string ffmpeg_path = o.out_dir + "/encode_bench_ffmpeg.mp4";

    std::printf("encode_bench: %d frames %dx%d BGRA, %d frames/s, %d kbit/s, key-frame interval %d, %d CPUs usable\n",
                o.frames, o.width, o.height, o.fps, o.kbps, o.keyint, usable_cpus());
    const Scene scene(o.width, o.height);

    const Result ours = run_ours(o, scene, ours_path);
    const Result theirs = run_ffmpeg(o, scene, ffmpeg_path);

    std::printf("ffmpeg command:");
    for (const auto& a : ffmpeg_command(o, ffmpeg_path)) std::printf(" %s", a.c_str());
    std::printf("  < %d raw frames on stdin\n\n", o.frames);

    std::printf("%-10s %8s %9s %9s %9s %12s %10s\n", "", "frames", "wall s", "frames/s", "cpu s", "cpu ms/frame",
                "file MB");
    if (ours.ok) print_row("corvanta", o, ours);
    else std::printf("%-10s failed: %s\n", "corvanta", ours.error.c_str());
    if (theirs.ok) print_row("ffmpeg", o, theirs);
    else std::printf("%-10s failed: %s\n", "ffmpeg", theirs.error.c_str());

    int status = ours.ok ? 0 : 1;
    if (ours.ok && theirs.ok) {
        const double fps_ratio = theirs.wall_s / ours.wall_s;
        std::printf("\nratio corvanta/ffmpeg: throughput %.2f, cpu %.2f\n", fps_ratio, ours.cpu_s / theirs.cpu_s);
        const double ours_fps = o.frames / ours.wall_s;
        std::printf("real time at %d frames/s: %s (%.1f frames/s, %.0f%% of the needed rate)\n", o.fps,
                    ours_fps >= o.fps ? "yes" : "NO", ours_fps, 100.0 * ours_fps / o.fps);
    }
    if (!o.keep) {
        std::filesystem::remove(ours_path);
        std::filesystem::remove(ffmpeg_path);
    }
    return status;
}
