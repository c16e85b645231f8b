// Upload benchmark: one file (1 GiB by default) through the upload worker
// (tests/service/upload/upload_driver, production settings: parts of
// 100 MiB over one kept-alive TLS connection) to the local TLS object store,
// and the same file with `curl -T` (one PUT) to the same store in the same
// run. Prints wall time, throughput, CPU seconds and peak memory of each
// process, the uploader's memory growth while it sent, and the ratios.
//   upload_bench <upload_driver> [MiB] [runs]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "service/store/sqlite_state.h"
#include "support/test_env.h"
#include "support/upload_peers.h"

extern char** environ;

namespace {

struct ChildResult {
    int status = -1;
    double wall = 0;
    double cpu = 0;
    long maxRssKib = 0;
    std::string out;
};

// Peak resident memory of a running process, in KiB (-1 once it is gone).
long peakKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Runs a program to its end with stdout captured in a file: wall time, CPU
// from wait4, and peak memory read from /proc while it runs (wait4's figure
// would include this process's memory, which the child started from).
ChildResult runChild(const std::vector<std::string>& args, const std::string& outFile) {
    ChildResult r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto argv = bench::argv_of(args);
    pid_t pid = -1;
    const double start = bench::now_s();
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return r;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        r.maxRssKib = std::max(r.maxRssKib, peakKib(pid));
        usleep(2000);
    }
    r.wall = bench::now_s() - start;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.cpu = bench::cpu_seconds(usage);
    r.out = corvanta_test::readFile(outFile);
    return r;
}

