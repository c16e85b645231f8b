// leftover_bench [leftovers] [descriptors] [names]: what the start-up asks
// of a recordings folder, and how soon the service listens.
//
// 1. Whether each of `leftovers` files (20) is still being written, with
//    this process holding `descriptors` (30,000) more open, as a busy
//    desktop does: ours asks the file (platform::file_writers, a read
//    lease); the reference reads every process's descriptors for each file
//    (what the service did before). Median of 5 rounds each.
// 2. corvanta-core started on a home whose recordings folder holds one
//    recording under `names` (20,000) hard links and the leftovers: the
//    time to its listening line and to the end of its start-up look;
//    reference: the same start on an empty folder.
//
// Needs ffmpeg (to make the recording) and the built corvanta-core beside
// this program's folder.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/proc_open_files.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> numericEntries(const std::string& folder) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') out.emplace_back(entry->d_name);
    ::closedir(dir);
    return out;
}

// The reference: any process's descriptor that leads to the file.
bool openAnywhere(const std::string& path) {
    struct stat wanted {};
    if (::stat(path.c_str(), &wanted) != 0) return false;
    for (const std::string& pid : numericEntries("/proc")) {
        const std::string folder = "/proc/" + pid + "/fd/";
        for (const std::string& number : numericEntries(folder)) {
            struct stat info {};
            if (::stat((folder + number).c_str(), &info) == 0 && info.st_dev == wanted.st_dev &&
                info.st_ino == wanted.st_ino)
                return true;
        }
    }
    return false;
}

template <typename Check>
double medianSeconds(const std::vector<std::string>& files, Check check) {
    std::vector<double> rounds;
    for (int round = 0; round < 5; ++round) {
        const double began = bench::now_s();
        for (const std::string& file : files) check(file);
        rounds.push_back(bench::now_s() - began);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

// Seconds from the start of corvanta-core on `dir`'s home to its listening
// line, and to the end of its start-up look; -1 when it never came.
std::pair<double, double> startService(const fs::path& core, const fs::path& dir) {
    const std::vector<std::string> env = bench::service_environment(dir, "bench-secret");
    std::vector<std::string> args = {core.string()};
    auto argv = bench::argv_of(args);
    auto envp = bench::argv_of(env);
    const double began = bench::now_s();
    pid_t pid = 0;
    if (::posix_spawn(&pid, core.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return {-1, -1};
    const fs::path logs = dir / "runtime" / "CorVanta" / "logs";
    double listened = -1, looked = -1;
    while (bench::now_s() - began < 300 && looked < 0) {
        if (listened < 0 && bench::listening_port(logs) != 0) listened = bench::now_s() - began;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(logs, ec)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                if (line.find("the start-up look at the recordings folders is done") != std::string::npos)
                    looked = bench::now_s() - began;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return {listened, looked};
}

}  // namespace

int main(int argc, char** argv) {
    const int leftovers = argc > 1 ? std::atoi(argv[1]) : 20;
    const int descriptors = argc > 2 ? std::atoi(argv[2]) : 30000;
    const int names = argc > 3 ? std::atoi(argv[3]) : 20000;
    char scratch[] = "/tmp/leftover-bench.XXXXXX";
    if (::mkdtemp(scratch) == nullptr) return 1;
    const fs::path dir = scratch;

    // 1. The leftover check.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(descriptors) + 1024);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    // Room is left for the checks' own descriptors.
    const int room = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(descriptors) + 256)) - 256;
    for (int i = 0; i < room; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
    }
    std::vector<std::string> files;
    for (int i = 0; i < leftovers; ++i) {
        files.push_back((dir / ("corvanta-20240101-1200" + std::to_string(10 + i) + ".mp4")).string());
        std::ofstream(files.back()).flush();
    }
    size_t machine = 0;
    for (const std::string& pid : numericEntries("/proc")) machine += numericEntries("/proc/" + pid + "/fd").size();
    const double ours = medianSeconds(files, [](const std::string& f) { return platform::file_writers(f); });
    const double before = medianSeconds(files, openAnywhere);
    for (int fd : held) ::close(fd);
    std::printf("leftover check, %d files, %zu descriptors open on the machine (%zu of them here):\n", leftovers,
                machine, held.size());
    std::printf("  ours (the file asked)              %10.3f ms\n", ours * 1e3);
    std::printf("  reference (every descriptor read)  %10.3f ms\n", before * 1e3);
    std::printf("  ratio (reference / ours)           %10.0f\n", ours > 0 ? before / ours : 0.0);

    // 2. The service's start.
    const fs::path core = fs::canonical("/proc/self/exe").parent_path().parent_path() / "corvanta-core";
    const fs::path full = dir / "full";
    const fs::path folder = full / "home" / "Movies" / "CorvantaCaptures";
    fs::create_directories(folder);
    const std::string video = (folder / "corvanta-20240101-120000.mp4").string();
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 3 "
                             "-c:v libx264 -movflags frag_keyframe+empty_moov+delay_moov+default_base_moof "
                             "-metadata comment=corvanta-recording:bench-1 '" + video + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the recording\n");
        return 1;
    }
    for (int n = 2; n <= names + 1; ++n)
        fs::create_hard_link(video, folder / ("corvanta-20240101-120000-" + std::to_string(n) + ".mp4"));
    for (int i = 0; i < leftovers; ++i) {
        const std::string stem = (folder / ("corvanta-20240101-1300" + std::to_string(10 + i))).string();
        std::ofstream(stem + ".mp4").flush();
        std::ofstream(stem + "_input.csv") << "frame_number,timestamp,event_type,event_args\n";
    }
    const auto [emptyListen, emptyLook] = startService(core, dir / "empty");
    const auto [fullListen, fullLook] = startService(core, full);
    std::printf("service start, a folder with one recording under %d names and %d leftovers:\n", names + 1,
                leftovers);
    std::printf("  listening      %8.3f s (empty folder: %.3f s, ratio %.2f)\n", fullListen, emptyListen,
                emptyListen > 0 ? fullListen / emptyListen : 0.0);
    std::printf("  look done      %8.3f s (empty folder: %.3f s)\n", fullLook, emptyLook);
    fs::remove_all(dir);
    return 0;
}
