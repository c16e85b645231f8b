// Recording benchmark: records one window with system audio and the
// microphone through the recording session for a fixed time, then records
// the same window and the same PulseAudio sources with ffmpeg (x11grab,
// pulse, libx264 with the session's encoder settings, AAC), each in a child
// process of its own; prints for both the CPU seconds, the peak memory, the
// video frames against those expected, and the audio/video drift at the
// end, and the ratios.
//
// A third run records the same window the way the desktop application has
// the service do it: corvanta-core in service mode, the window set as the
// watched game, the recording started and stopped through the local API
// with the status polled every second. Its CPU and memory stand beside the
// two others; the service's cost is its CPU over the bare session's.
//
//   record_bench --window ID --display :N [--seconds 30] [--out-dir DIR] [--keep]
//                [--core PATH]   (corvanta-core; without it the service run is left out)
//
// Run through bench/record, which provides the display, the audio server,
// the window and a tone on the output.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "service/recording/recording_session.h"

extern char** environ;

namespace {

constexpr int kFps = 60;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The session's settings (src/service/recording/recording_session.cpp and
// src/platform/x264_session.cpp), spelled for ffmpeg.
constexpr const char* kVideoRate = "15000k";
constexpr const char* kAudioRate = "128k";  // the microphone settings' default: the whole track's rate

struct Options {
    unsigned long window = 0;
    std::string display;
    int seconds = 30;
    std::string out_dir = std::filesystem::temp_directory_path().string();
    bool keep = false;
    std::string core;  // corvanta-core for the service run
    bool mic = true;   // the session run records the microphone
    int rounds = 3;    // session and service runs, alternated; the lowest CPU of each counts
};

struct Run {
    bool ok = false;
    std::string error;
    double cpu_s = 0, wall_s = 0;
    long peak_kb = 0;
    double own_s = 0;  // service run: its threads outside the recording pipeline
};

struct Track {
    uint64_t packets = 0;
    double start = 0, end = 0;  // seconds
};

struct FileInfo {
    bool ok = false;
    Track video, audio;
};

FileInfo read_file(const std::string& path) {
    FileInfo info;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return info;
    std::vector<Track*> tracks(ctx->nb_streams, nullptr);
    std::vector<bool> seen(ctx->nb_streams, false);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVMediaType t = ctx->streams[i]->codecpar->codec_type;
        if (t == AVMEDIA_TYPE_VIDEO) tracks[i] = &info.video;
        if (t == AVMEDIA_TYPE_AUDIO) tracks[i] = &info.audio;
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        const unsigned i = static_cast<unsigned>(pkt->stream_index);
        Track* t = tracks[i];
        if (t && pkt->pts != AV_NOPTS_VALUE) {
            const double tb = av_q2d(ctx->streams[i]->time_base);
            const double start = static_cast<double>(pkt->pts) * tb;
            const double end = static_cast<double>(pkt->pts + pkt->duration) * tb;
            if (!seen[i] || start < t->start) t->start = start;
            if (!seen[i] || end > t->end) t->end = end;
            seen[i] = true;
            ++t->packets;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    info.ok = true;
    return info;
}

// Pins a child to the CPUs in CORVANTA_BENCH_CPUS (a list like "0,1") when set.
void pin(pid_t pid) {
    if (const char* cpus = std::getenv("CORVANTA_BENCH_CPUS")) {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::stringstream list(cpus);
        for (std::string item; std::getline(list, item, ',');)
            if (!item.empty()) CPU_SET(std::stoi(item), &set);
        sched_setaffinity(pid, sizeof(set), &set);  // its threads start after this, mostly
    }
}

// Runs a program with stdout and stderr sent to `log`, pinned to the CPUs
// in CORVANTA_BENCH_CPUS (a list like "0,1") when set, and measures it.
Run run_child(const std::vector<std::string>& args, const std::string& log) {
    Run run;
    std::vector<char*> argv = bench::argv_of(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const double start = bench::now_s();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        run.error = "cannot start " + args[0];
        return run;
    }
    pin(pid);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.wall_s = bench::now_s() - start;
    run.cpu_s = bench::cpu_seconds(usage);
    run.peak_kb = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run.error = args[0] + " failed (see " + log + ")";
        return run;
    }
    run.ok = true;
    return run;
}

// ---- the service run ----

// The service's own threads: those it runs before a recording starts (the
// main thread, HTTP, push-to-talk, signals, the uploader). Threads started
// later belong to the recording pipeline, even where they inherit the name
// of the HTTP worker that started them (x264's do).
std::vector<std::string> service_threads(pid_t pid) {
    std::vector<std::string> tids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        tids.push_back(task.path().filename().string());
    return tids;
}

// CPU seconds so far of the given threads of a process.
double thread_seconds(pid_t pid, const std::vector<std::string>& tids) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double seconds = 0;
    for (const auto& tid : tids) {
        std::ifstream stat_in("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
        std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        seconds += static_cast<double>(utime + stime) / tick;
    }
    return seconds;
}

// corvanta-core in service mode with a home of its own under `dir`: the
// window is the watched game, the microphone is switched on where the API
// offers it, the recording runs `seconds` between a start and a stop through
// the API, the status is polled every second as the desktop application
// does, then the service is asked to shut down. `path` receives the
// recording's file, `mic` whether the microphone was on.
Run run_service(const Options& o, const std::string& dir, std::string& path, bool& mic) {
    namespace fs = std::filesystem;
    Run run;
    const fs::path runtime = fs::path(dir) / "runtime";
    const std::vector<std::string> env_strings = bench::service_environment(dir, "bench-secret");
    std::vector<char*> envp = bench::argv_of(env_strings);
    const std::vector<std::string> args = {o.core};
    std::vector<char*> argv = bench::argv_of(args);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/service.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const double start = bench::now_s();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        run.error = "cannot start " + o.core;
        return run;
    }
    pin(pid);

