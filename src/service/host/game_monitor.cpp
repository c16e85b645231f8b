#include "service/host/game_monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/proc_arguments.h"
#include "service/http/http_server.h"
#include "util/logger.h"
#include "util/string_util.h"
#include "util/thread_guard.h"

namespace corvanta::service {

namespace game_monitor_detail {

std::string commandLineFromArgumentArea(const std::string& area) {
    if (area.size() < sizeof(int32_t)) return {};
    int32_t count = 0;
    std::memcpy(&count, area.data(), sizeof(count));
    if (count < 1) return {};

    size_t pos = sizeof(int32_t);
    while (pos < area.size() && area[pos] != '\0') ++pos;  // the executable path
    while (pos < area.size() && area[pos] == '\0') ++pos;  // its NUL and the padding

    std::string line;
    for (int32_t seen = 0; seen < count && pos < area.size(); ++seen) {
        size_t end = area.find('\0', pos);
        if (end == std::string::npos) end = area.size();
        if (end > pos) {
            if (!line.empty()) line.push_back(' ');
            line.append(area, pos, end - pos);
        }
        pos = end + 1;
    }
    return line;
}

}  // namespace game_monitor_detail

std::string commandLineForPid(int pid) {
    return game_monitor_detail::commandLineFromArgumentArea(platform::proc_argument_area(pid));
}

bool commandLineMatchesAnyMarker(std::string_view commandLine, const std::vector<std::string>& markers) {
    if (commandLine.empty() || markers.empty()) return false;
    // ASCII only: bytes of multi-byte characters must never change.
    std::string lowered(commandLine);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& marker : markers) {
        if (marker.empty() || marker.size() > lowered.size()) continue;
        if (lowered.find(marker) != std::string::npos) return true;
    }
    return false;
}

namespace http_service_detail {

namespace {

const char* envValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::optional<MonitoredGame> testTargetFromEnvironment() {
    const char* exe = envValue("CORVANTA_TEST_GAME_EXE");
    if (exe == nullptr) return std::nullopt;
    const char* name = envValue("CORVANTA_TEST_GAME_NAME");
    const char* freePlay = envValue("CORVANTA_TEST_GAME_FREEPLAY");

    MonitoredGame target;
    target.igdbId = 0;
    target.slug = "test-game";
    target.exe = util::StringUtil::utf8ToWstring(exe);
    target.name = util::StringUtil::utf8ToWstring(name != nullptr ? name : exe);
    target.enabled = true;
    target.freePlay = freePlay != nullptr && (freePlay[0] == '1' || freePlay[0] == 'T' || freePlay[0] == 't');

    util::Logger::getInstance().log(util::LogLevel::INFO,
                                    std::string("MacGameMonitor: DEV test target '") + exe +
                                        "' enabled (recordings stay local, not uploaded; free_play=" +
                                        (target.freePlay ? "true" : "false") + ")",
                                    __FILE__, __LINE__);
    return target;
}

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

GameMonitor::Sources GameMonitor::systemSources() {
    Sources sources;
    sources.listProcesses = [] { return list_running_processes(); };
    sources.findWindow = [](int32_t pid, WindowInfo& window) { return find_window_for_pid(pid, window); };
    sources.frontmostPid = [] { return frontmost_app_pid(); };
    sources.commandLine = [](int pid) { return commandLineForPid(pid); };
    sources.steadyNowNs = steadyNowNs;
    return sources;
}

GameMonitor::GameMonitor() : GameMonitor(systemSources()) {}

GameMonitor::GameMonitor(Sources sources) : sources_(std::move(sources)), test_target_(testTargetFromEnvironment()) {}

GameMonitor::~GameMonitor() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // A pass in progress ends within the X server's answer bound.
    if (thread_.joinable()) thread_.join();
}

void GameMonitor::watch(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
    interval_ = interval;
    thread_ = util::startThread("GameMonitor", [this] { loop(); });
}

bool GameMonitor::goodLocked(int64_t now) const {
    return has_cached_detection_ && cached_changes_ == changes_ && now - last_scan_time_ <= 999'999'999;
}

GameMonitor::Detection GameMonitor::agedLocked(int64_t now) const {
    Detection detection = cached_detection_;
    detection.ageMs = has_cached_detection_ ? (now - last_scan_time_) / 1'000'000 : -1;
    return detection;
}

GameMonitor::Detection GameMonitor::current() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = sources_.steadyNowNs();
    const bool idle = !asked_;
    last_asked_ = now;
    asked_ = true;
    if (idle || !goodLocked(now)) wake_.notify_all();
    return agedLocked(now);
}

GameMonitor::Detection GameMonitor::fresh() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = sources_.steadyNowNs();
        last_asked_ = now;
        asked_ = true;
        if (goodLocked(now)) return agedLocked(now);
    }
    runPass();
    std::lock_guard<std::mutex> lock(mutex_);
    return agedLocked(sources_.steadyNowNs());
}

void GameMonitor::runPass() {
    std::lock_guard<std::mutex> passing(pass_mutex_);
    std::vector<MonitoredGame> targets;
    std::string selection;
    uint64_t changes = 0;
    int64_t began = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        began = sources_.steadyNowNs();
        // The pass just before this one's turn may have made it.
        if (goodLocked(began)) return;
        targets = targets_;
        selection = selected_game_store_id_;
        changes = changes_;
    }
    Detection found;
    if (!scan(targets, selection, found)) return;  // the X server did not answer: the last one stands
    std::function<void(bool running)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cached_detection_ = found;
        last_scan_time_ = began;
        cached_changes_ = changes;
        has_cached_detection_ = true;
        listener = running_listener_;
    }
    if (listener) listener(found.found || !found.runningWithoutWindow.empty());
}

