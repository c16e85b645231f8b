#pragma once
// What the benchmark programs share: CPU and wall-clock readings, the argv
// of a command line, the recording's H.264 and MP4 settings spelled for the
// ffmpeg command line they are compared with, and what a driver of
// corvanta-core's service mode needs (its port, a sign-in token).

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/test_token.h"

extern char** environ;

namespace bench {

// User plus system seconds of a getrusage or wait4 record.
inline double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF or RUSAGE_CHILDREN (the children waited for).
inline double cpu_seconds(int who) {
    rusage r{};
    getrusage(who, &r);
    return cpu_seconds(r);
}

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A null-terminated argv over `args`, which must outlive it.
inline std::vector<char*> argv_of(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The compression session's libx264 set-up (preset ultrafast with the 8x8
// transform, so High profile; average bit rate with a one-second buffer; a
// fixed key-frame interval; no B-frames; BT.709): `rate` as ffmpeg writes
// it ("15000k").
inline std::vector<std::string> ffmpeg_x264_args(const std::string& rate, int keyint) {
    return {"-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "high", "-x264-params", "8x8dct=1",
            "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-g", std::to_string(keyint), "-bf", "0",
            "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};
}

// The MP4 writer's default layout (fragments at key frames, brand mp42) into `path`.
inline std::vector<std::string> ffmpeg_mp4_args(const std::string& path) {
    return {"-movflags", "frag_keyframe+empty_moov+delay_moov+default_base_moof", "-brand", "mp42", "-f", "mp4", path};
}

inline void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
}

// A sign-in token for `user` whose "exp" lies a day ahead (its signature is never checked).
inline std::string sign_in_token(const std::string& user) {
    const std::string payload =
        R"({"sub":")" + user + R"(","exp":)" + std::to_string(std::time(nullptr) + 86400) + "}";
    return corvanta_test::base64Url(R"({"alg":"none"})") + "." + corvanta_test::base64Url(payload) + ".c2ln";
}

// The service's port from its "listening on 127.0.0.1:N" log line in the
// log folder; 0 until it is there.
inline int listening_port(const std::filesystem::path& logs) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("listening on 127.0.0.1:");
            if (at != std::string::npos) return std::atoi(line.c_str() + at + 23);
        }
    }
    return 0;
}

// The environment of a corvanta-core in service mode with a home of its own
// under `dir` (made here): its own HOME, TMPDIR, runtime directory (where
// its log goes, so LOCALAPPDATA is not passed on) and a port the system
// picks; the rest is this process's. `more` adds or replaces entries.
inline std::vector<std::string> service_environment(const std::filesystem::path& dir, const std::string& secret,
                                                    const std::map<std::string, std::string>& more = {}) {
    namespace fs = std::filesystem;
    const fs::path home = dir / "home";
    const fs::path runtime = dir / "runtime";
    fs::create_directories(home / "tmp");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars.erase("LOCALAPPDATA");
    vars["HOME"] = home.string();
    vars["TMPDIR"] = (home / "tmp").string();
    vars["XDG_RUNTIME_DIR"] = runtime.string();
    vars["CORVANTA_HTTP_PORT"] = "0";
    vars["CORVANTA_SESSION_SECRET"] = secret;
    for (const auto& [name, value] : more) vars[name] = value;
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    return env;
}

}  // namespace bench