void writeTestFile(const std::filesystem::path& path, size_t mib) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint32_t> block(1048576 / 4);
    std::mt19937 gen(42);
    for (size_t i = 0; i < mib; ++i) {
        for (auto& w : block) w = gen();
        out.write(reinterpret_cast<const char*>(block.data()), 1048576);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: upload_bench <upload_driver> [MiB] [runs]\n");
        return 64;
    }
    const std::string driver = argv[1];
    const size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const uint64_t bytes = static_cast<uint64_t>(mib) * 1048576;
    signal(SIGPIPE, SIG_IGN);

    corvanta_test::TempDir work;
    corvanta_test::TestPki pki;
    std::string error;
    if (!corvanta_test::makeTestPki(work, pki, error)) {
        std::fprintf(stderr, "upload_bench: %s\n", error.c_str());
        return 1;
    }
    setenv("SSL_CERT_FILE", pki.caPem.c_str(), 1);
    const auto file = work / "bench.mp4";
    std::printf("writing a %zu MiB file...\n", mib);
    std::fflush(stdout);
    writeTestFile(file, mib);
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

    corvanta_test::ObjectStore objects(pki.serverPem, pki.serverKey, corvanta_test::ObjectStore::Retention::CountOnly);
    corvanta_test::CloudApi api(pki.serverPem, pki.serverKey, &objects);
    api.setExpectedToken("bench-token");
    api.setUserId("bench-user");

    // Warm the page cache so that no run pays for the first read.
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
        }
    }

    // The machine may be busy with other work: both sides run `runs` times,
    // alternating, and the medians are compared.
    std::vector<ChildResult> oursRuns, curlRuns;
    std::vector<double> phases;
    long long readyRss = -1, hwm = -1;
    bool oursOk = true, curlOk = true;
    for (int run = 0; run < runs; ++run) {
        // The recording, registered as the service does, in a fresh store.
        const auto db = work / ("upload_state_" + std::to_string(run) + ".db");
        {
            corvanta::SQLiteState store;
            if (!store.initialize(db, error)) {
                std::fprintf(stderr, "upload_bench: %s\n", error.c_str());
                return 1;
            }
            const std::string session =
                store.createSession("bench-session-" + std::to_string(run), "o", "Bench", "bench", "", 0, "", "", "");
            store.addFile(session, "mp4", file, true, "pending");
            store.endSession(session, 0);
            store.shutdown();
        }
        const ChildResult curl = runChild({"curl", "-sS", "-T", file.string(), "--cacert", pki.caPem.string(), "-H",
                                           "Content-Type: video/mp4", "-H", "Expect:", "-o", "/dev/null", "-w",
                                           "%{http_code}", objects.presignPut("bench/curl.mp4", "video/mp4", 3600)},
                                          (work / "curl.out").string());
        const auto curlObject = objects.object("bench/curl.mp4");
        curlOk = curlOk && curl.status == 0 && curl.out == "200" && curlObject && curlObject->size == bytes;
        const ChildResult ours = runChild({driver, db.string(), api.endpoint(), "bench-token", "bench-user",
                                           (work / "logs").string(), "--timeout", "600"},
                                          (work / "driver.out").string());
        long long uploaded = -1, failed = -1, phaseMs = -1, runHwm = -1, runReady = -1;
        std::sscanf(ours.out.c_str(), "ready %lld\ndone %lld %lld %lld %lld", &runReady, &uploaded, &failed, &runHwm,
                    &phaseMs);
        uint64_t stored = 0;
        for (const auto& key : objects.objectKeys()) {
            if (key.find("/bench-session-" + std::to_string(run) + "/") != std::string::npos) {
                stored = objects.object(key)->size;
            }
        }
        oursOk = oursOk && ours.status == 0 && uploaded == 1 && failed == 0 && stored == bytes;
        hwm = std::max(hwm, runHwm - runReady);
        readyRss = std::max(readyRss, runReady);
        std::printf("run %d: uploader %.2f s (%.2f s from wake-up), curl %.2f s\n", run + 1, ours.wall,
                    phaseMs / 1000.0, curl.wall);
        std::fflush(stdout);
        oursRuns.push_back(ours);
        curlRuns.push_back(curl);
        phases.push_back(static_cast<double>(phaseMs) / 1000.0);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto field = [](const std::vector<ChildResult>& runs, auto member) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(static_cast<double>(r.*member));
        return v;
    };
    ChildResult ours, curl;
    ours.wall = median(field(oursRuns, &ChildResult::wall));
    ours.cpu = median(field(oursRuns, &ChildResult::cpu));
    ours.maxRssKib = static_cast<long>(median(field(oursRuns, &ChildResult::maxRssKib)));
    curl.wall = median(field(curlRuns, &ChildResult::wall));
    curl.cpu = median(field(curlRuns, &ChildResult::cpu));
    curl.maxRssKib = static_cast<long>(median(field(curlRuns, &ChildResult::maxRssKib)));
    const double phase = median(phases);

    const double mibD = static_cast<double>(mib);
    std::printf("\nmedians of %d runs; file: %zu MiB, TLS to 127.0.0.1 with certificate verification; uploader in parts of 100 MiB\n", runs, mib);
    std::printf("%-34s %12s %12s %8s\n", "", "uploader", "curl -T", "ratio");
    std::printf("%-34s %12.2f %12.2f %8.2f\n", "wall seconds, whole process", ours.wall, curl.wall, ours.wall / curl.wall);
    std::printf("%-34s %12.1f %12.1f %8.2f\n", "throughput MiB/s, whole process", mibD / ours.wall, mibD / curl.wall,
                curl.wall / ours.wall);
    std::printf("%-34s %12.1f %12.1f %8.2f\n", "throughput MiB/s, wake-up to stored", mibD / phase, mibD / curl.wall,
                curl.wall / phase);
    std::printf("%-34s %12.2f %12.2f %8.2f\n", "CPU seconds (user+sys)", ours.cpu, curl.cpu, ours.cpu / curl.cpu);
    std::printf("%-34s %12.1f %12.1f %8.2f\n", "peak memory MiB", ours.maxRssKib / 1024.0, curl.maxRssKib / 1024.0,
                static_cast<double>(ours.maxRssKib) / static_cast<double>(curl.maxRssKib));
    std::printf("%-34s %12.1f   (largest, after start-up at %.1f MiB)\n", "uploader memory growth MiB",
                hwm / 1024.0, readyRss / 1024.0);
    std::printf("\nuploader: %s; curl: %s\n", oursOk ? "every run stored the file" : "FAILED",
                curlOk ? "every run stored the file" : "FAILED");
    return oursOk && curlOk ? 0 : 1;
}
