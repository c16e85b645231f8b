#pragma once
// Which watched game is running, and which of its windows to record. The
// desktop application sets the watched games (targets) and may prefer one by
// its game-store id; a development test target can come from the
// environment. Nothing polls: a detection pass runs inside current() when no
// result is cached or the cached one is a second old or more.
//
// Threads: the HTTP workers call current() and the hook bodies, several at
// once. One mutex guards every member and is held through a whole pass, so
// callers that arrive meanwhile take the fresh result from the cache.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/hook_records.h"
#include "service/recording/process_queries.h"

namespace corvanta::service {

class HttpServer;

// The process's arguments joined by single spaces (nothing quoted); empty
// when they cannot be read.
std::string commandLineForPid(int pid);

// True when the command line, folded to lower case (ASCII letters only),
// contains one of the non-empty markers as it stands.
bool commandLineMatchesAnyMarker(std::string_view commandLine, const std::vector<std::string>& markers);

namespace game_monitor_detail {

// The arguments of an argument area (count, executable path, NUL padding,
// arguments; see platform/proc_arguments.h) joined by single spaces, empty
// ones adding nothing; empty for an area too short or with no argument.
std::string commandLineFromArgumentArea(const std::string& area);

}  // namespace game_monitor_detail

namespace http_service_detail {

class GameMonitor {
public:
    struct Detection {
        struct Bounds {
            int32_t x = 0;
            int32_t y = 0;
            int32_t width = 0;
            int32_t height = 0;
        };
        bool found = false;
        std::string name;  // UTF-8
        std::string slug;
        std::string gameStoreId;
        int32_t igdbId = 0;
        uint64_t windowId = 0;
        int32_t pid = 0;
        bool isTestTarget = false;
        bool freePlay = false;
        Bounds windowBounds;
        // Nothing found, but this watched game's process runs without a
        // window on screen (minimized, on another workspace, not open yet):
        // its name. Empty otherwise.
        std::string runningWithoutWindow;
    };

    // What a pass asks the system; every member is set (the default
    // constructor uses the real queries). Tests replace them to control
    // which processes run and when the clock moves. A pass lists the
    // processes once and matches every candidate against that listing.
    struct Sources {
        std::function<std::vector<RunningProcess>()> listProcesses;
        std::function<bool(int32_t pid, WindowInfo& window)> findWindow;
        std::function<std::string(int pid)> commandLine;
        std::function<int64_t()> steadyNowNs;
    };
    static Sources systemSources();

    // Both read CORVANTA_TEST_GAME_EXE, _NAME and _FREEPLAY once.
    GameMonitor();
    explicit GameMonitor(Sources sources);
    GameMonitor(const GameMonitor&) = delete;
    GameMonitor& operator=(const GameMonitor&) = delete;

    Detection current();

    // Told after each detection pass whether a watched game runs (with a
    // window on screen or not); under the monitor's lock, so it must only
    // hand the news on.
    void setRunningListener(std::function<void(bool running)> listener);

    // The bodies of the monitor's hooks.
    bool setTargets(const std::vector<MonitoredGame>& targets, std::string& error);
    std::vector<MonitoredGame> targets();
    // Whether any game is watched at all (an enabled target with an
    // executable, or the test target): without one nothing is ever found.
    bool watchesAnyGame();
    bool setSelection(const std::string& gameStoreId, std::string& error);
    void rescan();

    std::optional<MonitoredGame> testTarget() const { return test_target_; }

private:
    Detection scanLocked() const;

    const Sources sources_;
    std::mutex mutex_;
    std::vector<MonitoredGame> targets_;
    std::optional<MonitoredGame> test_target_;  // fixed at construction
    std::string selected_game_store_id_;
    Detection cached_detection_;
    int64_t last_scan_time_ = 0;
    bool has_cached_detection_ = false;
    std::function<void(bool running)> running_listener_;
};

// monitorTargetUpdateHandler, monitorTargetProvider, gamesProvider,
// monitorSelectionUpdateHandler and monitorRescanCallback over the monitor.
void installGameMonitorHooks(HttpServer& server, const std::shared_ptr<GameMonitor>& monitor);

}  // namespace http_service_detail

}  // namespace corvanta::service
