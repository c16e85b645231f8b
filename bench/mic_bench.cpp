// Microphone continuity benchmark: records one window through the recording
// session with the microphone on a given input source (a sine) while busy
// threads keep every core loaded, decodes the MP4's audio track and reports
// where the tone is missing or jumps: how late it starts after the track's
// first AAC frame, every gap (a silent stretch) and every jump (samples lost
// or repeated). Beside it, parec records the same source for the same time
// and is judged the same way: the reference for what the source delivered.
//
//   mic_bench --window ID --seconds S --device UID --frequency HZ [--busy N] --out-dir DIR
//
// Run through bench/mic, which provides the display, the audio server, the
// window and the sources.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "service/recording/recording_session.h"
#include "support/audio_analysis.h"
#include "support/cpu_load.h"
#include "support/mp4_readback.h"

extern char** environ;

namespace {

struct Options {
    unsigned long window = 0;
    int seconds = 60;
    std::string device;  // empty: the default input
    double frequency = 440;
    int busy = static_cast<int>(std::thread::hardware_concurrency());
    std::string out_dir = std::filesystem::temp_directory_path().string();
};

constexpr int kRate = 48000;
constexpr size_t kBlock = kRate / 100;  // 10 ms

void report(const char* who, const std::vector<double>& samples, size_t start, double frequency) {
    const corvanta_test::ToneContinuity c = corvanta_test::toneContinuity(samples, frequency, kRate, kBlock);
    const double ms = 1000.0 / kRate;
    std::printf("%-8s %6.2f s  tone from %7.1f ms  gaps %zu  jumps %zu  (level %.0f)\n", who,
                static_cast<double>(samples.size()) / kRate,
                (static_cast<double>(c.first_tone) - static_cast<double>(start)) * ms, c.gaps.size(), c.jumps.size(),
                c.amplitude);
    for (const auto& g : c.gaps)
        std::printf("         gap  at %8.3f s for %6.1f ms\n", static_cast<double>(g.at) / kRate,
                    static_cast<double>(g.length) * ms);
    for (const auto& j : c.jumps)
        std::printf("         jump at %8.3f s by %+5.2f rad\n", static_cast<double>(j.at) / kRate, j.jump);
}

std::vector<double> read_raw_mono(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<double> out;
    int16_t s = 0;
    while (in.read(reinterpret_cast<char*>(&s), sizeof(s))) out.push_back(s);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--window") o.window = std::stoul(v, nullptr, 0);
        else if (k == "--seconds") o.seconds = std::stoi(v);
        else if (k == "--device") o.device = v;
        else if (k == "--frequency") o.frequency = std::stod(v);
        else if (k == "--busy") o.busy = std::stoi(v);
        else if (k == "--out-dir") o.out_dir = v;
    }
    if (o.window == 0) {
        std::fprintf(stderr, "usage: mic_bench --window ID [--seconds S] [--device UID] [--frequency HZ] "
                             "[--busy N] [--out-dir DIR]\n");
        return 2;
    }
    const std::string label = o.device.empty() ? "default" : o.device;
    const std::string mp4 = o.out_dir + "/mic-" + label + ".mp4";
    const std::string raw = o.out_dir + "/parec-" + label + ".raw";
    std::printf("source %s, %d s, %.0f Hz, %d busy threads\n", label.c_str(), o.seconds, o.frequency, o.busy);

    corvanta_test::CpuLoad busy(static_cast<unsigned>(std::max(o.busy, 0)));

    // The reference: parec of the same source, beside the recording.
    std::vector<std::string> args = {"parec", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=20"};
    if (!o.device.empty()) args.push_back("--device=" + o.device);
    std::vector<char*> pargv = bench::argv_of(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t parec = 0;
    if (posix_spawnp(&parec, "parec", &actions, nullptr, pargv.data(), environ) != 0) parec = 0;
    posix_spawn_file_actions_destroy(&actions);

    corvanta::service::RecordingSession session;
    corvanta::service::RecordingSession::MicSettings mic;
    mic.enabled = true;
    mic.device_uid = o.device;
    session.set_mic_settings(mic);
    std::string err;
    const double started = bench::now_s();
    if (!session.start(mp4, app::video::CaptureKind::Window, o.window, err)) {
        std::fprintf(stderr, "start failed: %s\n", err.c_str());
        if (parec > 0) kill(parec, SIGTERM);
        return 1;
    }
    std::printf("start took %.0f ms\n", (bench::now_s() - started) * 1000);
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    if (!session.stop(err)) std::fprintf(stderr, "stop failed: %s\n", err.c_str());
    if (parec > 0) {
        kill(parec, SIGTERM);
        waitpid(parec, nullptr, 0);
    }

    int channels = 0;
    const std::vector<int16_t> pcm = corvanta_test::decodeAudio(mp4, channels);
    if (pcm.empty() || channels < 1) {
        std::fprintf(stderr, "no audio track in %s\n", mp4.c_str());
        return 1;
    }
    // From the file's time 0, where its edit list has the sound start.
    std::vector<double> left = corvanta_test::channelOf(pcm, channels, 0);
    report("ours", left, 0, o.frequency);
    if (parec > 0) report("parec", read_raw_mono(raw), 0, o.frequency);
    return 0;
}
