// Soak: one long recording through corvanta-core's service mode, as the
// desktop application drives it (the window set as the watched game, the
// microphone on, the status polled every second), with the keyboard and
// mouse in use and a churn of short-lived processes beside it (shell loops
// starting /bin/true, the world that once ended the service between minute
// 1 and 14). Every minute it prints the service's resident memory, threads
// and descriptors, the frames the status counts and the file's length; at
// the end the frames the file keeps against those of the recording's grid,
// its length and the registration, and each resource at the end against
// the first minute (the reference: a service that holds steady gives 1.0).
//
//   soak_bench --core PATH --display :N [--minutes 20] [--churn 3] [--out-dir DIR]
//
// Run through bench/soak, which provides the display, the audio server, the
// window and a tone on the output.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_util.h"

// Xlib after cpp-httplib: its macros (Status, None, Success) clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Options {
    std::string core;
    std::string display;
    std::string out_dir = "/tmp";
    int minutes = 20;
    int churn = 3;
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out) {
    std::vector<char*> argv = bench::argv_of(args);
    std::vector<char*> envp = bench::argv_of(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// What /proc says of the service now.
struct Resources {
    double rss_mb = 0;
    double peak_mb = 0;
    int threads = 0;
    int fds = 0;
};

Resources resources(pid_t pid) {
    Resources r;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) r.rss_mb = std::atof(line.c_str() + 6) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0) r.peak_mb = std::atof(line.c_str() + 6) / 1024.0;
        if (line.rfind("Threads:", 0) == 0) r.threads = std::atoi(line.c_str() + 8);
    }
    std::error_code ec;
    for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++r.fds;
    return r;
}