    auto finish = [&](const std::string& error) {
        if (!error.empty()) kill(pid, SIGTERM);
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        run.wall_s = bench::now_s() - start;
        run.cpu_s = bench::cpu_seconds(usage);
        run.peak_kb = usage.ru_maxrss;
        run.error = error;
        if (error.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
            run.error = "the service exited with status " + std::to_string(status);
        run.ok = run.error.empty();
        return run;
    };

    int port = 0;
    for (int i = 0; i < 200 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port = bench::listening_port(runtime / "CorVanta" / "logs");
    }
    if (port == 0) return finish("the service did not listen (see " + dir + ")");
    httplib::Client api("127.0.0.1", port);
    api.set_default_headers({{"X-Api-Key", "bench-secret"}});
    api.set_read_timeout(std::chrono::seconds(60));
    auto ok = [](const httplib::Result& r) { return r && r->status == 200; };

    const std::string targets =
        R"({"targets":[{"name":"Bench Window","exe":"x11_test_window","slug":"bench-window"}]})";
    if (!ok(api.Put("/api/monitor/targets", targets, "application/json")))
        return finish("PUT /api/monitor/targets failed");
    const std::string token = bench::sign_in_token("bench");
    if (!ok(api.Post("/auth/token", nlohmann::json{{"token", token}}.dump(), "application/json")))
        return finish("POST /auth/token failed");
    // The same microphone as the session run, when the route is there.
    mic = ok(api.Post("/api/audio/mic-config", R"({"enabled":true})", "application/json"));
    const std::vector<std::string> own_threads = service_threads(pid);
    if (!ok(api.Post("/api/record/start", "", "application/json"))) return finish("POST /api/record/start failed");
    const double until = bench::now_s() + o.seconds;
    while (bench::now_s() < until) {
        auto status = api.Get("/api/recorder/status");
        if (ok(status)) {
            const auto json = nlohmann::json::parse(status->body, nullptr, false);
            if (!json.is_discarded() && json.value("phase", "") != "recording") {
                std::printf("service run: status says %s\n", json.value("phase", "?").c_str());
            }
            if (!json.is_discarded()) path = json.value("currentRecordingPath", "");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::min<long>(1000, static_cast<long>((until - bench::now_s()) * 1000) + 1)));
    }
    const double own = thread_seconds(pid, own_threads);
    if (!ok(api.Post("/api/record/stop", "", "application/json"))) return finish("POST /api/record/stop failed");
    api.Post("/shutdown", "", "application/json");
    finish("");
    run.own_s = own;
    return run;
}

