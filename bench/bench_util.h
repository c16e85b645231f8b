#pragma once
// What the benchmark programs share: CPU and wall-clock readings, the argv
// of a command line, and the recording's H.264 and MP4 settings spelled for
// the ffmpeg command line they are compared with.

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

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

}  // namespace bench