// One value of ffprobe's answer for the file's first stream of `kind`.
std::string probe(const std::string& path, const std::string& kind, const std::string& entry) {
    const std::string command = "ffprobe -v error -count_packets -select_streams " + kind + ":0 -show_entries " +
                                entry + " -of default=noprint_wrappers=1:nokey=1 '" + path + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char buffer[256] = {0};
    std::string out = std::fgets(buffer, sizeof(buffer), pipe) ? buffer : "";
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Keys and pointer moves through XTEST, about ten events a second, as a
// player would make them.
void play(const std::string& display, const std::atomic<bool>& running, std::atomic<long>& events) {
    Display* d = XOpenDisplay(display.c_str());
    int ev = 0, err = 0, major = 0, minor = 0;
    if (d == nullptr || !XTestQueryExtension(d, &ev, &err, &major, &minor)) {
        std::fprintf(stderr, "soak_bench: no XTEST on %s; no input\n", display.c_str());
        if (d) XCloseDisplay(d);
        return;
    }
    const KeySym keys[] = {XK_w, XK_a, XK_s, XK_d, XK_space};
    for (long i = 0; running; ++i) {
        const KeyCode code = XKeysymToKeycode(d, keys[i % 5]);
        XTestFakeKeyEvent(d, code, True, 0);
        XTestFakeKeyEvent(d, code, False, 30);
        XTestFakeMotionEvent(d, -1, 100 + static_cast<int>(i % 400), 100 + static_cast<int>((i * 7) % 300), 0);
        XSync(d, False);
        events += 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    XCloseDisplay(d);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--core" && has_value) o.core = argv[++i];
        else if (a == "--display" && has_value) o.display = argv[++i];
        else if (a == "--minutes" && has_value) o.minutes = std::atoi(argv[++i]);
        else if (a == "--churn" && has_value) o.churn = std::atoi(argv[++i]);
        else if (a == "--out-dir" && has_value) o.out_dir = argv[++i];
        else {
            std::fprintf(stderr, "usage: soak_bench --core PATH --display :N [--minutes 20] [--churn 3] [--out-dir DIR]\n");
            return 2;
        }
    }
    if (o.core.empty() || o.display.empty() || o.minutes < 1) {
        std::fprintf(stderr, "soak_bench: --core and --display are required\n");
        return 2;
    }

    const fs::path dir = fs::path(o.out_dir) / ("soak_" + std::to_string(getpid()));
    const fs::path runtime = dir / "runtime";
    const std::vector<std::string> env = bench::service_environment(dir, "soak-secret", {{"DISPLAY", o.display}});

    const pid_t service = spawn({o.core}, env, (dir / "service.out").string());
    if (service < 0) {
        std::fprintf(stderr, "soak_bench: cannot start %s\n", o.core.c_str());
        return 1;
    }
    int port = 0;
    for (int i = 0; i < 400 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port = bench::listening_port(runtime / "CorVanta" / "logs");
    }
    auto alive = [&] { return ::kill(service, 0) == 0 && ::waitpid(service, nullptr, WNOHANG) == 0; };
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "soak_bench: %s (see %s)\n", why.c_str(), dir.c_str());
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
        return 1;
    };
    if (port == 0) return fail("the service did not listen");
    httplib::Client api("127.0.0.1", port);
    api.set_default_headers({{"X-Api-Key", "soak-secret"}});
    api.set_read_timeout(std::chrono::seconds(60));
    auto ok = [](const httplib::Result& r) { return r && r->status == 200; };
    const std::string targets =
        R"({"targets":[{"name":"Soak Window","exe":"x11_test_window","slug":"soak-window"}]})";
    if (!ok(api.Put("/api/monitor/targets", targets, "application/json"))) return fail("PUT /api/monitor/targets failed");
    if (!ok(api.Post("/auth/token", json{{"token", bench::sign_in_token("soak")}}.dump(), "application/json")))
        return fail("POST /auth/token failed");
    const bool mic = ok(api.Post("/api/audio/mic-config", R"({"enabled":true})", "application/json"));

    std::vector<pid_t> churn;
    for (int i = 0; i < o.churn; ++i)
        churn.push_back(spawn({"/bin/sh", "-c", "while :; do /bin/true; done"}, env, "/dev/null"));
    std::atomic<bool> playing{true};
    std::atomic<long> events{0};
    std::thread player(play, o.display, std::cref(playing), std::ref(events));

    if (!ok(api.Post("/api/record/start", "", "application/json"))) {
        playing = false;
        player.join();
        for (pid_t p : churn) ::kill(p, SIGKILL);
        return fail("POST /api/record/start failed");
    }
    std::printf("soak: %d min recording through corvanta-core (microphone %s), %d process loops beside it, input "
                "through XTEST\n",
                o.minutes, mic ? "on" : "off", o.churn);
    std::printf("%6s %9s %9s %7s %5s %10s %10s %8s %10s\n", "minute", "rss MB", "peak MB", "threads", "fds",
                "captured", "encoded", "dropped", "file MB");
    std::fflush(stdout);

    const double start = bench::now_s();
    Resources first, last;
    std::string path, phase = "recording";
    json stats;
    int minute = 0;
    while (minute < o.minutes && alive()) {
        auto status = api.Get("/api/recorder/status");
        if (ok(status)) {
            const json s = json::parse(status->body, nullptr, false);
            if (s.is_object()) {
                path = s.value("currentRecordingPath", path);
                phase = s.value("phase", "?");
                stats = s.value("stats", json::object());
                if (s.contains("last_terminal_error")) break;
            }
        }
        if (bench::now_s() - start >= 60.0 * (minute + 1)) {
            ++minute;
            last = resources(service);
            if (minute == 1) first = last;
            std::error_code ec;
            const double file_mb = static_cast<double>(fs::file_size(path, ec)) / 1e6;
            std::printf("%6d %9.1f %9.1f %7d %5d %10llu %10llu %8llu %10.1f%s\n", minute, last.rss_mb, last.peak_mb,
                        last.threads, last.fds, stats.value("framesCaptured", 0ULL),
                        stats.value("framesEncoded", 0ULL), stats.value("framesDropped", 0ULL), ec ? 0.0 : file_mb,
                        phase == "recording" ? "" : ("  (" + phase + ")").c_str());
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double recorded_s = bench::now_s() - start;
    playing = false;
    player.join();
    for (pid_t p : churn) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    if (!alive()) {
        std::printf("the service ended during the recording after %.0f s\n", recorded_s);
        return 1;
    }
    if (minute < o.minutes) std::printf("the recording ended on its own after %.0f s\n", recorded_s);
    auto stop = api.Post("/api/record/stop", "", "application/json");
    const bool stopped = ok(stop);
    bool registered = false;
    if (auto history = api.Get("/api/uploader/history"); ok(history)) {
        const json h = json::parse(history->body, nullptr, false);
        if (h.is_object())
            for (const auto& item : h.value("history", json::array()))
                registered = registered || item.value("file_path", "") == path;
    }
    api.Post("/shutdown", "", "application/json");
    int exit_status = 0;
    ::waitpid(service, &exit_status, 0);

    const std::string frames = probe(path, "v", "stream=nb_read_packets");
    const std::string video_s = probe(path, "v", "stream=duration");
    const std::string audio_s = probe(path, "a", "stream=duration");
    const double expected = recorded_s * 60.0;
    const double kept = std::atof(frames.c_str());
    std::error_code ec;
    const double file_mb = static_cast<double>(fs::file_size(path, ec)) / 1e6;
    long rows = -1;  // the input log's rows, without its header
    std::ifstream csv(fs::path(path).replace_extension().string() + "_input.csv");
    for (std::string line; std::getline(csv, line);) ++rows;
    std::printf("stop %s, %s; service exit %d; %ld input events sent, %ld rows in the input log\n",
                stopped ? "answered 200" : "failed", registered ? "registered" : "NOT registered",
                WIFEXITED(exit_status) ? WEXITSTATUS(exit_status) : -1, events.load(), rows);
    std::printf("file: %s frames kept of %.0f on the 60 frames/s grid (%.4f), video %s s, audio %s s, %.1f MB\n",
                frames.c_str(), expected, expected > 0 ? kept / expected : 0.0, video_s.c_str(), audio_s.c_str(),
                ec ? 0.0 : file_mb);
    if (minute >= 2) {
        std::printf("at minute %d against minute 1: rss %.1f / %.1f MB (%.2f), threads %d / %d (%.2f), descriptors "
                    "%d / %d (%.2f)\n",
                    minute, last.rss_mb, first.rss_mb, first.rss_mb > 0 ? last.rss_mb / first.rss_mb : 0.0,
                    last.threads, first.threads, first.threads > 0 ? 1.0 * last.threads / first.threads : 0.0,
                    last.fds, first.fds, first.fds > 0 ? 1.0 * last.fds / first.fds : 0.0);
    }
    return stopped && registered ? 0 : 1;
}
