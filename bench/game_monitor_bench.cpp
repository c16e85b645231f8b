// Detection cost: one pass of the game monitor over 1,000 watched games
// (the targets route's maximum) with 200 processes running, beside the
// former way, a process listing per watched game. No watched game runs, so
// every target is tried, as while the desktop application waits for a game.
// Sleeping children are started until the system has the processes asked
// for, and ended afterwards.
//
// Usage: game_monitor_bench [targets] [processes] [runs]   (1000 200 9)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/host/game_monitor.h"
#include "service/recording/process_queries.h"

namespace {

using corvanta::service::MonitoredGame;
using corvanta::service::http_service_detail::GameMonitor;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int targetCount = argc > 1 ? std::atoi(argv[1]) : 1000;
    const size_t processCount = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 200;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;

    std::vector<pid_t> children;
    while (corvanta::service::list_running_processes().size() < processCount) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) break;
        children.push_back(pid);
    }
    const size_t processes = corvanta::service::list_running_processes().size();

    std::vector<MonitoredGame> targets;
    for (int i = 0; i < targetCount; ++i) {
        MonitoredGame game;
        game.exe = L"absent-game-" + std::to_wstring(i) + L".exe";
        game.name = L"Absent Game " + std::to_wstring(i);
        game.slug = "absent-game-" + std::to_string(i);
        targets.push_back(std::move(game));
    }

    // Ours: a detection pass as the status route runs it (the cache cleared
    // before each, as a second passing would).
    GameMonitor monitor;
    std::string err;
    monitor.setTargets(targets, err);
    std::vector<double> ours;
    bool found = false;
    for (int r = 0; r < runs; ++r) {
        monitor.rescan();
        const auto start = Clock::now();
        found = monitor.current().found || found;
        ours.push_back(msSince(start));
    }

    // The former pass: the processes listed and matched once per target.
    std::vector<double> former;
    size_t matches = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        for (const auto& game : targets) {
            const std::string exe(game.exe.begin(), game.exe.end());
            matches += corvanta::service::find_processes_by_name({exe}).size();
        }
        former.push_back(msSince(start));
    }

    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

    const double o = median(ours);
    const double f = median(former);
    std::printf("detection pass, %d targets, %zu processes, median of %d runs\n", targetCount, processes, runs);
    std::printf("ours   (one listing per pass):   %9.2f ms%s\n", o, found ? " (a target was found)" : "");
    std::printf("former (one listing per target): %9.2f ms%s\n", f, matches ? " (a target was found)" : "");
    std::printf("ratio ours/former: %.4f\n", o / f);
    return 0;
}
