// The game monitor: which target is detected, when a pass runs (never for
// a caller of current(), which a window system that does not answer must
// not hold up), and how command-line markers are read and matched.

#include "service/host/game_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/proc_arguments.h"
#include "service/recording/recording_test_support.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "util/string_util.h"

namespace corvanta::service {
namespace {

using http_service_detail::GameMonitor;
namespace fs = std::filesystem;

MonitoredGame target(const std::wstring& exe, const std::string& storeId = "", bool enabled = true) {
    MonitoredGame g;
    g.exe = exe;
    g.name = L"Name of " + exe;
    g.slug = "slug-" + util::StringUtil::wstringToUtf8(exe);
    g.gameStoreId = storeId;
    g.enabled = enabled;
    return g;
}

// A made-up system: processes by executable name, windows by pid, command
// lines by pid, the frontmost process, a window system that may not answer
// (as a stopped X server) and a clock the test moves.
struct FakeSystem {
    std::map<std::string, std::vector<int32_t>> processes;  // normalised name -> pids
    std::map<int32_t, WindowInfo> windows;
    std::map<int32_t, std::string> commandLines;
    int32_t frontmost = 0;
    bool windowsAnswer = true;  // the window lookups
    bool focusAnswers = true;   // the frontmost process
    int64_t now = 5'000'000'000;
    int passes = 0;  // process listings asked for

    void run(const std::string& name, int32_t pid, bool window = true) {
        processes[name].push_back(pid);
        if (window) windows[pid] = WindowInfo{static_cast<uint64_t>(pid) * 10, pid, "", "", 1, 2, 300, 200, 0};
    }