void GameMonitor::loop() {
    using Clock = std::chrono::steady_clock;
    // Passes go on while someone asked within this long.
    constexpr int64_t kAskedWithinNs = 10'000'000'000;
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<uint64_t> triedChanges;  // what the last pass begun here looked for
    Clock::time_point lastTry{};
    while (!stop_) {
        const bool changed = triedChanges != changes_;
        const bool asked = asked_ && sources_.steadyNowNs() - last_asked_ < kAskedWithinNs;
        const Clock::time_point due = lastTry + interval_;
        if (changed || (asked && Clock::now() >= due)) {
            triedChanges = changes_;
            lastTry = Clock::now();
            lock.unlock();
            runPass();
            lock.lock();
            continue;
        }
        if (asked) {
            wake_.wait_until(lock, due);
        } else {
            wake_.wait(lock);
        }
    }
}

void GameMonitor::setRunningListener(std::function<void(bool running)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_listener_ = std::move(listener);
}

bool GameMonitor::scan(const std::vector<MonitoredGame>& targets, const std::string& selection,
                       Detection& out) const {
    std::vector<const MonitoredGame*> candidates;
    if (!selection.empty()) {
        for (const auto& target : targets) {
            if (target.enabled && target.gameStoreId == selection) candidates.push_back(&target);
        }
    }
    for (const auto& target : targets) {
        if (!target.enabled) continue;
        if (!selection.empty() && target.gameStoreId == selection) continue;
        candidates.push_back(&target);
    }
    if (test_target_) candidates.push_back(&*test_target_);

    // Listed once, when the first candidate needs it: a thousand targets must
    // not cost a thousand listings.
    std::optional<ProcessNameMatcher> processes;
    std::optional<int32_t> frontmost;  // asked once, when a watched game runs
    std::string windowless;  // the first watched game that runs without a window
    for (const MonitoredGame* candidate : candidates) {
        const std::string exe = util::StringUtil::wstringToUtf8(candidate->exe);
        if (exe.empty()) continue;
        std::vector<std::string> markers;
        markers.reserve(candidate->cmdlineContainsAny.size());
        for (const auto& marker : candidate->cmdlineContainsAny) {
            markers.push_back(util::StringUtil::wstringToUtf8(marker));
        }

        if (!processes) processes.emplace(sources_.listProcesses());
        std::vector<int32_t> pids;
        for (const RunningProcess& process : processes->matching({exe})) {
            if (!candidate->cmdlineContainsAny.empty() &&
                !commandLineMatchesAnyMarker(sources_.commandLine(process.pid), markers)) {
                continue;
            }
            pids.push_back(process.pid);
        }
        if (pids.empty()) continue;
        if (!frontmost) frontmost = sources_.frontmostPid();
        if (*frontmost < 0) return false;
        // Of two copies of the game (an earlier one left open), the one in
        // front is the one the user plays: the other's window would pause
        // the recording at once. Otherwise the listing's order stands.
        std::stable_partition(pids.begin(), pids.end(), [&](int32_t pid) { return pid == *frontmost; });
        for (const int32_t pid : pids) {
            WindowInfo window;
            const WindowLookup lookup = sources_.findWindow(pid, window);
            if (lookup == WindowLookup::Unanswered) return false;
            if (lookup == WindowLookup::NoWindow) {
                if (windowless.empty()) windowless = util::StringUtil::wstringToUtf8(candidate->name);
                if (windowless.empty()) windowless = exe;
                continue;
            }
            Detection found;
            found.found = true;
            found.name = util::StringUtil::wstringToUtf8(candidate->name);
            found.slug = candidate->slug;
            found.gameStoreId = candidate->gameStoreId;
            found.igdbId = candidate->igdbId;
            found.freePlay = candidate->freePlay;
            found.windowId = window.window_id;
            found.windowBounds = {window.x, window.y, window.width, window.height};
            found.focused = *frontmost == pid;
            found.pid = pid;
            found.isTestTarget = test_target_ && candidate == &*test_target_;
            out = found;
            return true;
        }
    }
    out = Detection{};
    out.runningWithoutWindow = windowless;
    return true;
}

bool GameMonitor::setTargets(const std::vector<MonitoredGame>& targets, std::string& /*error*/) {
    std::vector<MonitoredGame> copy = targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_ = std::move(copy);
        ++changes_;
    }
    wake_.notify_all();
    return true;
}

std::vector<MonitoredGame> GameMonitor::targets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
}

bool GameMonitor::watchesAnyGame() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (test_target_ && !test_target_->exe.empty()) return true;
    return std::any_of(targets_.begin(), targets_.end(),
                       [](const MonitoredGame& target) { return target.enabled && !target.exe.empty(); });
}

bool GameMonitor::setSelection(const std::string& gameStoreId, std::string& /*error*/) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        selected_game_store_id_ = gameStoreId;
        ++changes_;
    }
    wake_.notify_all();
    return true;
}

void GameMonitor::rescan() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++changes_;
    }
    wake_.notify_all();
}

void installGameMonitorHooks(HttpServer& server, const std::shared_ptr<GameMonitor>& monitor) {
    server.monitorTargetUpdateHandler = [monitor](const std::vector<MonitoredGame>& targets, std::string& error) {
        return monitor->setTargets(targets, error);
    };
    server.monitorTargetProvider = [monitor] { return monitor->targets(); };
    server.gamesProvider = [monitor] { return monitor->targets(); };
    server.monitorSelectionUpdateHandler = [monitor](const std::string& gameStoreId, std::string& error) {
        return monitor->setSelection(gameStoreId, error);
    };
    server.monitorRescanCallback = [monitor] { monitor->rescan(); };
}

}  // namespace http_service_detail

}  // namespace corvanta::service
