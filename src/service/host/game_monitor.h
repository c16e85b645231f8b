#pragma once
// Which watched game is running, and which of its windows to record. The
// desktop application sets the watched games (targets) and may prefer one by
// its game-store id; a development test target can come from the
// environment. The preferred game comes first, then the targets in their
// order; of the processes of one game, the one that owns the frontmost
// window (the copy the user plays, of two running), then the others in
// process id order.
//
// A detection pass lists the processes and asks the X server for the
// candidates' windows and for the frontmost one, which a server that is
// stopped or hung holds up to its answer bound. So no caller of current()
// waits for a pass: it gets what the last one found, and how old that is.
// Passes run on the monitor's own thread "GameMonitor" (watch()): about once
// a second while someone asked within the last ten, and at once when the
// targets, the selection or a rescan change what to look for. fresh() runs
// one on the caller's thread when the last is a second old or older than
// such a change, for a start that must know. A pass the X server did not
// answer changes nothing: the last detection stands, and grows older.
//
// Threads: the HTTP workers call current(), fresh() and the hook bodies,
// several at once; "RecordingFocus" calls current(); "GameMonitor" runs
// passes. `mutex_` guards the members below it and is never held over a
// pass; `pass_mutex_` lets one pass run at a time, so that a caller who
// waited for another's pass takes its result.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
        // Its process owned the frontmost window when the pass looked.
        bool focused = false;
        // Nothing found, but this watched game's process runs without a
        // window on screen (minimized, on another workspace, not open yet):
        // its name. Empty otherwise.
        std::string runningWithoutWindow;
        // How long before the call that returned it the pass that made it
        // began, in milliseconds; -1 while no pass has been answered.
        int64_t ageMs = -1;
    };

    // What a pass asks the system; every member is set (the default
    // constructor uses the real queries). Tests replace them to control
    // which processes run and when the clock moves. A pass lists the
    // processes once and matches every candidate against that listing.
    struct Sources {
        std::function<std::vector<RunningProcess>()> listProcesses;
        std::function<WindowLookup(int32_t pid, WindowInfo& window)> findWindow;
        // The process owning the frontmost window; 0 for none, -1 when the
        // X server did not answer.
        std::function<int32_t()> frontmostPid;
        std::function<std::string(int pid)> commandLine;
        std::function<int64_t()> steadyNowNs;
    };
    static Sources systemSources();

    // Both read CORVANTA_TEST_GAME_EXE, _NAME and _FREEPLAY once.
    GameMonitor();
    explicit GameMonitor(Sources sources);
    ~GameMonitor();  // stops the watch
    GameMonitor(const GameMonitor&) = delete;
    GameMonitor& operator=(const GameMonitor&) = delete;

    // Starts "GameMonitor", which runs the passes (none runs otherwise but
    // fresh()'s); `interval` between passes while someone asks.
    void watch(std::chrono::milliseconds interval = std::chrono::seconds(1));

    // What the last answered pass found; never a pass.
    Detection current();
    // The last pass's detection when it is under a second old and no change
    // came since it began; otherwise a pass now, on the caller's thread (the
    // last detection when the X server does not answer it).
    Detection fresh();

    // Told after each answered pass whether a watched game runs (with a
    // window on screen or not), on the thread that ran it; one at a time.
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
    // One pass over the targets and selection given; false when the X server
    // did not answer it.
    bool scan(const std::vector<MonitoredGame>& targets, const std::string& selection, Detection& out) const;
    // A pass, unless the detection is still good when this one's turn comes.
    void runPass();
    bool goodLocked(int64_t now) const;
    Detection agedLocked(int64_t now) const;
    void loop();

    const Sources sources_;
    const std::optional<MonitoredGame> test_target_;  // fixed at construction
    std::mutex pass_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_;  // the watch's: a change, or a stale ask
    std::vector<MonitoredGame> targets_;
    std::string selected_game_store_id_;
    uint64_t changes_ = 0;  // of the targets, the selection, rescans
    Detection cached_detection_;
    int64_t last_scan_time_ = 0;  // the clock before the pass that made it
    uint64_t cached_changes_ = 0;  // the changes that pass saw
    bool has_cached_detection_ = false;
    int64_t last_asked_ = 0;
    bool asked_ = false;
    std::function<void(bool running)> running_listener_;
    std::chrono::milliseconds interval_{1000};
    bool stop_ = false;
    std::thread thread_;  // "GameMonitor"
};

// monitorTargetUpdateHandler, monitorTargetProvider, gamesProvider,
// monitorSelectionUpdateHandler and monitorRescanCallback over the monitor.
void installGameMonitorHooks(HttpServer& server, const std::shared_ptr<GameMonitor>& monitor);

}  // namespace http_service_detail

}  // namespace corvanta::service