    GameMonitor::Sources sources() {
        GameMonitor::Sources s;
        s.listProcesses = [this] {
            ++passes;
            std::vector<RunningProcess> out;
            for (const auto& [name, pids] : processes)
                for (int32_t pid : pids) out.push_back({pid, name, "/x/" + name});
            std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
            return out;
        };
        s.findWindow = [this](int32_t pid, WindowInfo& w) {
            if (!windowsAnswer) return WindowLookup::Unanswered;
            auto it = windows.find(pid);
            if (it == windows.end()) return WindowLookup::NoWindow;
            w = it->second;
            return WindowLookup::Found;
        };
        s.frontmostPid = [this] { return focusAnswers ? frontmost : -1; };
        s.commandLine = [this](int pid) { return commandLines.count(pid) ? commandLines[pid] : std::string(); };
        s.steadyNowNs = [this] { return now; };
        return s;
    }
};

class GameMonitorTest : public ::testing::Test {
protected:
    corvanta_test::ScopedEnv noTestExe{"CORVANTA_TEST_GAME_EXE", nullptr};
    FakeSystem sys;
};

TEST_F(GameMonitorTest, CandidateOrder) {
    struct Case {
        const char* label;
        std::vector<MonitoredGame> targets;
        std::string selection;
        const char* testExe;  // nullptr: no test target
        std::vector<std::string> running;
        int32_t detectedPid;  // 0: nothing
        bool isTestTarget;
    };
    // Pids: a=1, b=2, t=3 (each name's pid is its position in "running").
    const Case cases[] = {
        {"first listed wins", {target(L"a"), target(L"b")}, "", nullptr, {"a", "b"}, 1, false},
        {"selection first", {target(L"a", "s-a"), target(L"b", "s-b")}, "s-b", nullptr, {"a", "b"}, 2, false},
        {"selection naming no target", {target(L"a", "s-a"), target(L"b", "s-b")}, "zzz", nullptr, {"a", "b"}, 1,
         false},
        {"selection of a game not running", {target(L"a", "s-a"), target(L"b", "s-b")}, "s-b", nullptr, {"a"}, 1,
         false},
        {"disabled never", {target(L"a", "", false), target(L"b")}, "", nullptr, {"a", "b"}, 2, false},
        {"disabled even when selected", {target(L"a", "s-a", false)}, "s-a", nullptr, {"a"}, 0, false},
        {"test target last", {target(L"a")}, "", "t", {"a", "t"}, 1, false},
        {"test target alone", {target(L"a")}, "", "t", {"t"}, 3, true},
        {"listed target naming the test exe is not the test target", {target(L"t")}, "", "t", {"t"}, 3, false},
        {"empty exe skipped", {target(L""), target(L"b")}, "", nullptr, {"b"}, 2, false},
        {"nothing running", {target(L"a")}, "", "t", {}, 0, false},
        {"exe with suffix finds the bare name", {target(L"A.exe")}, "", nullptr, {"a"}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        corvanta_test::ScopedEnv exe("CORVANTA_TEST_GAME_EXE", c.testExe);
        FakeSystem fake;
        const std::map<std::string, int32_t> pidOf = {{"a", 1}, {"b", 2}, {"t", 3}};
        for (const auto& name : c.running) fake.run(name, pidOf.at(name));
        GameMonitor monitor(fake.sources());
        std::string err;
        monitor.setTargets(c.targets, err);
        monitor.setSelection(c.selection, err);
        const auto d = monitor.fresh();
        EXPECT_EQ(d.found, c.detectedPid != 0);
        EXPECT_EQ(d.pid, c.detectedPid);
        EXPECT_EQ(d.isTestTarget, c.isTestTarget);
        if (!d.found) {
            EXPECT_EQ(d.windowId, 0u);
            EXPECT_EQ(d.name, "");
        }
    }
}

// Of the processes of a watched game, the one that owns the frontmost window
// is the copy the user plays (an earlier copy left open must not take its
// place); when none is in front, the order stands, and so does the order of
// the games.
TEST_F(GameMonitorTest, TheOneInFrontIsTheGame) {
    struct Case {
        const char* label;
        std::vector<MonitoredGame> targets;
        std::string selection;
        int32_t frontmost;
        std::vector<int32_t> windowless;  // running, but no window on screen
        int32_t detectedPid;
        bool focused;
    };
    // Pids: two copies of "a" (1, 4), one of "b" (2), and "m" (5, 6) whose
    // command lines carry the marker only for 6.
    MonitoredGame marked = target(L"m");
    marked.cmdlineContainsAny = {L"--level"};
    const Case cases[] = {
        {"the second copy in front", {target(L"a")}, "", 4, {}, 4, true},
        {"the first copy in front", {target(L"a")}, "", 1, {}, 1, true},
        {"another program in front", {target(L"a")}, "", 99, {}, 1, false},
        {"nothing in front", {target(L"a")}, "", 0, {}, 1, false},
        {"another watched game in front", {target(L"a"), target(L"b")}, "", 2, {}, 1, false},
        {"the selected game's second copy in front", {target(L"b", "s-b"), target(L"a", "s-a")}, "s-a", 4, {}, 4,
         true},
        {"in front without a window of its own", {target(L"a")}, "", 4, {4}, 1, false},
        {"in front without the marker", {marked}, "", 5, {}, 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeSystem fake;
        for (const auto& [name, pid] : std::vector<std::pair<std::string, int32_t>>{
                 {"a", 1}, {"b", 2}, {"a", 4}, {"m", 5}, {"m", 6}})
            fake.run(name, pid, std::find(c.windowless.begin(), c.windowless.end(), pid) == c.windowless.end());
        fake.commandLines[6] = "m --level 3";
        fake.frontmost = c.frontmost;
        GameMonitor monitor(fake.sources());
        std::string err;
        monitor.setTargets(c.targets, err);
        monitor.setSelection(c.selection, err);
        const auto d = monitor.fresh();
        ASSERT_TRUE(d.found);
        EXPECT_EQ(d.pid, c.detectedPid);
        EXPECT_EQ(d.windowId, static_cast<uint64_t>(c.detectedPid) * 10);
        EXPECT_EQ(d.focused, c.focused);
    }
}

TEST_F(GameMonitorTest, DetectionCarriesTheTargetAndTheWindow) {
    MonitoredGame game = target(L"caf\u00e9");
    game.name = L"Caf\u00e9 Racer";
    game.igdbId = 77;
    game.gameStoreId = "store-1";
    game.freePlay = true;
    sys.run(util::StringUtil::wstringToUtf8(L"caf\u00e9"), 42);
    sys.windows[42] = WindowInfo{9001, 42, "t", "o", -5, 6, 640, 480, 0};
    GameMonitor monitor(sys.sources());
    std::string err;
    monitor.setTargets({game}, err);
    const auto d = monitor.fresh();
    ASSERT_TRUE(d.found);
    EXPECT_EQ(d.name, util::StringUtil::wstringToUtf8(L"Caf\u00e9 Racer"));
    EXPECT_EQ(d.slug, game.slug);
    EXPECT_EQ(d.gameStoreId, "store-1");
    EXPECT_EQ(d.igdbId, 77);
    EXPECT_TRUE(d.freePlay);
    EXPECT_EQ(d.windowId, 9001u);
    EXPECT_EQ(d.pid, 42);
    EXPECT_EQ(d.windowBounds.x, -5);
    EXPECT_EQ(d.windowBounds.y, 6);
    EXPECT_EQ(d.windowBounds.width, 640);
    EXPECT_EQ(d.windowBounds.height, 480);
}

TEST_F(GameMonitorTest, ProcessesWithoutAWindowArePassedOver) {
    sys.run("g", 5, false);
    sys.run("g", 6, true);
    GameMonitor monitor(sys.sources());
    std::string err;
    monitor.setTargets({target(L"g")}, err);
    EXPECT_EQ(monitor.fresh().pid, 6);
    EXPECT_EQ(monitor.fresh().runningWithoutWindow, "");
}

// A watched game that runs with none of its windows on screen is not
// detected, but the detection names it (a start says why it cannot record).
TEST_F(GameMonitorTest, AGameRunningWithoutAWindowIsNamed) {
    sys.run("h", 7, false);
    sys.run("g", 5, false);
    GameMonitor monitor(sys.sources());
    std::string err;
    monitor.setTargets({target(L"g"), target(L"h")}, err);
    const GameMonitor::Detection d = monitor.fresh();
    EXPECT_FALSE(d.found);
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.runningWithoutWindow, "Name of g");  // the first target in order
    sys.windows[7] = WindowInfo{70, 7, "", "", 1, 2, 300, 200, 0};
    monitor.rescan();
    EXPECT_TRUE(monitor.fresh().found);
    EXPECT_EQ(monitor.fresh().runningWithoutWindow, "");
}

// Each pass tells whether a watched game runs, with a window or without
// one (its sound plays either way); a cached answer tells nothing new.
TEST_F(GameMonitorTest, EachPassTellsWhetherAWatchedGameRuns) {
    GameMonitor monitor(sys.sources());
    std::vector<bool> told;
    monitor.setRunningListener([&](bool running) { told.push_back(running); });
    std::string err;
    monitor.setTargets({target(L"g")}, err);
    monitor.fresh();
    monitor.fresh();  // cached
    sys.run("g", 5, false);
    monitor.rescan();
    monitor.fresh();
    sys.windows[5] = WindowInfo{50, 5, "", "", 1, 2, 300, 200, 0};
    monitor.rescan();
    monitor.fresh();
    sys.processes.clear();
    monitor.rescan();
    monitor.fresh();
    EXPECT_EQ(told, (std::vector<bool>{false, true, true, false}));
}

// One pass per second at most, however often it is asked; the target,
// selection and rescan hooks force the next call to look again.
TEST_F(GameMonitorTest, AFreshDetectionLastsOneSecondFromTheReadingBeforeThePass) {
    GameMonitor monitor(sys.sources());
    std::string err;
    monitor.setTargets({target(L"g")}, err);
    EXPECT_FALSE(monitor.fresh().found);
    EXPECT_EQ(sys.passes, 1);

    sys.run("g", 8);  // the game starts just after a pass that found nothing
    sys.now += 999'999'999;
    EXPECT_FALSE(monitor.fresh().found);
    EXPECT_EQ(sys.passes, 1);
    sys.now += 1;
    EXPECT_TRUE(monitor.fresh().found);
    EXPECT_EQ(sys.passes, 2);

    const std::function<void()> invalidators[] = {
        [&] { monitor.rescan(); },
        [&] { monitor.setSelection("x", err); },
        [&] { monitor.setTargets({target(L"g")}, err); },
    };
    for (const auto& invalidate : invalidators) {
        const int before = sys.passes;
        invalidate();
        EXPECT_EQ(sys.passes, before);  // no pass inside the hook
        monitor.fresh();
        EXPECT_EQ(sys.passes, before + 1);
        monitor.fresh();
        EXPECT_EQ(sys.passes, before + 1);
    }
}

// current() never runs a pass: it answers what the last one found, and
// how long before the call that pass began; nothing before the first.
TEST_F(GameMonitorTest, CurrentAnswersTheLastPassAndItsAge) {
    sys.run("g", 8);
    sys.frontmost = 8;
    GameMonitor monitor(sys.sources());
    std::string err;
    monitor.setTargets({target(L"g")}, err);
    GameMonitor::Detection d = monitor.current();
    EXPECT_FALSE(d.found);
    EXPECT_EQ(d.ageMs, -1);
    EXPECT_EQ(sys.passes, 0);

    ASSERT_TRUE(monitor.fresh().found);
    sys.now += 2'500'000'000;
    sys.processes.clear();  // the game quit; no pass has seen it yet
    d = monitor.current();
    EXPECT_EQ(sys.passes, 1);
    EXPECT_TRUE(d.found);
    EXPECT_TRUE(d.focused);
    EXPECT_EQ(d.ageMs, 2500);
    EXPECT_FALSE(monitor.fresh().found);
    EXPECT_EQ(monitor.current().ageMs, 0);
}

// A pass the window system does not answer (the X server stopped) tells
// nothing: the last detection stands, growing older, until one is answered.
TEST_F(GameMonitorTest, AnUnansweredPassLeavesTheLastDetection) {
    struct Case {
        const char* what;
        bool windowsAnswer;
        bool focusAnswers;
    };
    const Case cases[] = {
        {"the window lookup", false, true},
        {"the frontmost window", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem fake;
        fake.run("g", 8);
        fake.frontmost = 8;
        GameMonitor monitor(fake.sources());
        std::vector<bool> told;
        monitor.setRunningListener([&](bool running) { told.push_back(running); });
        std::string err;
        monitor.setTargets({target(L"g")}, err);
        ASSERT_TRUE(monitor.fresh().found);

        fake.windowsAnswer = c.windowsAnswer;
        fake.focusAnswers = c.focusAnswers;
        fake.frontmost = 9;
        fake.now += 1'500'000'000;
        GameMonitor::Detection d = monitor.fresh();
        EXPECT_EQ(fake.passes, 2);
        EXPECT_TRUE(d.found);
        EXPECT_TRUE(d.focused);  // as the answered pass saw it
        EXPECT_EQ(d.ageMs, 1500);
        monitor.rescan();  // not even a change of targets makes it up
        EXPECT_TRUE(monitor.fresh().found);
        EXPECT_EQ(told, std::vector<bool>{true});

        fake.windowsAnswer = fake.focusAnswers = true;
        d = monitor.fresh();
        EXPECT_TRUE(d.found);
        EXPECT_FALSE(d.focused);
        EXPECT_EQ(d.ageMs, 0);
        EXPECT_EQ(told, (std::vector<bool>{true, true}));
    }
}

// The watch runs the passes on a thread of its own: a pass held up by a
// window system that does not answer holds up no caller of current(); a
// change of the targets is looked at without anyone asking for a pass.
TEST(GameMonitorWatch, PassesRunOffTheCallersThread) {
    corvanta_test::ScopedEnv noTestExe{"CORVANTA_TEST_GAME_EXE", nullptr};
    std::mutex m;
    std::condition_variable cv;
    bool held = false, entered = false;
    int listings = 0;
    GameMonitor::Sources s;
    s.listProcesses = [&] {
        std::unique_lock<std::mutex> lock(m);
        ++listings;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
        return std::vector<RunningProcess>{{7, "g", "/x/g"}};
    };
    s.findWindow = [](int32_t pid, WindowInfo& w) {
        w = WindowInfo{70, pid, "", "", 1, 2, 300, 200, 0};
        return WindowLookup::Found;
    };
    s.frontmostPid = [] { return 7; };
    s.commandLine = [](int) { return std::string(); };
    s.steadyNowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    GameMonitor monitor(s);
    monitor.watch(std::chrono::milliseconds(50));
    std::string err;
    monitor.setTargets({target(L"g")}, err);
    ASSERT_TRUE(corvanta_test::waitFor([&] { return monitor.current().found; }));

    {
        std::lock_guard<std::mutex> lock(m);
        held = true;
        entered = false;
    }
    monitor.rescan();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    // The watch's pass waits; a look at the status does not.
    const auto asked = std::chrono::steady_clock::now();
    const GameMonitor::Detection d = monitor.current();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_TRUE(d.found);
    EXPECT_GE(d.ageMs, 0);
    {
        std::lock_guard<std::mutex> lock(m);
        held = false;
    }
    cv.notify_all();
    // While asked, the watch goes on looking.
    int before = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        before = listings;
    }
    EXPECT_TRUE(corvanta_test::waitFor([&] {
        monitor.current();
        std::lock_guard<std::mutex> lock(m);
        return listings >= before + 2;
    }));
}

TEST_F(GameMonitorTest, MarkersDecideAmongProcessesOfTheGame) {
    MonitoredGame game = target(L"java");
    game.cmdlineContainsAny = {L"minecraft"};
    sys.run("java", 10);
    sys.run("java", 11);
    sys.run("java", 12);
    sys.commandLines[10] = "java -jar other.jar";
    sys.commandLines[11] = "JAVA -cp MineCraft.JAR net.Main";
    sys.commandLines[12] = "java minecraft";
    GameMonitor monitor(sys.sources());
    std::string err;
    monitor.setTargets({game}, err);
    EXPECT_EQ(monitor.fresh().pid, 11);

    // An unreadable command line never matches a target with markers...
    sys.commandLines.clear();
    monitor.rescan();
    EXPECT_FALSE(monitor.fresh().found);
    // ... and does not matter to one without.
    game.cmdlineContainsAny.clear();
    monitor.setTargets({game}, err);
    EXPECT_EQ(monitor.fresh().pid, 10);
}

// A pass lists the processes once and matches every candidate against that
// listing. The answers must be those of a listing per candidate, the former
// way, whose matching is written out here as it was: every process's keys
// worked out afresh for each wanted name.
TEST(ProcessNameMatching, OneListingAnswersAsAListingPerName) {
    using namespace process_queries_detail;
    auto formerMatch = [](const std::vector<RunningProcess>& listing, const std::vector<std::string>& wanted) {
        std::vector<std::string> keys;
        for (const auto& w : wanted) keys.push_back(normalize_name(w));
        auto wantedKey = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
        std::vector<int32_t> pids;
        for (const auto& p : listing) {
            const std::string bundle = bundle_key(p.path);
            if (wantedKey(normalize_name(p.name)) || (!bundle.empty() && wantedKey(bundle))) pids.push_back(p.pid);
        }
        return pids;
    };
    const std::vector<RunningProcess> listing = {
        {1, "Game.exe", "/opt/g/Game.exe"},
        {2, "launcher", "/Applications/Some Game.app/Contents/MacOS/launcher"},
        {3, "java", "/usr/bin/java"},
        {4, "JAVA", "/other/JAVA"},
        {5, "kworker/0:1", ""},
        {6, "x.app", "/games/x.app"},
        {7, "inner", "/A/Outer.APP/Contents/Inner.app/Contents/MacOS/inner"},
        {8, ".exe", "/tmp/.exe"},
        {9, "game", "/srv/game"},
        {10, "Game.app.exe", "/w/Game.app.exe"},
        {11, "caf\xC3\xA9", "/g/CAF\xC3\xA9.app/caf\xC3\xA9"},
    };
    const std::vector<std::vector<std::string>> wanted = {
        {"game"}, {"Game.exe"}, {"GAME"}, {"some game"}, {"Some Game.app"}, {"launcher.EXE"}, {"java"},
        {"Java.exe"}, {"x"}, {"x.app"}, {"outer"}, {"inner"}, {"Inner.app"}, {".exe"}, {".app"}, {""},
        {"kworker/0:1"}, {"game.app"}, {"nothing"}, {"Game.app.exe"}, {"caf\xC3\xA9"}, {"CAF\xC3\xA9"},
        {"java", "game"}, {"game", "game"}, {"x", "outer", "nothing"}, {},
    };
    const ProcessNameMatcher matcher(listing);
    for (const auto& names : wanted) {
        SCOPED_TRACE(names.empty() ? "(none)" : names.front());
        std::vector<int32_t> pids;
        for (const auto& p : matcher.matching(names)) pids.push_back(p.pid);
        EXPECT_EQ(pids, formerMatch(listing, names));
    }
}

// A thousand targets, the game last among them: one listing for the pass,
// and the game is found.
TEST_F(GameMonitorTest, OneListingPerPassWhateverTheNumberOfTargets) {
    std::vector<MonitoredGame> targets;
    for (int i = 0; i < 1000; ++i) targets.push_back(target(L"absent-" + std::to_wstring(i)));
    targets.back() = target(L"Late.exe");
    for (int i = 0; i < 200; ++i) sys.run("other-" + std::to_string(i), 100 + i, i % 2 == 0);
    sys.run("late", 50);
    GameMonitor monitor(sys.sources());
    std::string err;
    monitor.setTargets(targets, err);
    const auto d = monitor.fresh();
    EXPECT_EQ(d.pid, 50);
    EXPECT_EQ(d.name, "Name of Late.exe");
    EXPECT_EQ(sys.passes, 1);
}

TEST_F(GameMonitorTest, TargetHooksKeepListOrderAndLeaveOutTheTestTarget) {
    corvanta_test::ScopedEnv exe("CORVANTA_TEST_GAME_EXE", "t");
    GameMonitor monitor(sys.sources());
    EXPECT_TRUE(monitor.targets().empty());
    std::string err = "untouched";
    EXPECT_TRUE(monitor.setTargets({target(L"b"), target(L"a")}, err));
    EXPECT_TRUE(monitor.setSelection("", err));
    EXPECT_EQ(err, "untouched");
    const auto list = monitor.targets();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].exe, L"b");
    EXPECT_EQ(list[1].exe, L"a");
}

TEST(GameMonitorEnvironment, TestTargetFromTheEnvironment) {
    struct Case {
        const char* exe;
        const char* name;
        const char* freePlay;
        bool present;
        const char* expectedName;
        bool expectedFreePlay;
    };
    const Case cases[] = {
        {nullptr, "x", "1", false, "", false},
        {"", "x", "1", false, "", false},
        {"Game.exe", nullptr, nullptr, true, "Game.exe", false},
        {"Game.exe", "", nullptr, true, "Game.exe", false},
        {"Game.exe", "Nice Game", "1", true, "Nice Game", true},
        {"g", nullptr, "true", true, "g", true},
        {"g", nullptr, "True", true, "g", true},
        {"g", nullptr, "0", true, "g", false},
        {"g", nullptr, "yes", true, "g", false},
        {"g", nullptr, "", true, "g", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.exe ? c.exe : "(unset)") + "/" + (c.freePlay ? c.freePlay : "(unset)"));
        corvanta_test::ScopedEnv e1("CORVANTA_TEST_GAME_EXE", c.exe);
        corvanta_test::ScopedEnv e2("CORVANTA_TEST_GAME_NAME", c.name);
        corvanta_test::ScopedEnv e3("CORVANTA_TEST_GAME_FREEPLAY", c.freePlay);
        recording_test::LogWatch log;
        FakeSystem fake;
        GameMonitor monitor(fake.sources());
        const auto t = monitor.testTarget();
        ASSERT_EQ(t.has_value(), c.present);
        EXPECT_EQ(log.has("DEV test target"), c.present);
        if (!c.present) continue;
        EXPECT_EQ(util::StringUtil::wstringToUtf8(t->name), c.expectedName);
        EXPECT_EQ(t->freePlay, c.expectedFreePlay);
        EXPECT_EQ(t->slug, "test-game");
        EXPECT_TRUE(t->enabled);
        EXPECT_TRUE(log.has(std::string("MacGameMonitor: DEV test target '") + c.exe +
                            "' enabled (recordings stay local, not uploaded; free_play=" +
                            (c.expectedFreePlay ? "true" : "false") + ")"));
    }
}