// The child that records through the session.
int record_ours(const Options& o, const std::string& path) {
    corvanta::service::RecordingSession session;
    corvanta::service::RecordingSession::MicSettings mic;
    mic.enabled = o.mic;
    session.set_mic_settings(mic);
    std::string err;
    if (!session.start(path, app::video::CaptureKind::Window, o.window, err)) {
        std::fprintf(stderr, "record_bench: %s\n", err.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    if (!session.stop(err)) {
        std::fprintf(stderr, "record_bench: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

std::vector<std::string> ffmpeg_command(const Options& o, const std::string& path, const std::string& progress) {
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-progress", progress,
            "-thread_queue_size", "512", "-f", "x11grab", "-framerate", std::to_string(kFps), "-video_size", size,
            "-draw_mouse", "1", "-i", o.display + "+0,0",
            "-thread_queue_size", "512", "-f", "pulse", "-sample_rate", "48000", "-channels", "2",
            "-i", "corvanta_null.monitor",
            "-thread_queue_size", "512", "-f", "pulse", "-sample_rate", "48000", "-channels", "2",
            "-i", "corvanta_sine",
            "-filter_complex",
            "[0:v]scale=out_color_matrix=bt709:out_range=tv:flags=bilinear,format=yuv420p[v];"
            "[1:a][2:a]amix=inputs=2:duration=first:normalize=0[a]",
            "-map", "[v]", "-map", "[a]",
            "-c:a", "aac", "-b:a", kAudioRate,
            "-t", std::to_string(o.seconds)};
    bench::append(args, bench::ffmpeg_x264_args(kVideoRate, 2 * kFps));
    bench::append(args, bench::ffmpeg_mp4_args(path));
    return args;
}

// The last value of `key=` in ffmpeg's progress file.
long progress_value(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    long value = -1;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) value = std::atol(line.c_str() + key.size() + 1);
    return value;
}

void print_row(const char* name, const Run& run, const FileInfo& file, double expected_frames) {
    const double drift_ms = (file.audio.end - file.video.end) * 1000.0;
    std::printf("%-10s cpu %7.2f s (%5.1f%% of one core)  peak %7.1f MB  frames %5llu of %5.0f expected  "
                "video %.3f s  audio %.3f s  drift at end %+7.1f ms\n",
                name, run.cpu_s, 100.0 * run.cpu_s / run.wall_s, static_cast<double>(run.peak_kb) / 1024.0,
                static_cast<unsigned long long>(file.video.packets), expected_frames, file.video.end - file.video.start,
                file.audio.end - file.audio.start, drift_ms);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool child = false;
    std::string child_out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--window" && has_value) o.window = std::strtoul(argv[++i], nullptr, 0);
        else if (a == "--display" && has_value) o.display = argv[++i];
        else if (a == "--seconds" && has_value) o.seconds = std::atoi(argv[++i]);
        else if (a == "--out-dir" && has_value) o.out_dir = argv[++i];
        else if (a == "--keep") o.keep = true;
        else if (a == "--core" && has_value) o.core = argv[++i];
        else if (a == "--no-mic") o.mic = false;
        else if (a == "--rounds" && has_value) o.rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--child" && has_value) {
            child = true;
            child_out = argv[++i];
        } else {
            std::fprintf(stderr, "usage: record_bench --window ID --display :N [--seconds 30] [--out-dir DIR] [--keep] "
                                 "[--core PATH] [--rounds 3]\n");
            return 2;
        }
    }
    if (o.window == 0 || o.seconds < 1) {
        std::fprintf(stderr, "record_bench: --window is required\n");
        return 2;
    }
    if (child) return record_ours(o, child_out);
    if (o.display.empty()) {
        std::fprintf(stderr, "record_bench: --display is required\n");
        return 2;
    }

    namespace fs = std::filesystem;
    const std::string base = o.out_dir + "/record_bench_" + std::to_string(getpid());
    const std::string ours_mp4 = base + "_ours.mp4";
    const std::string ffmpeg_mp4 = base + "_ffmpeg.mp4";
    const std::string progress = base + "_ffmpeg_progress.txt";

    std::printf("recording %dx%d at %d frames/s for %d s, system audio and microphone%s\n", kWidth, kHeight, kFps,
                o.seconds,
                std::getenv("CORVANTA_BENCH_CPUS") ? (std::string(", pinned to CPUs ") +
                                                      std::getenv("CORVANTA_BENCH_CPUS")).c_str()
                                                   : "");
    std::fflush(stdout);
    // Rounds of a service run, then a session run: load from elsewhere on the
    // machine comes and goes, so each side's lowest CPU of the rounds counts.
    // The session run records the microphone exactly when the service could
    // be told to.
    Run service, ours;
    std::string service_mp4;
    bool service_mic = o.mic;
    const std::string service_dir = base + "_service";
    const int rounds = o.core.empty() ? 1 : o.rounds;
    for (int round = 0; round < rounds; ++round) {
        if (!o.core.empty()) {
            const std::string dir = service_dir + "/" + std::to_string(round);
            std::string mp4;
            const Run run = run_service(o, dir, mp4, service_mic);
            if (run.ok && (!service.ok || run.cpu_s < service.cpu_s)) {
                service = run;
                service_mp4 = mp4;
            } else if (!service.ok) {
                service = run;
            }
        }
        const std::string stem = base + "_ours_r" + std::to_string(round);
        std::vector<std::string> ours_args = {"/proc/self/exe", "--child", stem + ".mp4", "--window",
                                              std::to_string(o.window), "--seconds", std::to_string(o.seconds)};
        if (!service_mic) ours_args.push_back("--no-mic");
        const Run run = run_child(ours_args, base + "_ours.log");
        const bool better = round == 0 || (run.ok && (!ours.ok || run.cpu_s < ours.cpu_s));
        if (better) ours = run;
        // The kept round's files take the plain names.
        for (const char* suffix : {".mp4", "_meta.json", "_input.csv"}) {
            std::error_code ec;
            if (better) fs::rename(stem + suffix, base + "_ours" + suffix, ec);
            else fs::remove(stem + suffix, ec);
        }
    }
    if (!service_mic) std::printf("microphone off in the service runs (no mic-config route) and so in the session runs\n");
    if (rounds > 1) std::printf("session and service: the lowest CPU of %d rounds each\n", rounds);
    const Run theirs = run_child(ffmpeg_command(o, ffmpeg_mp4, progress), base + "_ffmpeg.log");

    const FileInfo ours_file = ours.ok ? read_file(ours_mp4) : FileInfo{};
    const FileInfo theirs_file = theirs.ok ? read_file(ffmpeg_mp4) : FileInfo{};

    // Our expected count: the capture's active time (the sidecar) at the target rate.
    double ours_expected = 0, ours_real = 0;
    if (ours.ok) {
        std::ifstream in(base + "_ours_meta.json");
        const auto meta = nlohmann::json::parse(in, nullptr, false);
        if (!meta.is_discarded()) {
            const double seconds = meta["media_metrics"]["duration_seconds"].get<double>();
            ours_expected = std::round(seconds * kFps);
            ours_real = meta["fps_breakdown"]["real_avg"].get<double>() * seconds;
        }
    }

    std::printf("\n");
    if (ours.ok && ours_file.ok) {
        print_row("corvanta", ours, ours_file, ours_expected);
        std::printf("%-10s screen frames captured %.0f (the rest repeat a frame to keep the rate)\n", "",
                    ours_real);
    } else {
        std::printf("%-10s failed: %s\n", "corvanta", ours.error.c_str());
    }
    if (theirs.ok && theirs_file.ok) {
        print_row("ffmpeg", theirs, theirs_file, static_cast<double>(o.seconds * kFps));
        std::printf("%-10s dropped %ld, duplicated %ld (its own count)\n", "", progress_value(progress, "drop_frames"),
                    progress_value(progress, "dup_frames"));
    } else {
        std::printf("%-10s failed: %s\n", "ffmpeg", theirs.error.c_str());
    }
    const FileInfo service_file = service.ok ? read_file(service_mp4) : FileInfo{};
    if (o.core.empty()) {
        std::printf("%-10s left out (no --core)\n", "service");
    } else if (service.ok && service_file.ok) {
        print_row("service", service, service_file, static_cast<double>(o.seconds * kFps));
        std::printf("%-10s its own threads (HTTP, push-to-talk, start-up): cpu %.2f s up to the stop\n", "",
                    service.own_s);
    } else {
        std::printf("%-10s failed: %s\n", "service", service.error.c_str());
    }
    if (ours.ok && theirs.ok && theirs.cpu_s > 0 && theirs.peak_kb > 0) {
        std::printf("\nratio corvanta/ffmpeg: cpu %.2f, peak memory %.2f\n", ours.cpu_s / theirs.cpu_s,
                    static_cast<double>(ours.peak_kb) / static_cast<double>(theirs.peak_kb));
    }
    if (ours.ok && service.ok && ours.cpu_s > 0 && ours.peak_kb > 0) {
        const double added = 100.0 * (service.cpu_s / ours.cpu_s - 1.0);
        std::printf("ratio service/session: cpu %.3f (%+.1f%%, limit +5%%: %s), peak memory %.2f\n",
                    service.cpu_s / ours.cpu_s, added, added <= 5.0 ? "within" : "OVER",
                    static_cast<double>(service.peak_kb) / static_cast<double>(ours.peak_kb));
        std::printf("service's own threads / session: %+.1f%%\n", 100.0 * service.own_s / ours.cpu_s);
    }
    std::printf("one audio frame is %.1f ms\n", 1024.0 / 48.0);
    if (o.keep) {
        std::printf("\nkept: %s %s %s\n", ours_mp4.c_str(), ffmpeg_mp4.c_str(), service_dir.c_str());
    } else {
        for (const char* suffix : {"_ours.mp4", "_ours_meta.json", "_ours_input.csv", "_ours.log", "_ffmpeg.mp4",
                                   "_ffmpeg.log", "_ffmpeg_progress.txt"})
            fs::remove(base + suffix);
        fs::remove_all(service_dir);
    }
    return ours.ok && theirs.ok && (o.core.empty() || service.ok) ? 0 : 1;
}