std::string area(int32_t count, const std::string& rest) {
    std::string a(sizeof(count), '\0');
    std::memcpy(a.data(), &count, sizeof(count));
    return a + rest;
}

TEST(CommandLine, ArgumentAreaParsing) {
    using game_monitor_detail::commandLineFromArgumentArea;
    using namespace std::string_literals;
    struct Case {
        const char* label;
        std::string area;
        std::string line;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"three bytes", "\x01\x00\x00"s, ""},
        {"count only", area(1, ""), ""},
        {"count zero", area(0, "/bin/x\0\0a\0"s), ""},
        {"negative count", area(-1, "/bin/x\0\0a\0"s), ""},
        {"plain", area(3, "/bin/game\0\0\0\0game\0-w\0big map\0ENV=1\0"s), "game -w big map"},
        {"environment left out", area(1, "/bin/game\0game\0HOME=/root\0"s), "game"},
        {"empty argument adds nothing", area(3, "/g\0\0g\0\0x\0"s), "g x"},
        {"cut short", area(4, "/g\0g\0ab"s), "g ab"},
        {"no path terminator", area(1, "/g"s), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(commandLineFromArgumentArea(c.area), c.line) << c.label;

    // The platform's builder and this parser agree.
    EXPECT_EQ(commandLineFromArgumentArea(platform::proc_arguments_detail::build_argument_area(
                  {"/usr/bin/game", "", "--map", "a b"}, "/usr/bin/game")),
              "/usr/bin/game --map a b");
}

TEST(CommandLine, RealProcess) {
    // The shell keeps running (two commands), so its own arguments stay.
    corvanta_test::ChildProcess child({"/bin/sh", "-c", "sleep 30; true", "", "5"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(corvanta_test::waitFor([&] { return commandLineForPid(child.pid()) == "/bin/sh -c sleep 30; true 5"; }))
        << commandLineForPid(child.pid());
    EXPECT_EQ(commandLineForPid(0x7ffffff0), "");
    EXPECT_EQ(commandLineForPid(-1), "");
}

TEST(CommandLine, MarkerMatchingFoldsAsciiOnly) {
    struct Case {
        std::string line;
        std::vector<std::string> markers;
        bool match;
    };
    const Case cases[] = {
        {"", {"a"}, false},
        {"abc", {}, false},
        {"Game -PROFILE=Main", {"profile=main"}, true},
        {"Game", {"", "gamex", "me"}, true},
        {"Game", {"", "gamex"}, false},
        {"ab", {"abc"}, false},
        // Non-ASCII letters are folded on neither side.
        {"\xc3\x89TAT", {"\xc3\xa9tat"}, false},
        {"\xc3\x89TAT", {"\xc3\x89tat"}, true},
        // Bytes of a multi-byte character never change.
        {"\xd0\x9c", {"\xd0\xbc"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(commandLineMatchesAnyMarker(c.line, c.markers), c.match) << c.line;
}

}  // namespace
}  // namespace corvanta::service
