// The recording hooks over a real recording session, whose capture, keyboard
// tap and microphone are stand-ins (the encoders and the MP4 writer are the
// real ones), a real state store in a temporary folder, and a made-up game
// and window system.

#include "service/host/recording_hooks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/encode/hybrid_mp4_muxer.h"
#include "platform/pixel_buffer.h"
#include "service/recording/recording_session.h"
#include "service/recording/recording_session_detail.h"
#include "service/recording/recording_test_support.h"
#include "service/store/sqlite_state.h"
#include "service/upload/uploader_http_callbacks.h"
#include "support/child_process.h"
#include "support/fake_sound_source.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace corvanta::service {
namespace {

using namespace http_service_detail;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rsd = recording_session_detail;

// Delivers small frames and system audio every 20 ms while started, as the
// capture's queues would; or nothing at all when told to stay dark.
class PumpCapture final : public rsd::Capture {
public:
    explicit PumpCapture(bool dark) : dark_(dark) {}
    ~PumpCapture() override { stop(); }
    bool initialize(const app::video::VideoCapturerConfig& config, std::string&) override {
        target_ = config.target_id;
        return true;
    }
    // The window it was set to capture.
    uint64_t target() const { return target_; }
    bool start(app::video::FrameCallback callback, std::string&) override {
        frame_ = std::move(callback);
        origin_ = std::chrono::steady_clock::now().time_since_epoch();
        audio_->switchTo(1, 0);
        if (dark_) return true;
        running_ = true;
        thread_ = std::thread([this] {
            int64_t pts = 0;
            const std::vector<float> pcm(960 * 2, 200.0f / 32767);
            while (running_) {
                auto image = platform::PixelBufferRef::adopt(platform::PixelBuffer::create(64, 48));
                app::encode::gpu::GpuFrameHandle handle;
                handle.native_texture = image.get();
                frame_(handle, app::video::VideoFrameMeta{64, 48, pts, 0});
                pts += 1800;
                const auto end = origin_ + std::chrono::microseconds(pts * 100 / 9);
                audio_->deliver(1, pcm, std::chrono::duration_cast<std::chrono::nanoseconds>(end).count());
                std::this_thread::sleep_for(20ms);
            }
        });
        return true;
    }
    void stop() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    void pause() override {}
    void resume() override {}
    int64_t epoch_steady_us() const override {
        return std::chrono::duration_cast<std::chrono::microseconds>(origin_).count();
    }
    void frame_stats(uint64_t& received, uint64_t& emitted, uint64_t& active_ns) const override {
        received = emitted = active_ns = 0;
    }
    void set_stop_callback(std::function<void(const std::string&)> callback) override { lost_ = std::move(callback); }
    std::shared_ptr<platform::SoundSource> system_audio() const override { return audio_; }
    // The window goes away: the capture says so, and the frames go on
    // repeating the last picture, as the real one does.
    void lose() {
        if (lost_) lost_("window 777 closed");
    }

private:
    std::function<void(const std::string&)> lost_;
    uint64_t target_ = 0;
    const bool dark_;
    app::video::FrameCallback frame_;
    std::shared_ptr<corvanta_test::FakeSoundSource> audio_ = std::make_shared<corvanta_test::FakeSoundSource>();
    std::chrono::steady_clock::duration origin_{};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class QuietTap final : public rsd::InputTap {
public:
    bool start(app::input::InputEventRecorder*, FrameClock, std::string&) override { return true; }
    void stop() override {}
};

// Speaks every 20 ms while started, as an input would; or cannot be opened.
class SpeakingMic final : public rsd::Microphone {
public:
    explicit SpeakingMic(bool fails) : fails_(fails) {}
    ~SpeakingMic() override { stop(); }
    bool start(int, int, const std::string&, std::string& err) override {
        if (fails_) {
            err = "no input source";
            return false;
        }
        source_->switchTo(1, 0);
        running_ = true;
        thread_ = std::thread([this] {
            const std::vector<float> pcm(960 * 2, 300.0f / 32767);
            while (running_) {
                std::this_thread::sleep_for(20ms);
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                source_->deliver(1, pcm, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
            }
        });
        return true;
    }
    std::shared_ptr<platform::SoundSource> source() const override { return source_; }
    void stop() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    const bool fails_;
    std::shared_ptr<corvanta_test::FakeSoundSource> source_ = std::make_shared<corvanta_test::FakeSoundSource>();
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class RecordingHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        recording_test::LogWatch::text();
        rsd::Factories f;
        f.capture = [this] {
            auto capture = std::make_unique<PumpCapture>(dark);
            live = capture.get();
            return capture;
        };
        f.input_tap = [] { return std::make_unique<QuietTap>(); };
        f.microphone = [this] { return std::make_unique<SpeakingMic>(micFails.load()); };
        rsd::set_factories_for_testing(std::move(f));

        std::string err;
        ASSERT_TRUE(state->initialize(dir / "upload_state.db", err)) << err;
        settings->recordingsDir = (dir / "captures" / "new").string();
        gameRunning(true);
        makeHooks();
    }
    void TearDown() override {
        hooks.reset();
        session.reset();
        rsd::set_factories_for_testing({});
    }

    void makeHooks() {
        GameMonitor::Sources sources;
        sources.listProcesses = [this] {
            std::vector<RunningProcess> out;
            std::lock_guard<std::mutex> lock(m);
            out.push_back({1, "init", "/sbin/init"});
            if (running) out.push_back({gamePid, gameExe, ""});
            if (secondCopy) out.push_back({secondCopy, gameExe, ""});
            return out;
        };
        sources.findWindow = [this](int32_t pid, WindowInfo& w) {
            if (secondCopy && pid == secondCopy) {
                w = WindowInfo{secondWindow, pid, "", "", 30, 40, 640, 360, 0};
                return WindowLookup::Found;
            }
            if (pid != gamePid || !windowMapped) return WindowLookup::NoWindow;
            w = WindowInfo{gameWindow, pid, "", "", 10, 20, windowWidth.load(), windowHeight.load(), 0};
            return WindowLookup::Found;
        };
        sources.frontmostPid = [this] { return frontmost.load(); };
        sources.commandLine = [](int) { return std::string(); };
        sources.steadyNowNs = [] { return int64_t{0}; };  // never expires: tests rescan when the world changes
        monitor = std::make_shared<GameMonitor>(sources);
        // Its watch notices each rescan on its own, as the service's does.
        monitor->watch();
        std::string err;
        MonitoredGame game;
        game.exe = L"hero";
        game.name = L"Hero Quest";
        game.slug = "hero-quest";
        game.gameStoreId = "store-7";
        game.igdbId = 1234;
        game.freePlay = freePlay;
        monitor->setTargets({game}, err);

        RecordingHooks::Deps deps;
        deps.session = session;
        deps.monitor = monitor;
        deps.state = state;
        deps.settings = settings;
        deps.ownerId = [] { return std::string("user-9"); };
        deps.wakeUploader = [this] { ++wakeUps; };
        deps.recordingActive = [this](bool active) {
            std::lock_guard<std::mutex> lock(reportsMutex);
            activeReports.push_back(active);
        };
        deps.windows.windowBounds = [this](uint64_t id, int32_t& x, int32_t& y, int32_t& w, int32_t& h) {
            if (!windowOpen || id != gameWindow) return false;
            x = 11, y = 22, w = windowWidth, h = windowHeight;
            return true;
        };
        deps.windows.frontmostPid = [this] { return frontmost.load(); };
        deps.windows.windowOnScreen = [this](uint64_t id) {
            return (windowOpen && windowMapped && id == gameWindow) || (secondCopy && id == secondWindow);
        };
        deps.windows.displayReadable = [this] { return displayReadable.load(); };
        deps.availableSpace = [this](const fs::path&, uint64_t& available, std::string&) {
            available = freeBytes;
            return true;
        };
        deps.focusInterval = focusInterval;
        deps.foldersFile = foldersFile;
        hooks = std::make_shared<RecordingHooks>(deps);
    }

    void gameRunning(bool yes) {
        {
            std::lock_guard<std::mutex> lock(m);
            running = yes;
        }
        lookAgain();
    }
    // A pass that sees the world as it is now has been made.
    void lookAgain() {
        if (!monitor) return;
        monitor->rescan();
        monitor->fresh();
    }

    // Records until the MP4 holds something, then stops through the hook.
    bool recordAndStop(std::string& reason) {
        if (hooks->start().has_value()) return false;
        if (!dark) samplesWritten();
        return hooks->stop(reason);
    }

    // This recording's MP4 is open and holds a few video samples (the file
    // itself fills in fragments; the count is the last file's until the next opens).
    bool samplesWritten() {
        const std::string path = session->output_path();
        return corvanta_test::waitFor([&] { return fs::exists(path) && session->video_samples_written() >= 3; });
    }

    std::optional<corvanta::Session> registeredSession() {
        auto file = state->getNextPendingFile();
        if (!file) return std::nullopt;
        return state->getSessionForFile(file->id);
    }

    corvanta_test::ScopedEnv noTestExe{"CORVANTA_TEST_GAME_EXE", nullptr};
    corvanta_test::TempDir dir;
    bool dark = false;
    std::atomic<bool> micFails{false};
    PumpCapture* live = nullptr;  // the capture of the latest start
    bool freePlay = false;
    std::mutex m;
    bool running = false;
    const std::string gameExe = "hero";
    const int32_t gamePid = 4242;
    const uint64_t gameWindow = 777;
    std::atomic<int32_t> windowWidth{800}, windowHeight{450};  // the window's size, as the window system tells it
    std::atomic<bool> windowOpen{true};
    std::atomic<bool> windowMapped{true};
    std::atomic<bool> displayReadable{true};
    uint64_t freeBytes = uint64_t{100} << 30;
    std::chrono::milliseconds focusInterval{20};
    fs::path foldersFile;  // empty: the folders are remembered for the hooks' life
    std::atomic<int32_t> frontmost{4242};
    std::atomic<int32_t> secondCopy{0};  // another copy of the game runs with this pid
    const uint64_t secondWindow = 888;
    std::atomic<int> wakeUps{0};
    std::mutex reportsMutex;
    std::vector<bool> activeReports;  // the watch reports too, on its thread
    std::vector<bool> reports() {
        std::lock_guard<std::mutex> lock(reportsMutex);
        return activeReports;
    }

    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
    std::shared_ptr<GameMonitor> monitor;
    std::shared_ptr<corvanta::SQLiteState> state = std::make_shared<corvanta::SQLiteState>();
    std::shared_ptr<SharedSettings> settings = std::make_shared<SharedSettings>();
    std::shared_ptr<RecordingHooks> hooks;
};

// The recording follows the game on its own watch, and the user's pause
// holds until the user's resume: the game coming back never undoes it, and
// a resume while the game is away leaves the recording paused for the game.
TEST_F(RecordingHooksTest, TheUsersPauseAndTheGamesCombine) {
    struct Step {
        const char* what;
        std::function<void()> act;
        bool paused;
        std::vector<std::string> reasons;
    };
    std::string reason;
    const Step steps[] = {
        {"recording with the game in front", [] {}, false, {}},
        {"the user pauses", [&] { hooks->pause(reason); }, true, {"manual"}},
        {"another window comes to the front", [&] { frontmost = 99; }, true, {"manual", "game_not_focused"}},
        {"the game comes back: the user's pause holds", [&] { frontmost = gamePid; }, true, {"manual"}},
        {"the user resumes", [&] { hooks->resume(reason); }, false, {}},
        {"another window in front pauses it", [&] { frontmost = 99; }, true, {"game_not_focused"}},
        {"a resume while the game is away leaves it paused", [&] { hooks->resume(reason); }, true,
         {"game_not_focused"}},
        {"the game quits", [&] { gameRunning(false); }, true, {"game_not_detected"}},
        {"the game runs again in front", [&] { gameRunning(true); frontmost = gamePid; }, false, {}},
        // An X server that does not answer tells nothing of the focus.
        {"X stops answering with the game in front: it records on", [&] { frontmost = -1; }, false, {}},
        {"another window in front pauses it again", [&] { frontmost = 99; }, true, {"game_not_focused"}},
        {"X stops answering: it stays paused for the game", [&] { frontmost = -1; }, true, {"game_not_focused"}},
        {"X answers with the game in front", [&] { frontmost = gamePid; }, false, {}},
        {"a pause and a resume with the game in front", [&] { hooks->pause(reason); hooks->resume(reason); }, false,
         {}},
    };
    ASSERT_FALSE(hooks->start().has_value());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // A few looks of the watch later, the recording stands as the holds say.
        ASSERT_TRUE(corvanta_test::waitFor([&] {
            const RecorderStatus s = hooks->status();
            return s.isPaused == step.paused && s.pauseReasons == step.reasons;
        }))
            << hooks->status().pauseReasons.size();
        std::this_thread::sleep_for(5 * focusInterval);
        const RecorderStatus s = hooks->status();
        EXPECT_EQ(session->is_paused(), step.paused);
        EXPECT_EQ(s.phase, step.paused ? "paused" : "recording");
        EXPECT_EQ(s.pauseReasons, step.reasons);
        EXPECT_EQ(s.pauseReason, step.reasons.empty() ? "" : step.reasons.front());
    }
    EXPECT_EQ(reason, "");
    ASSERT_TRUE(hooks->stop(reason)) << reason;
}

// Of two copies of the game, the one in front when the recording starts is
// recorded, even when the copy came up after the monitor's last look; from
// then on the recording follows that copy's window, whichever copy the
// monitor finds later.
TEST_F(RecordingHooksTest, TheCopyInFrontIsRecordedAndFollowed) {
    lookAgain();        // the first copy found, in front
    secondCopy = 4343;  // started after that pass, in front
    frontmost = 4343;
    ASSERT_FALSE(hooks->start().has_value());
    ASSERT_TRUE(samplesWritten());
    EXPECT_EQ(live->target(), secondWindow);
    struct Step {
        const char* what;
        int32_t front;
        bool paused;
    } steps[] = {
        {"the recorded copy in front", 4343, false},
        {"the other copy comes to the front", gamePid, true},
        {"the recorded copy back in front", 4343, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        frontmost = step.front;
        lookAgain();
        ASSERT_TRUE(corvanta_test::waitFor([&] { return hooks->status().isPaused == step.paused; }));
        std::this_thread::sleep_for(5 * focusInterval);
        EXPECT_EQ(session->is_paused(), step.paused);
    }
    std::string reason;
    ASSERT_TRUE(hooks->stop(reason)) << reason;
}

// Looking at the status changes nothing, whatever the game does: with no
// watch running, the recording stays as it was, paused or not. The game, its
// window and its focus are as the monitor's last pass found them.
TEST_F(RecordingHooksTest, TheStatusOnlyReads) {
    focusInterval = std::chrono::hours(1);
    makeHooks();
    struct Case {
        bool found, front, pausedBefore;
    };
    const Case cases[] = {
        {true, true, false}, {true, true, true}, {true, false, false},
        {true, false, true}, {false, false, false}, {false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "found=" << c.found << " front=" << c.front << " paused=" << c.pausedBefore);
        gameRunning(true);
        frontmost = gamePid;
        ASSERT_FALSE(hooks->start().has_value());
        std::string reason;
        if (c.pausedBefore) hooks->pause(reason);
        frontmost = c.front ? gamePid : 99;
        gameRunning(c.found);
        for (int look = 0; look < 3; ++look) {
            const RecorderStatus s = hooks->status();
            EXPECT_TRUE(s.isRecording);
            EXPECT_EQ(s.isPaused, c.pausedBefore);
            EXPECT_EQ(session->is_paused(), c.pausedBefore);
            EXPECT_EQ(s.phase, c.pausedBefore ? "paused" : "recording");
            EXPECT_EQ(s.gameDetected, c.found);
            EXPECT_EQ(s.windowFocused, c.found && c.front);
            EXPECT_FALSE(s.windowMinimized);
            if (c.found) {
                EXPECT_EQ(s.currentGame, "Hero Quest");
                EXPECT_EQ(s.gameSlug, "hero-quest");
                EXPECT_EQ(s.gameWindowId, gameWindow);
                EXPECT_EQ(s.gameWindowRect.x, 10);  // as the pass found them
                EXPECT_EQ(s.gameWindowRect.width, 800);
                EXPECT_EQ(s.detectionAgeMs, 0);
            } else {
                EXPECT_EQ(s.currentGame, "");
                EXPECT_EQ(s.gameWindowId, 0u);
                EXPECT_EQ(s.gameWindowRect.width, 0);
            }
        }
        session->stop(reason);
    }
}

TEST_F(RecordingHooksTest, StatusWhileIdleAndAfterARecording) {
    RecorderStatus s = hooks->status();
    EXPECT_EQ(s.phase, "idle");
    EXPECT_EQ(s.currentRecordingPath, "");
    EXPECT_EQ(s.stats.durationMs, 0u);
    // Fields the service never fills keep their defaults.
    EXPECT_TRUE(s.windowAspectOk);
    EXPECT_TRUE(s.gameWindowResolved);
    EXPECT_EQ(s.settings_enforcement.state, "unknown");

    std::string reason;
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    s = hooks->status();
    EXPECT_EQ(s.phase, "idle");
    EXPECT_EQ(s.currentRecordingPath, session->output_path());
    EXPECT_NE(s.currentRecordingPath, "");

    // A window closed since the pass: the detection's own bounds.
    windowOpen = false;
    s = hooks->status();
    EXPECT_EQ(s.gameWindowRect.x, 10);
    EXPECT_EQ(s.gameWindowRect.width, 800);
}

// A start without a game window changes nothing, and its details tell a
// service that watches no game (as after a restart, until the desktop
// application sets the targets again) from a watched game that does not run;
// the dialog's fixed words stay the same.
// The status's "config" is the video the recording's file gets (here the
// capture's 64x48 frames, whatever the window's size), and while none runs
// what the next one would be: the watched window's size now, even, or
// nothing without a game; the rate and bit rate the encoder is given.
TEST_F(RecordingHooksTest, TheStatusConfigIsWhatTheFileGets) {
    struct Look {
        const char* what;
        std::function<void()> act;
        int32_t width, height;
    };
    std::string reason;
    const Look looks[] = {
        {"idle, the game's window found", [&] { lookAgain(); }, 800, 450},
        {"idle, a window of odd size",
         [&] {
             windowWidth = 801;
             windowHeight = 451;
             lookAgain();
         },
         800, 450},
        {"recording", [&] { ASSERT_FALSE(hooks->start().has_value()); ASSERT_TRUE(samplesWritten()); }, 64, 48},
        {"stopped", [&] { ASSERT_TRUE(hooks->stop(reason)) << reason; }, 800, 450},
        {"no game", [&] { gameRunning(false); }, 0, 0},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.what);
        look.act();
        const RecorderStatus s = hooks->status();
        EXPECT_EQ(s.config.width, look.width);
        EXPECT_EQ(s.config.height, look.height);
        EXPECT_EQ(s.config.fps, 60);
        EXPECT_EQ(s.config.bitrate, 15000000);
        EXPECT_EQ(s.config.codec, "h264");
    }
    // The file's own record of its size agrees.
    const auto meta = nlohmann::json::parse(
        corvanta_test::readFile(fs::path(session->output_path()).replace_extension("").string() + "_meta.json"),
        nullptr, false);
    ASSERT_TRUE(meta.is_object());
    EXPECT_EQ(meta["media_metrics"]["width"], 64);
    EXPECT_EQ(meta["media_metrics"]["height"], 48);
}

TEST_F(RecordingHooksTest, StartWithoutAGameSaysWhetherAnyIsWatched) {
    const std::string notRunning = "No supported game window detected \u2014 launch your game, then start recording";
    const std::string notWatched =
        "No game is being watched \u2014 set the watched games with PUT /api/monitor/targets, then start recording";
    std::string err;
    MonitoredGame disabled;
    disabled.exe = L"hero";
    disabled.name = L"Hero Quest";
    disabled.enabled = false;
    struct Case {
        const char* what;
        std::function<void()> make;
        const std::string& detail;
    };
    const Case cases[] = {
        {"the watched game does not run", [&] { gameRunning(false); }, notRunning},
        {"no game is watched, though one runs", [&] { monitor->setTargets({}, err); }, notWatched},
        {"the only target is turned off", [&] { monitor->setTargets({disabled}, err); }, notWatched},
        {"the development test game does not run",
         [&] {
             corvanta_test::ScopedEnv exe("CORVANTA_TEST_GAME_EXE", "no-such-test-game");
             makeHooks();
             monitor->setTargets({}, err);
         },
         notRunning},
    };
    const auto& entry = recorder_error_detail::entry_for(ErrorCode::NO_GAME_DETECTED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeHooks();
        c.make();
        const auto refused = hooks->start();
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->code, ErrorCode::NO_GAME_DETECTED);
        EXPECT_EQ(refused->reason, "NO_GAME_DETECTED: " + c.detail);
        EXPECT_EQ(refused->ui_error.title, entry.title);
        EXPECT_EQ(refused->ui_error.message, entry.message);
        EXPECT_EQ(refused->ui_error.extras.at("technical_details"), c.detail);
        EXPECT_FALSE(session->is_recording());
        EXPECT_FALSE(fs::exists(settings->recordingsDir));
        gameRunning(true);
    }
}

TEST_F(RecordingHooksTest, StopRegistersTheRecordingForUpload) {
    {
        std::lock_guard<std::mutex> lock(settings->micMutex);
        settings->mic.enabled = false;
    }
    std::string reason;
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const std::string mp4 = session->output_path();
    EXPECT_EQ(fs::path(mp4).parent_path(), fs::path(settings->recordingsDir));
    EXPECT_EQ(fs::path(mp4).filename().string().rfind("corvanta-", 0), 0u);

    const auto row = registeredSession();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->owner_id, "user-9");
    EXPECT_EQ(row->game_name, "Hero Quest");
    EXPECT_EQ(row->game_slug, "hero-quest");
    EXPECT_EQ(row->game_store_id, "store-7");
    EXPECT_EQ(row->igdb_id, 1234);
    EXPECT_EQ(row->mode, "quest");
    EXPECT_EQ(row->status, "uploading");
    EXPECT_EQ(row->session_id.size(), 36u);
    const auto files = state->getFilesForSession(row->id);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].file_type, "mp4");
    EXPECT_EQ(files[0].file_path, mp4);
    EXPECT_TRUE(files[0].is_required);
    EXPECT_EQ(files[0].status, "pending");
    EXPECT_EQ(files[1].file_type, "csv");
    EXPECT_FALSE(files[1].is_required);
    EXPECT_EQ(wakeUps, 1);
    // The metadata sidecar stays local.
    for (const auto& f : files) EXPECT_EQ(f.file_path.find("_meta.json"), std::string::npos);
}

// The game quit (or its window closed) before the stop: the recording is
// registered with the game it was started on, and with its own start and
// end, not the time of its registration.
TEST_F(RecordingHooksTest, StopAfterTheGameQuitKeepsTheGameOfTheStartAndTheRecordingsTimes) {
    freePlay = true;
    makeHooks();
    const int64_t before = corvanta::SQLiteState::getCurrentTimestamp();
    ASSERT_FALSE(hooks->start().has_value());
    const int64_t started = corvanta::SQLiteState::getCurrentTimestamp();
    ASSERT_TRUE(samplesWritten());
    live->lose();  // the window went away
    gameRunning(false);
    const int64_t lost = corvanta::SQLiteState::getCurrentTimestamp();
    // Long enough after the end that a registration time would show.
    std::this_thread::sleep_for(1500ms);
    std::string reason;
    ASSERT_TRUE(hooks->stop(reason)) << reason;
    const auto row = registeredSession();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->game_name, "Hero Quest");
    EXPECT_EQ(row->game_slug, "hero-quest");
    EXPECT_EQ(row->game_store_id, "store-7");
    EXPECT_EQ(row->igdb_id, 1234);
    EXPECT_EQ(row->mode, "free_play");
    EXPECT_GE(row->started_at, before);
    EXPECT_LE(row->started_at, started);
    EXPECT_GE(row->ended_at, lost);
    EXPECT_LE(row->ended_at, lost + 500);  // within a couple of looks of the watch
    EXPECT_GT(row->created_at, row->ended_at + 1000);
}

TEST_F(RecordingHooksTest, TheUploaderHearsWhetherARecordingRuns) {
    ASSERT_FALSE(hooks->start().has_value());
    hooks->status();
    ASSERT_TRUE(samplesWritten());
    std::string reason;
    ASSERT_TRUE(hooks->stop(reason)) << reason;
    hooks->status();
    EXPECT_EQ(reports(), (std::vector<bool>{true, false}));

    // A recording that ends on its own lets the uploader go on at once.
    ASSERT_FALSE(hooks->start().has_value());
    ASSERT_TRUE(samplesWritten());
    live->lose();
    ASSERT_TRUE(corvanta_test::waitFor([&] { return reports().size() == 4; }));
    EXPECT_EQ(reports(), (std::vector<bool>{true, false, true, false}));
    ASSERT_TRUE(hooks->stop(reason)) << reason;
}

// Stopped before its first frame: the recording stops, the stop says that
// nothing was recorded, nothing is registered, and the input log it had
// begun goes with the missing video.
TEST_F(RecordingHooksTest, StopBeforeTheFirstFrameSaysNothingWasRecorded) {
    dark = true;  // the capture never delivers a frame
    ASSERT_FALSE(hooks->start().has_value());
    const std::string mp4 = session->output_path();
    ASSERT_TRUE(fs::exists(fs::path(mp4).parent_path() / (fs::path(mp4).stem().string() + "_input.csv")));
    std::string reason;
    EXPECT_FALSE(hooks->stop(reason));
    EXPECT_EQ(reason, "nothing was recorded");
    EXPECT_FALSE(registeredSession().has_value());
    EXPECT_EQ(wakeUps, 0);
    EXPECT_FALSE(session->is_recording());
    EXPECT_TRUE(fs::is_empty(settings->recordingsDir));
    EXPECT_FALSE(hooks->status().lastTerminalError.has_value());
}

// Takes every free descriptor number below those this process holds, so
// that files opened later get higher numbers; close() then lowers the limit
// to the first of those, and no file can be opened any more, not even once
// the later ones are closed again.
class DescriptorWall {
public:
    DescriptorWall() {
        size_t highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max<size_t>(highest, std::stoul(entry.path().filename().string()));
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            held_.push_back(fd);
            first_free_ = static_cast<size_t>(fd) + 1;
            if (static_cast<size_t>(fd) >= highest) break;
        }
    }
    ~DescriptorWall() {
        limit_.reset();
        for (int fd : held_) ::close(fd);
    }
    DescriptorWall(const DescriptorWall&) = delete;
    DescriptorWall& operator=(const DescriptorWall&) = delete;
    void close() { limit_.emplace(first_free_); }

private:
    std::vector<int> held_;
    size_t first_free_ = 0;
    std::optional<corvanta_test::ScopedDescriptorLimit> limit_;
};

// The stop cannot look into the file it wrote (no descriptor is left for
// it): nothing says the file is empty, so it stays with its input log, the
// stop says it is not registered, and the next look registers it with the
// game it was recorded from.
TEST_F(RecordingHooksTest, AFileTheStopCannotReadIsKeptAndRegisteredLater) {
    std::string reason;
    bool stopped = true;
    std::string mp4;
    {
        DescriptorWall wall;
        ASSERT_FALSE(hooks->start().has_value());
        ASSERT_TRUE(samplesWritten());
        mp4 = session->output_path();
        wall.close();
        stopped = hooks->stop(reason);
    }
    const fs::path csv = fs::path(mp4).parent_path() / (fs::path(mp4).stem().string() + "_input.csv");
    EXPECT_FALSE(stopped);
    EXPECT_EQ(reason.rfind("recorded, but " + mp4 + " could not be checked (cannot open " + mp4 + " as MP4: ", 0), 0u)
        << reason;
    EXPECT_NE(reason.find("Too many open files"), std::string::npos) << reason;
    EXPECT_FALSE(session->is_recording());
    EXPECT_TRUE(fs::exists(mp4));
    EXPECT_TRUE(fs::exists(csv));
    EXPECT_FALSE(registeredSession().has_value());

    EXPECT_EQ(hooks->registerLeftBehind(settings->recordingsDir).registered, 1);
    const auto row = registeredSession();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->game_name, "Hero Quest");
    const auto files = state->getFilesForSession(row->id);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].file_path, mp4);
    EXPECT_EQ(files[1].file_path, csv.string());
}

// A name is taken when any file of a recording by that name exists: a new
// recording never writes over the input log or the metadata of an earlier
// one whose video was never written.
TEST_F(RecordingHooksTest, FreshNameAvoidsEveryFileOfAnEarlierRecording) {
    dark = true;
    for (const char* suffix : {".mp4", "_input.csv", "_meta.json"}) {
        SCOPED_TRACE(suffix);
        corvanta_test::TempDir folder;
        settings->recordingsDir = folder.str();
        // The names of this second and of the next few, as the start will
        // make them, each taken by one file.
        std::vector<fs::path> planted;
        const std::time_t now = std::time(nullptr);
        for (std::time_t t = now; t < now + 4; ++t) {
            std::tm local{};
            localtime_r(&t, &local);
            char stem[40];
            std::strftime(stem, sizeof(stem), "corvanta-%Y%m%d-%H%M%S", &local);
            planted.push_back(folder / (std::string(stem) + suffix));
            corvanta_test::writeFile(planted.back(), "earlier");
        }
        ASSERT_FALSE(hooks->start().has_value());
        const fs::path mp4 = session->output_path();
        for (const auto& p : planted) {
            const std::string stem = p.filename().string().substr(0, std::string("corvanta-YYYYmmdd-HHMMSS").size());
            EXPECT_NE(mp4.stem().string(), stem) << mp4;
        }
        std::string reason;
        EXPECT_FALSE(hooks->stop(reason)) << "nothing was recorded, and the stop says so";
        for (const auto& p : planted) EXPECT_EQ(corvanta_test::readFile(p), "earlier") << p;
    }
}

// A recording that ends on its own (its window went away) shows as ended,
// with its error, until the next start; its stop still succeeds and keeps
// what was recorded.
TEST_F(RecordingHooksTest, StatusTellsHowARecordingEndedOnItsOwn) {
    ASSERT_FALSE(hooks->start().has_value());
    ASSERT_TRUE(samplesWritten());
    ASSERT_NE(live, nullptr);
    live->lose();
    RecorderStatus s = hooks->status();
    EXPECT_FALSE(s.isRecording);
    EXPECT_EQ(s.phase, "idle");
    ASSERT_TRUE(s.lastTerminalError.has_value());
    EXPECT_EQ(s.lastTerminalError->code, ErrorCode::WINDOW_LOST);
    EXPECT_EQ(s.lastTerminalError->ui_error.title, "Recording stopped \u2014 game closed");

    std::string reason;
    EXPECT_TRUE(hooks->stop(reason)) << reason;
    EXPECT_TRUE(registeredSession().has_value());
    EXPECT_TRUE(hooks->status().lastTerminalError.has_value());

    ASSERT_FALSE(hooks->start().has_value());
    EXPECT_FALSE(hooks->status().lastTerminalError.has_value());
    ASSERT_TRUE(samplesWritten());  // a stop before any sample rightly says nothing was recorded
    ASSERT_TRUE(hooks->stop(reason)) << reason;
}

// Starts that cannot record are refused, each with what stands in the way,
// before anything is made: no recording, no file, no folder (but the one
// asked for), and the next start is free.
TEST_F(RecordingHooksTest, StartsThatCannotRecordSayWhy) {
    corvanta_test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    const std::string inTheTrash = (dir / "data" / "Trash" / "files" / "captures").string();
    const std::string trashed = "OUTPUT_PATH_NOT_WRITABLE: " + inTheTrash + " is in the Trash";
    struct Case {
        const char* what;
        std::function<void()> make;
        ErrorCode code;
        const char* reason;  // the start of it
    };
    const Case cases[] = {
        {"no X display", [&] { displayReadable = false; }, ErrorCode::WGC_NOT_SUPPORTED,
         "WGC_NOT_SUPPORTED: the X display cannot be opened"},
        {"the game runs without a window on screen", [&] { windowMapped = false; gameRunning(true); },
         ErrorCode::WINDOW_NOT_VISIBLE, "WINDOW_NOT_VISIBLE: "},
        {"the game's window was unmapped since it was seen", [&] { windowMapped = false; },
         ErrorCode::WINDOW_NOT_VISIBLE, "WINDOW_NOT_VISIBLE: window 777 of Hero Quest is not on screen"},
        {"the game's window closed since it was seen", [&] { windowOpen = false; }, ErrorCode::NO_GAME_DETECTED,
         "NO_GAME_DETECTED: the window of Hero Quest has closed"},
        {"a recordings folder that cannot be made", [&] { settings->recordingsDir = "/dev/null/captures"; },
         ErrorCode::OUTPUT_PATH_NOT_WRITABLE, "OUTPUT_PATH_NOT_WRITABLE: /dev/null is not a folder"},
        {"a recordings folder that is a device", [&] { settings->recordingsDir = "/dev/null"; },
         ErrorCode::OUTPUT_PATH_NOT_WRITABLE, "OUTPUT_PATH_NOT_WRITABLE: /dev/null is not a folder"},
        {"a recordings folder in the Trash", [&] { settings->recordingsDir = inTheTrash; },
         ErrorCode::OUTPUT_PATH_NOT_WRITABLE, trashed.c_str()},
        {"less room than the environment check asks for", [&] { freeBytes = (uint64_t{10} << 30) - 1; },
         ErrorCode::DISK_INSUFFICIENT_SPACE, "DISK_INSUFFICIENT_SPACE: 10.0 GiB free in "},
    };
    const std::string folder = settings->recordingsDir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const auto refused = hooks->start();
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->code, c.code);
        EXPECT_EQ(refused->reason.rfind(c.reason, 0), 0u) << refused->reason;
        EXPECT_EQ(refused->ui_error.code, std::string(wire_code(c.code)));
        EXPECT_FALSE(session->is_recording());
        EXPECT_EQ(session->output_path(), "");
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder, ec));
        EXPECT_FALSE(fs::exists(inTheTrash));

        displayReadable = true;
        windowMapped = true;
        windowOpen = true;
        freeBytes = uint64_t{10} << 30;  // exactly enough
        settings->recordingsDir = folder;
        gameRunning(true);
        hooks->status();  // the monitor has looked again
    }
    ASSERT_FALSE(hooks->start().has_value());
    EXPECT_TRUE(session->is_recording());
    const auto again = hooks->start();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->code, ErrorCode::ALREADY_RECORDING);
    EXPECT_EQ(again->reason, "ALREADY_RECORDING: recording to " + session->output_path());
    EXPECT_EQ(again->ui_error.title, "Already recording");
    EXPECT_TRUE(session->is_recording());
}

// A recording that ended on its own and was never stopped is not lost: the
// next start, or the shutdown, finishes and registers it as a stop would
// (or the watch, when its display went away).
class EndedRecordingTest : public RecordingHooksTest {
protected:
    void endOnItsOwnThen(const std::function<void()>& next) {
        ASSERT_FALSE(hooks->start().has_value());
        ASSERT_TRUE(samplesWritten());
        const std::string ended = session->output_path();
        live->lose();
        ASSERT_FALSE(session->is_recording());
        next();
        const auto row = registeredSession();
        ASSERT_TRUE(row.has_value());
        const auto files = state->getFilesForSession(row->id);
        ASSERT_FALSE(files.empty());
        EXPECT_EQ(files[0].file_path, ended);
        EXPECT_EQ(wakeUps, 1);
    }
};

TEST_F(EndedRecordingTest, RegisteredByTheNextStart) {
    endOnItsOwnThen([&] {
        ASSERT_FALSE(hooks->start().has_value());
        EXPECT_TRUE(session->is_recording());
    });
}

TEST_F(EndedRecordingTest, RegisteredByTheShutdown) {
    endOnItsOwnThen([&] { hooks->stopForShutdown(); });
}

// It ended because the X display went away, and the desktop application
// with it: the watch finishes and registers it by itself, and the one stop
// that may still come answers what that did.
TEST_F(EndedRecordingTest, RegisteredByTheWatchWhenItsDisplayWentAway) {
    endOnItsOwnThen([&] {
        displayReadable = false;
        EXPECT_TRUE(corvanta_test::waitFor([&] { return !session->holds_ended_recording(); }));
        std::string reason;
        EXPECT_TRUE(hooks->stop(reason)) << reason;
        EXPECT_FALSE(hooks->stop(reason));
        EXPECT_EQ(reason, "not recording");
    });
}

TEST_F(RecordingHooksTest, StopWhileIdle) {
    std::string reason;
    EXPECT_FALSE(hooks->stop(reason));
    EXPECT_EQ(reason, "not recording");
}

// The store cannot take the recording: the stop says so (it is kept, not
// lost), and the next look for what was left behind registers it with what
// the stop knew of it: its game and its own times.
TEST_F(RecordingHooksTest, ARecordingTheStoreRefusedIsRegisteredLater) {
    ASSERT_FALSE(hooks->start().has_value());
    const int64_t started = corvanta::SQLiteState::getCurrentTimestamp();
    ASSERT_TRUE(samplesWritten());
    state->shutdown();
    std::string reason;
    EXPECT_FALSE(hooks->stop(reason));
    const std::string mp4 = session->output_path();
    EXPECT_EQ(reason, "recorded, but not registered for upload (the state store is not open); " + mp4 +
                          " is registered as soon as the state store opens");
    EXPECT_TRUE(fs::exists(mp4));
    EXPECT_EQ(wakeUps, 0);

    // While the store stays closed, a look says why it registered nothing.
    const RecordingHooks::LeftBehind refused = hooks->registerLeftBehind(settings->recordingsDir);
    EXPECT_EQ(refused.registered, 0);
    EXPECT_EQ(refused.error, "the state store is not open");

    std::string err;
    ASSERT_TRUE(state->initialize(dir / "upload_state.db", err)) << err;
    std::this_thread::sleep_for(1100ms);
    const RecordingHooks::LeftBehind first = hooks->registerLeftBehind(settings->recordingsDir);
    EXPECT_EQ(first.registered, 1);
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(hooks->registerLeftBehind(settings->recordingsDir).registered, 0);  // once
    const auto row = registeredSession();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->game_name, "Hero Quest");
    EXPECT_EQ(row->owner_id, "user-9");
    EXPECT_NEAR(static_cast<double>(row->started_at), static_cast<double>(started), 200.0);
    EXPECT_LT(row->ended_at + 1000, row->created_at);
    const auto files = state->getFilesForSession(row->id);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].file_path, mp4);
    EXPECT_EQ(files[1].file_type, "csv");
    EXPECT_EQ(wakeUps, 1);
}

// A start refused because a recording runs leaves that recording as it was:
// the test-game recording stays a test-game recording.
// The folder setting changed after the store refused a recording: the look
// still finds it where it was recorded, with what the stop knew of it.
TEST_F(RecordingHooksTest, ARefusedRecordingIsFoundAfterTheFolderChanged) {
    ASSERT_FALSE(hooks->start().has_value());
    ASSERT_TRUE(samplesWritten());
    const std::string mp4 = session->output_path();
    state->shutdown();
    std::string reason;
    EXPECT_FALSE(hooks->stop(reason));
    std::string err;
    ASSERT_TRUE(state->initialize(dir / "upload_state.db", err)) << err;
    settings->recordingsDir = (dir / "elsewhere").string();
    fs::create_directories(settings->recordingsDir);

    const RecordingHooks::LeftBehind found = hooks->registerLeftBehind(settings->recordingsDir);
    EXPECT_EQ(found.registered, 1) << found.error;
    EXPECT_TRUE(state->isFileRegistered(mp4));
    const auto row = registeredSession();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->game_name, "Hero Quest");
}

// Puts `item` into the Trash at `trash` as a file manager does: the item
// under files/, and under info/ the record of where it came from.
void moveToTrash(const fs::path& item, const fs::path& trash) {
    fs::create_directories(trash / "files");
    fs::create_directories(trash / "info");
    std::string encoded;
    for (const char c : item.string()) {
        if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/-_.~", c) != nullptr) {
            encoded += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
            encoded += hex;
        }
    }
    fs::rename(item, trash / "files" / item.filename());
    corvanta_test::writeFile(trash / "info" / (item.filename().string() + ".trashinfo"),
                             "[Trash Info]\nPath=" + encoded + "\nDeletionDate=2024-01-01T12:00:00\n");
}

// The descriptors of this process that lead to `file` (by name, wherever
// it went, "(deleted)" or not).
std::vector<std::string> descriptorsOf(const fs::path& file) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkEc;
        const std::string target = fs::read_symlink(entry.path(), linkEc).string();
        if (target.find(file.filename().string()) != std::string::npos) out.push_back(target);
    }
    return out;
}

// The user deletes the recording's file while it is written: removes it,
// removes its folder with it, or moves it into the home's Trash (the Trash
// at the top of another file system: RecordingFiles, on a file system of
// the service's own). The recording ends by itself at once (nothing more is
// written into a file nobody can reach); the status and the stop say why
// and where it was last seen; no descriptor of the service leads to the
// file any more, so its space is free; nothing is registered, now or by a
// later look. What it wrote beside the video at its old place is gone with
// a video that is gone, and stays while the video lies in the Trash (to
// come back with it). A file in a Trash stays there, the user's.
TEST_F(RecordingHooksTest, ARecordingWhoseFileIsDeletedWhileWrittenEndsAtOnceAndSaysSo) {
    corvanta_test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    enum class Way { FileRemoved, FolderRemoved, IntoTheHomesTrash };
    struct Case {
        const char* what;
        Way way;
        const char* said;  // the start of the reason
    };
    const std::string deleted = "recorded, but its file was deleted while it was written (removed, or moved to "
                                "another disk); nothing was kept or registered; it was last seen at ";
    const std::string trashed = "recorded, but its file was moved to the Trash while it was written; it was not "
                                "registered and is never uploaded; it lies at ";
    const Case cases[] = {
        {"file removed", Way::FileRemoved, deleted.c_str()},
        {"folder removed with it", Way::FolderRemoved, deleted.c_str()},
        {"moved into the home's Trash", Way::IntoTheHomesTrash, trashed.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(hooks->start().has_value());
        ASSERT_TRUE(samplesWritten());
        const fs::path mp4 = session->output_path();
        const fs::path csv = mp4.parent_path() / (mp4.stem().string() + "_input.csv");
        ASSERT_FALSE(descriptorsOf(mp4).empty());
        fs::path lies = mp4;
        switch (c.way) {
            case Way::FileRemoved:
                fs::remove(mp4);
                break;
            case Way::FolderRemoved:
                fs::remove_all(mp4.parent_path());
                break;
            case Way::IntoTheHomesTrash:
                lies = dir / "data" / "Trash" / "files" / mp4.filename();
                break;
        }
        if (lies != mp4) {
            fs::create_directories(lies.parent_path());
            fs::rename(mp4, lies);
        }
        ASSERT_TRUE(corvanta_test::waitFor([&] { return hooks->status().lastTerminalError.has_value(); }))
            << "still writing";
        const RecorderStatus s = hooks->status();
        EXPECT_FALSE(s.isRecording);
        EXPECT_FALSE(session->is_recording());
        ASSERT_TRUE(s.lastTerminalError.has_value());
        EXPECT_EQ(s.lastTerminalError->code, ErrorCode::MUXER_OPEN_FAILED);
        EXPECT_NE(s.lastTerminalError->reason.find(c.said), std::string::npos) << s.lastTerminalError->reason;
        EXPECT_TRUE(descriptorsOf(mp4).empty()) << descriptorsOf(mp4).front();

        std::string reason;
        EXPECT_FALSE(hooks->stop(reason));
        EXPECT_EQ(reason, c.said + (lies == mp4 ? mp4 : lies).string());
        EXPECT_FALSE(hooks->stop(reason)) << "said once";
        EXPECT_EQ(reason, "not recording");
        EXPECT_EQ(fs::exists(csv), lies != mp4) << "beside a video that lives on in the Trash";
        EXPECT_EQ(fs::exists(lies), lies != mp4) << "a file in the Trash stays the user's";
        EXPECT_EQ(hooks->registerLeftBehind(settings->recordingsDir).registered, 0);
        EXPECT_FALSE(registeredSession().has_value());
        EXPECT_EQ(wakeUps, 0);
        fs::create_directories(settings->recordingsDir);
    }
}

// The store was not open at the stop, and the user does something with the
// recording before it opens; the stop said it waits. Deleted, or put into
// the Trash: no descriptor of the service holds it from then on, so its
// space is free at once, not at the next start, and once the store opens
// nothing of it is registered. Renamed with its folder: the look once the
// store opens registers it where it went (found by what its folder is),
// with the game and the user of its start.
TEST_F(RecordingHooksTest, WhatTheUserDoesWithARecordingThatWaitsForTheStoreHolds) {
    corvanta_test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    enum class Then { Removed, IntoTheTrash, FolderRenamed };
    struct Case {
        const char* what;
        Then then;
    };
    const Case cases[] = {
        {"removed", Then::Removed}, {"put into the Trash", Then::IntoTheTrash}, {"its folder renamed", Then::FolderRenamed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state->shutdown();
        ASSERT_FALSE(hooks->start().has_value());
        ASSERT_TRUE(samplesWritten());
        std::string reason;
        EXPECT_FALSE(hooks->stop(reason));
        const fs::path mp4 = session->output_path();
        EXPECT_EQ(reason, "recorded, but not registered for upload (the state store is not open); " + mp4.string() +
                              " is registered as soon as the state store opens");
        const fs::path renamed = dir / "captures" / "renamed";
        switch (c.then) {
            case Then::Removed:
                fs::remove(mp4);
                break;
            case Then::IntoTheTrash:
                moveToTrash(mp4, dir / "data" / "Trash");
                break;
            case Then::FolderRenamed:
                fs::rename(mp4.parent_path(), renamed);
                break;
        }
        if (c.then != Then::FolderRenamed) {
            EXPECT_TRUE(descriptorsOf(mp4).empty()) << descriptorsOf(mp4).front();
        }

        std::string err;
        ASSERT_TRUE(state->initialize(dir / "upload_state.db", err)) << err;
        const RecordingHooks::LeftBehind found = hooks->registerLeftBehind(settings->recordingsDir);
        EXPECT_EQ(found.error, "");
        if (c.then != Then::FolderRenamed) {
            EXPECT_EQ(found.registered, 0);
            EXPECT_FALSE(registeredSession().has_value());
            EXPECT_EQ(wakeUps, 0);
            continue;
        }
        EXPECT_EQ(found.registered, 1);
        const fs::path now = renamed / mp4.filename();
        EXPECT_TRUE(state->isFileRegistered(now.string()));
        const auto row = registeredSession();
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->game_name, "Hero Quest");
        EXPECT_EQ(row->owner_id, "user-9");
        const auto files = state->getFilesForSession(row->id);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].file_path, now.string());
        EXPECT_EQ(files[1].file_path, (renamed / (mp4.stem().string() + "_input.csv")).string());
        EXPECT_EQ(hooks->registerLeftBehind(settings->recordingsDir).registered, 0);
    }
}

// What a recording killed before its first video left (an empty video, an
// input log with its header alone) is removed by the look, all of it; nothing
// that may hold video or that is not ours is: a video with bytes, another
// name, a link, a file held open elsewhere, a log with events but no video,
// a log whose recording has a sidecar (its video was moved away by hand),
// another user's file.
TEST_F(RecordingHooksTest, OnlyLeftoversWithoutVideoAreRemoved) {
    const fs::path folder = settings->recordingsDir;
    fs::create_directories(folder);
    const std::string header = "frame_number,timestamp,event_type,event_args\n";
    const std::string rows = header + "12,1700000000000,KEYBOARD,\"w down\"\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;  // name -> content
        bool removed;
    };
    const std::vector<Case> cases = {
        {"empty video, log with its header", {{"corvanta-20240101-120001.mp4", ""},
                                              {"corvanta-20240101-120001_input.csv", header},
                                              {"corvanta-20240101-120001_session.json", "{}"}}, true},
        {"empty video, log with events", {{"corvanta-20240101-120002.mp4", ""},
                                          {"corvanta-20240101-120002_input.csv", rows}}, true},
        {"no video, log with its header", {{"corvanta-20240101-120003-2_input.csv", header}}, true},
        {"no video, log with events", {{"corvanta-20240101-120004_input.csv", rows}}, false},
        {"no video, a sidecar", {{"corvanta-20240101-120005_input.csv", header},
                                 {"corvanta-20240101-120005_meta.json", "{}"}}, false},
        {"a video with bytes", {{"corvanta-20240101-120006.mp4", "not a video"}}, false},
        {"another name", {{"holiday.mp4", ""}, {"corvanta-20240101-120007.mp4.part", ""}}, false},
    };
    for (const Case& c : cases)
        for (const auto& [name, content] : c.files) corvanta_test::writeFile(folder / name, content);
    // A link of our name to an empty file.
    corvanta_test::writeFile(dir / "empty", "");
    fs::create_symlink(dir / "empty", folder / "corvanta-20240101-120008.mp4");
    // Held open by another process, as a copy under way is.
    corvanta_test::writeFile(folder / "corvanta-20240101-120009.mp4", "");
    corvanta_test::ChildProcess copier({"/bin/sh", "-c", "exec 3>>\"$0\"; echo ready; read line; exit 0",
                                        (folder / "corvanta-20240101-120009.mp4").string()});
    std::string line;
    ASSERT_TRUE(copier.readLine(line, 10s));
    // Another user's (where this test may give it away; else it is ours).
    const fs::path theirs = folder / "corvanta-20240101-120010.mp4";
    corvanta_test::writeFile(theirs, "");
    const bool given = ::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0;

    const RecordingHooks::LeftBehind found = hooks->registerLeftBehind(folder.string());
    EXPECT_EQ(found.registered, 0);
    EXPECT_EQ(found.removed, given ? 3 : 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& file : c.files) EXPECT_EQ(fs::exists(folder / file.first), !c.removed) << file.first;
    }
    EXPECT_TRUE(fs::is_symlink(folder / "corvanta-20240101-120008.mp4"));
    EXPECT_TRUE(fs::exists(dir / "empty"));
    EXPECT_TRUE(fs::exists(folder / "corvanta-20240101-120009.mp4"));
    if (given) { EXPECT_TRUE(fs::exists(theirs)); }

    // Once the copy is done, the empty file is a leftover like any other.
    copier.closeStdin();
    EXPECT_EQ(copier.wait(10s), 0);
    EXPECT_EQ(hooks->registerLeftBehind(folder.string()).removed, 1);
    EXPECT_FALSE(fs::exists(folder / "corvanta-20240101-120009.mp4"));
}

TEST_F(RecordingHooksTest, RefusedStartLeavesTheRunningRecordingAlone) {
    corvanta_test::ScopedEnv exe("CORVANTA_TEST_GAME_EXE", "hero");
    makeHooks();
    std::string err;
    monitor->setTargets({}, err);  // only the test target is watched
    ASSERT_FALSE(hooks->start().has_value());
    EXPECT_TRUE(hooks->testTargetRecording());
    const std::string first = session->output_path();

    MonitoredGame listed;
    listed.exe = L"hero";
    listed.name = L"Hero Quest";
    monitor->setTargets({listed}, err);  // now the same window is a listed game
    const auto refused = hooks->start();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, ErrorCode::ALREADY_RECORDING);
    EXPECT_TRUE(hooks->testTargetRecording());
    EXPECT_EQ(session->output_path(), first);

    ASSERT_TRUE(samplesWritten());
    recording_test::LogWatch log;
    std::string reason;
    EXPECT_TRUE(hooks->stop(reason)) << reason;
    EXPECT_TRUE(log.has("mac-record: test-game recording kept local (not registered for upload)"));
    EXPECT_FALSE(registeredSession().has_value());
}

TEST_F(RecordingHooksTest, ShutdownFinishesAndRegistersTheRecording) {
    ASSERT_FALSE(hooks->start().has_value());
    ASSERT_TRUE(samplesWritten());
    hooks->stopForShutdown();
    EXPECT_FALSE(session->is_recording());
    EXPECT_TRUE(registeredSession().has_value());
    hooks->stopForShutdown();  // nothing runs: nothing happens
    EXPECT_EQ(wakeUps, 1);
}

TEST_F(RecordingHooksTest, PauseAndResumeAlwaysSucceed) {
    std::string reason;
    EXPECT_TRUE(hooks->pause(reason));
    EXPECT_TRUE(hooks->resume(reason));
    ASSERT_FALSE(hooks->start().has_value());
    EXPECT_TRUE(hooks->pause(reason));
    EXPECT_TRUE(session->is_paused());
    EXPECT_TRUE(hooks->resume(reason));
    EXPECT_FALSE(session->is_paused());
    EXPECT_EQ(reason, "");
}

// The overlay's game: as the monitor's last pass found it, never asked of
// the X server on the request's thread.
TEST_F(RecordingHooksTest, OverlaySnapshot) {
    lookAgain();
    auto snap = hooks->overlaySnapshot();
    EXPECT_EQ(snap.windowId, gameWindow);
    EXPECT_EQ(snap.x, 10);
    EXPECT_EQ(snap.height, 450);
    EXPECT_TRUE(snap.focused);
    EXPECT_TRUE(snap.overlaysEnabled);

    frontmost = 1;
    snap = hooks->overlaySnapshot();
    EXPECT_TRUE(snap.focused);  // no pass has seen it yet
    lookAgain();
    snap = hooks->overlaySnapshot();
    EXPECT_EQ(snap.x, 10);
    EXPECT_FALSE(snap.focused);

    gameRunning(false);
    snap = hooks->overlaySnapshot();
    EXPECT_EQ(snap.windowId, 0u);
    EXPECT_FALSE(snap.focused);
    EXPECT_TRUE(snap.overlaysEnabled);
}

// The status says whether the microphone is in the recording: while idle,
// what the next one is set to do; while recording, whether the running one
// mixes it in. The recording's metadata keeps whether any of its sound went
// into the file (none, muted throughout), and the history reads it from there.
TEST_F(RecordingHooksTest, TheMicrophoneFieldsTellTheTruth) {
    struct Case {
        const char* what;
        bool enabled, muted, fails;
        bool idleEnabled, idleMuted, recordingEnabled, recordingMuted, inFile;
    };
    const Case cases[] = {
        {"off", false, false, false, false, false, false, false, false},
        {"on", true, false, false, true, false, true, false, true},
        {"on and muted", true, true, false, true, true, true, true, false},
        {"on, but the input cannot be opened", true, false, true, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(settings->micMutex);
            settings->mic.enabled = c.enabled;
            settings->mic.muted = c.muted;
        }
        micFails = c.fails;
        RecorderStatus s = hooks->status();
        EXPECT_EQ(s.micEnabled, c.idleEnabled);
        EXPECT_EQ(s.micMuted, c.idleMuted);
        ASSERT_FALSE(hooks->start().has_value());
        ASSERT_TRUE(samplesWritten());
        s = hooks->status();
        EXPECT_EQ(s.micEnabled, c.recordingEnabled);
        EXPECT_EQ(s.micMuted, c.recordingMuted);
        std::string reason;
        ASSERT_TRUE(hooks->stop(reason)) << reason;
        const std::string mp4 = session->output_path();
        const auto meta = nlohmann::json::parse(corvanta_test::readFile(mp4.substr(0, mp4.size() - 4) + "_meta.json"));
        EXPECT_EQ(meta["sound"]["microphone"], c.inFile);
        EXPECT_EQ(meta["sound"]["system_audio"], true);
        bool listed = false;
        const nlohmann::json history = uploader_http_callbacks_detail::uploadHistoryJson(*state);
        for (const auto& item : history["history"]) {
            if (item["file_path"] != mp4) continue;
            listed = true;
            EXPECT_EQ(item["has_mic_audio"], c.inFile);
        }
        EXPECT_TRUE(listed);
    }
}

// What was left behind unregistered is registered once, with the file's own
// times: only playable recordings of ours, not the one in progress, not one
// of the test game, nothing already registered, no other file.
TEST_F(RecordingHooksTest, WhatIsLeftBehindIsRegisteredOnceAndNothingElse) {
    const fs::path folder = settings->recordingsDir;
    fs::create_directories(folder);
    // A recording its service never registered (it was killed, say): the
    // store issued its identity at its start.
    const fs::path orphan = folder / "corvanta-20240101-120000.mp4";
    std::string err;
    const int64_t before = corvanta::SQLiteState::getCurrentTimestamp();
    corvanta::IssuedRecording issued;
    issued.sessionId = "killed-before-its-stop";
    issued.secret = "0f1e2d3c";
    issued.startedAtMs = before;
    ASSERT_TRUE(state->issueRecording(issued, err)) << err;
    ASSERT_TRUE(session->start(orphan.string(), app::video::CaptureKind::Window, gameWindow, err, issued.sessionId,
                               issued.secret))
        << err;
    ASSERT_TRUE(samplesWritten());
    ASSERT_TRUE(session->stop(err)) << err;
    const int64_t after = corvanta::SQLiteState::getCurrentTimestamp();
    // One registered as usual.
    std::string reason;
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const std::string registered = session->output_path();
    // Files that are not such recordings.
    fs::copy_file(orphan, folder / "holiday.mp4");
    fs::copy_file(orphan, folder / "corvanta-20240101-120000.mp4.bak");
    corvanta_test::writeFile(folder / "corvanta-20240101-130000.mp4", "not a video");
    corvanta_test::writeFile(folder / "corvanta-20240101-130001.mp4", "");
    fs::copy_file(orphan, folder / "corvanta-20240101-140000.mp4");
    corvanta_test::writeFile(folder / "corvanta-20240101-140000_local.txt", "kept local");
    // And one in progress.
    ASSERT_FALSE(hooks->start().has_value());
    ASSERT_TRUE(samplesWritten());
    const std::string running = session->output_path();

    EXPECT_EQ(hooks->registerLeftBehind(folder.string()).registered, 1);
    EXPECT_EQ(wakeUps, 2);
    EXPECT_TRUE(state->isFileRegistered(orphan.string()));
    EXPECT_FALSE(state->isFileRegistered(running));
    for (const char* other : {"holiday.mp4", "corvanta-20240101-120000.mp4.bak", "corvanta-20240101-130000.mp4",
                              "corvanta-20240101-130001.mp4", "corvanta-20240101-140000.mp4"})
        EXPECT_FALSE(state->isFileRegistered((folder / other).string())) << other;
    EXPECT_EQ(hooks->registerLeftBehind(folder.string()).registered, 0);

    std::optional<corvanta::Session> row;
    for (const auto& entry : state->getUploadHistory(50)) {
        if (entry.file_path == orphan.string()) row = state->getSession(entry.session_id);
    }
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->game_name, "");
    EXPECT_EQ(row->status, "uploading");
    // The file's birth, where the file system keeps it; else the time its name gives.
    std::tm named{};
    named.tm_year = 124, named.tm_mon = 0, named.tm_mday = 1, named.tm_hour = 12, named.tm_isdst = -1;
    const int64_t nameMs = static_cast<int64_t>(std::mktime(&named)) * 1000;
    EXPECT_TRUE((row->started_at >= before - 1000 && row->started_at <= after) || row->started_at == nameMs)
        << row->started_at;
    const auto mtime = fs::last_write_time(orphan);
    const auto mtimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                             .count();
    EXPECT_EQ(row->ended_at, mtimeMs);
    const auto files = state->getFilesForSession(row->id);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].file_path, (folder / "corvanta-20240101-120000_input.csv").string());
    EXPECT_NE(registered, orphan.string());

    std::string stopReason;
    ASSERT_TRUE(hooks->stop(stopReason)) << stopReason;
    EXPECT_TRUE(state->isFileRegistered(running));
}

// The recording a file is, as it names itself.
std::string identityOf(const fs::path& mp4) {
    std::string why;
    app::encode::RecordingIdentity id;
    app::encode::mp4_video(mp4.string(), why, &id);
    return id.id;
}

// A recording is known by the identity its file carries, not by where it
// lies. Three recordings are registered (one made before recordings carried
// an identity, known by its name and size); then the user moves files about
// while the service is idle, and a look follows each move. The store keeps
// one session per recording, brought up to date where the recording lies
// now; a copy stays the user's; a recording put into the Trash has its
// upload withdrawn, and nothing is ever registered from there.
TEST_F(RecordingHooksTest, ARecordingIsKnownByWhatItIsWhereverTheUserMovesIt) {
    corvanta_test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    const fs::path trash = dir / "data" / "Trash";
    const fs::path folder = settings->recordingsDir;
    std::string reason;
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const std::string a = fs::path(session->output_path()).filename().string();
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const std::string b = fs::path(session->output_path()).filename().string();
    // An earlier version's: its file names no recording.
    const std::string c = "corvanta-20240101-120000.mp4";
    {
        std::string err;
        ASSERT_TRUE(session->start((folder / c).string(), app::video::CaptureKind::Window, gameWindow, err)) << err;
        ASSERT_TRUE(samplesWritten());
        ASSERT_TRUE(session->stop(err)) << err;
        corvanta::RecordingRegistration r;
        r.sessionId = "earlier-version";
        r.video = folder / c;
        ASSERT_FALSE(state->registerRecording(r, err).empty()) << err;
    }
    const std::map<std::string, std::string> ids = {
        {a, identityOf(folder / a)}, {b, identityOf(folder / b)}, {c, "earlier-version"}};
    ASSERT_NE(ids.at(a), "");
    ASSERT_NE(ids.at(a), ids.at(b));
    ASSERT_EQ(identityOf(folder / c), "");

    const fs::path renamed = dir / "captures" / "renamed";
    struct Step {
        const char* what;
        std::function<void()> act;
        std::map<std::string, fs::path> lies;  // by name; a name missing: withdrawn
        int moved, withdrawn;
    };
    const Step steps[] = {
        {"the folder renamed in place",
         [&] { fs::rename(folder, renamed); },
         {{a, renamed / a}, {b, renamed / b}, {c, renamed / c}}, 3, 0},
        {"a copy of one in the folder set now: the user's",
         [&] {
             fs::create_directories(folder);
             fs::copy_file(renamed / a, folder / a);
         },
         {{a, renamed / a}, {b, renamed / b}, {c, renamed / c}}, 0, 0},
        {"its registered file removed: the copy is the recording now",
         [&] { fs::remove(renamed / a); },
         {{a, folder / a}, {b, renamed / b}, {c, renamed / c}}, 1, 0},
        {"one put into the Trash", [&] { moveToTrash(renamed / b, trash); },
         {{a, folder / a}, {c, renamed / c}}, 0, 1},
        {"the renamed folder put into the Trash, the earlier version's with it",
         [&] { moveToTrash(renamed, trash); }, {{a, folder / a}}, 0, 1},
        {"nothing changed since", [] {}, {{a, folder / a}}, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        const RecordingHooks::LeftBehind found = hooks->registerLeftBehind(settings->recordingsDir);
        EXPECT_EQ(found.error, "");
        EXPECT_EQ(found.registered, 0);
        EXPECT_EQ(found.moved, step.moved);
        EXPECT_EQ(found.withdrawn, step.withdrawn);
        EXPECT_EQ(state->getSessionCountByStatus("uploading"), static_cast<int64_t>(step.lies.size()));
        for (const auto& [name, id] : ids) {
            const auto row = state->getSessionByUuid(id);
            const auto lies = step.lies.find(name);
            EXPECT_EQ(row.has_value(), lies != step.lies.end()) << name;
            if (!row || lies == step.lies.end()) continue;
            const auto files = state->getFilesForSession(row->id);
            ASSERT_FALSE(files.empty());
            EXPECT_EQ(files[0].file_path, lies->second.string()) << name;
            EXPECT_EQ(files[0].status, "pending") << name;
        }
        for (const corvanta::File& waiting : state->videosAwaitingUpload())
            EXPECT_EQ(waiting.file_path.find(trash.string()), std::string::npos) << waiting.file_path;
    }
}

// What an earlier version took from the Trash (it followed a recording into
// it, remembered the Trash as a recordings folder, and registered what lay
// there) is undone: the Trash is never looked in again, nothing there is
// registered, and the upload it queued is withdrawn.
TEST_F(RecordingHooksTest, WhatAnEarlierVersionTookFromTheTrashIsWithdrawn) {
    corvanta_test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    const fs::path inTrash = dir / "data" / "Trash" / "files";
    foldersFile = dir / "recording_folders.json";
    makeHooks();
    std::string reason;
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const fs::path kept = session->output_path();
    // Two recordings in the Trash: one registered there, one never.
    fs::create_directories(inTrash);
    const fs::path registered = inTrash / "corvanta-20240101-120000.mp4";
    const fs::path never = inTrash / "corvanta-20240101-130000.mp4";
    fs::copy_file(kept, registered);
    {
        std::string err;
        ASSERT_TRUE(session->start(never.string(), app::video::CaptureKind::Window, gameWindow, err, "never-seen"))
            << err;
        ASSERT_TRUE(samplesWritten());
        ASSERT_TRUE(session->stop(err)) << err;
    }
    {
        corvanta::RecordingRegistration r;
        r.sessionId = "taken-from-the-trash";
        r.video = registered;
        std::string err;
        ASSERT_FALSE(state->registerRecording(r, err).empty()) << err;
    }
    corvanta_test::writeFile(foldersFile,
                             nlohmann::json{{"folders", {inTrash.string(), settings->recordingsDir}}}.dump());
    makeHooks();
    const RecordingHooks::LeftBehind found = hooks->registerLeftBehind(settings->recordingsDir);
    EXPECT_EQ(found.registered, 0);
    EXPECT_EQ(found.withdrawn, 1);
    EXPECT_FALSE(state->getSessionByUuid("taken-from-the-trash").has_value());
    EXPECT_FALSE(state->isFileRegistered(never.string()));
    EXPECT_EQ(state->getSessionCountByStatus("uploading"), 1);
    EXPECT_EQ(state->getPendingFileCount(), 1) << "the kept recording's video alone";
    // The next folder remembered leaves the Trash out of the file.
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const std::string remembered = corvanta_test::readFile(foldersFile);
    EXPECT_EQ(remembered.find(inTrash.string()), std::string::npos) << remembered;
    EXPECT_NE(remembered.find(settings->recordingsDir), std::string::npos) << remembered;
}

// One folder spelled many ways (through a symlink, with "." or a trailing
// slash): what the stop registered, what an earlier run registered under its
// own spelling, and the recording in progress are each found as what they
// are, whichever spelling the look is given.
TEST_F(RecordingHooksTest, AFolderSpelledAnotherWayFindsNothingLeftBehind) {
    const fs::path real = settings->recordingsDir;
    fs::create_directories(real);
    const fs::path link = dir / "via-link";
    fs::create_directory_symlink(real, link);
    settings->recordingsDir = link.string();
    std::string reason;
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const std::string stopped = session->output_path();
    // An earlier run registered this one under the folder as it was set.
    const fs::path earlier = real / "corvanta-20240101-120000.mp4";
    fs::copy_file(stopped, earlier);
    corvanta::RecordingRegistration r;
    r.sessionId = "earlier-run";
    r.video = link / earlier.filename();
    std::string err;
    ASSERT_FALSE(state->registerRecording(r, err).empty()) << err;
    ASSERT_FALSE(hooks->start().has_value());
    ASSERT_TRUE(samplesWritten());
    const std::string running = session->output_path();

    for (const std::string& spelled : {link.string(), real.string(), real.string() + "/", (real / ".").string(),
                                       (link / ".." / "via-link" / "").string()}) {
        const RecordingHooks::LeftBehind found = hooks->registerLeftBehind(spelled);
        EXPECT_EQ(found.registered, 0) << spelled;
        EXPECT_EQ(found.error, "") << spelled;
    }
    ASSERT_TRUE(hooks->stop(reason)) << reason;
    EXPECT_EQ(hooks->registerLeftBehind(link.string()).registered, 0);
    std::map<std::string, int> listed;
    for (const auto& entry : state->getUploadHistory(50))
        if (fs::path(entry.file_path).extension() == ".mp4") ++listed[fs::path(entry.file_path).filename().string()];
    const std::map<std::string, int> once{{fs::path(stopped).filename().string(), 1},
                                          {earlier.filename().string(), 1},
                                          {fs::path(running).filename().string(), 1}};
    EXPECT_EQ(listed, once);
}

// The store's word on the recordings: the recordings queued for upload, by
// identity, where their videos lie; each of them lies there with its
// identity and secret and the size the store has, and none other is queued.
std::map<std::string, fs::path> queuedRecordings(corvanta::SQLiteState& state) {
    std::map<std::string, fs::path> queued;
    for (const corvanta::File& video : state.videosAwaitingUpload()) {
        if (video.status == "failed") continue;
        const auto session = state.getSession(video.session_id);
        if (!session) continue;
        EXPECT_EQ(queued.count(session->session_id), 0u) << session->session_id << " twice";
        queued[session->session_id] = video.file_path;
        const auto issued = state.issuedRecording(session->session_id);
        app::encode::RecordingIdentity there;
        EXPECT_TRUE(identityAt(video.file_path, there)) << video.file_path;
        EXPECT_EQ(there.id, session->session_id) << video.file_path;
        EXPECT_EQ(there.secret, issued ? issued->secret : "") << video.file_path;
        std::error_code ec;
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(video.file_path, ec)), video.size_bytes) << video.file_path;
    }
    return queued;
}

// A copy of `mp4` made by another tool, as another tool names it: the
// comment `comment`, and its movie header in front or at the end.
void madeElsewhere(const fs::path& mp4, const fs::path& made, const std::string& comment, bool headerInFront,
                   const corvanta_test::TempDir& scratch) {
    std::vector<std::string> args = {"-v", "error", "-y", "-i", mp4.string(), "-c", "copy", "-map_metadata", "-1",
                                     "-metadata", "comment=" + comment};
    if (headerInFront) {
        args.push_back("-movflags");
        args.push_back("+faststart");
    }
    args.push_back(made.string());
    const corvanta_test::Run r = corvanta_test::run_program("/usr/bin/ffmpeg", args, scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A recording is its identity, whatever the user does with its files while
// the service is idle: two recordings are made and registered in a
// recordings folder, the user acts, and the service looks (with the folder
// set to a second recordings folder), then looks again as a new run would.
// After each look the store queues exactly the recordings that are still
// there, each where its file carries its identity, with that file's size;
// a copy, a rename over, a file that names an identity without its secret
// or one the store never issued, and a deleted recording's copy change
// none of that, and the files stay as the user left them.
TEST_F(RecordingHooksTest, ARecordingIsItsIdentityWhateverTheUserDoesWithItsFiles) {
    corvanta_test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    const fs::path trash = dir / "data" / "Trash";
    struct World {
        fs::path first, second, away;  // two recordings folders; one that is none
        std::vector<fs::path> videos;
        std::vector<std::string> ids;
    };
    struct Case {
        const char* what;
        std::function<void(World&)> act;
        std::function<std::map<int, fs::path>(const World&)> queued;  // by recording
        std::function<std::vector<fs::path>(const World&)> stay;      // files left on disk
    };
    auto none = [](const World&) { return std::vector<fs::path>{}; };
    const Case cases[] = {
        {"renamed in place to a name of the user's",
         [](World& w) { fs::rename(w.videos[0], w.first / "my clip.mp4"); },
         [](const World& w) { return std::map<int, fs::path>{{0, w.first / "my clip.mp4"}, {1, w.videos[1]}}; },
         none},
        {"the second renamed over the first",
         [](World& w) { fs::rename(w.videos[1], w.videos[0]); },
         [](const World& w) { return std::map<int, fs::path>{{1, w.videos[0]}}; }, none},
        {"deleted through the API while a copy lies in another recordings folder",
         [&](World& w) {
             fs::copy_file(w.videos[0], w.second / w.videos[0].filename());
             std::string err;
             ASSERT_TRUE(hooks->deleteLocal(w.ids[0], "", false, "", err)) << err;
         },
         [](const World& w) { return std::map<int, fs::path>{{1, w.videos[1]}}; },
         [](const World& w) { return std::vector<fs::path>{w.second / w.videos[0].filename()}; }},
        {"put into the Trash while a copy lies in another recordings folder",
         [&](World& w) {
             fs::copy_file(w.videos[0], w.second / w.videos[0].filename());
             moveToTrash(w.videos[0], trash);
         },
         [](const World& w) { return std::map<int, fs::path>{{1, w.videos[1]}}; },
         [&](const World& w) {
             return std::vector<fs::path>{w.second / w.videos[0].filename(), trash / "files" / w.videos[0].filename()};
         }},
        {"moved away, another tool's file naming it put in its place (header in front)",
         [&](World& w) {
             fs::rename(w.videos[0], w.away / "kept.mp4");
             madeElsewhere(w.away / "kept.mp4", w.videos[0], "corvanta-recording:" + w.ids[0], true, dir);
         },
         [](const World& w) { return std::map<int, fs::path>{{1, w.videos[1]}}; },
         [](const World& w) { return std::vector<fs::path>{w.videos[0], w.away / "kept.mp4"}; }},
        {"moved away, another tool's file naming it put in its place (header at the end)",
         [&](World& w) {
             fs::rename(w.videos[0], w.away / "kept.mp4");
             madeElsewhere(w.away / "kept.mp4", w.videos[0], "corvanta-recording:" + w.ids[0], false, dir);
         },
         [](const World& w) { return std::map<int, fs::path>{{1, w.videos[1]}}; },
         [](const World& w) { return std::vector<fs::path>{w.videos[0], w.away / "kept.mp4"}; }},
        {"a file naming an identity the store never issued",
         [&](World& w) {
             madeElsewhere(w.videos[0], w.second / "corvanta-20240101-120000.mp4",
                           "corvanta-recording:made-up-4-17609", true, dir);
         },
         [](const World& w) { return std::map<int, fs::path>{{0, w.videos[0]}, {1, w.videos[1]}}; },
         [](const World& w) { return std::vector<fs::path>{w.second / "corvanta-20240101-120000.mp4"}; }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A store, folders and hooks of the case's own.
        state->shutdown();
        std::string err;
        ASSERT_TRUE(state->initialize(dir / ("case-" + std::to_string(n) + ".db"), err)) << err;
        fs::remove_all(trash);
        World w;
        w.first = dir / ("case-" + std::to_string(n)) / "first";
        w.second = dir / ("case-" + std::to_string(n)) / "second";
        w.away = dir / ("case-" + std::to_string(n++)) / "away";
        fs::create_directories(w.second);
        fs::create_directories(w.away);
        settings->recordingsDir = w.first.string();
        makeHooks();
        for (int i = 0; i < 2; ++i) {
            std::string reason;
            ASSERT_TRUE(recordAndStop(reason)) << reason;
            w.videos.push_back(session->output_path());
            w.ids.push_back(identityOf(w.videos.back()));
        }
        ASSERT_EQ(queuedRecordings(*state).size(), 2u);
        c.act(w);
        std::map<std::string, fs::path> expected;
        for (const auto& [index, path] : c.queued(w)) expected[w.ids[index]] = path;
        for (const bool again : {false, true}) {
            SCOPED_TRACE(again ? "a new run's look" : "the look");
            if (again) makeHooks();
            const RecordingHooks::LeftBehind found = hooks->registerLeftBehind(w.second.string());
            EXPECT_EQ(found.error, "");
            EXPECT_EQ(found.registered, 0);
            EXPECT_EQ(queuedRecordings(*state), expected);
            for (const fs::path& file : c.stay(w)) EXPECT_TRUE(fs::exists(file)) << file;
        }
    }
}

// A recording moved out of the recordings folders, while the Trash holds a
// record from long ago of that folder's having been put there: the record
// says nothing of where the recording lies now. It stays registered (not
// withdrawn, not deleted), and once the user moves it into a recordings
// folder it is found there, the same registration with its upload state.
TEST_F(RecordingHooksTest, AnOldTrashRecordOfItsFolderSaysNothingOfARecording) {
    corvanta_test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    const fs::path trash = dir / "data" / "Trash";
    const fs::path folder = settings->recordingsDir;
    std::string reason;
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const fs::path video = session->output_path();
    const std::string id = identityOf(video);
    const auto registered = state->getSessionByUuid(id);
    ASSERT_TRUE(registered.has_value());
    fs::create_directories(trash / "info");
    corvanta_test::writeFile(trash / "info" / "old.trashinfo",
                             "[Trash Info]\nPath=" + folder.string() + "\nDeletionDate=2020-01-01T12:00:00\n");
    const fs::path away = dir / "away";
    fs::create_directories(away);
    fs::rename(video, away / video.filename());
    const RecordingHooks::LeftBehind first = hooks->registerLeftBehind(folder.string());
    EXPECT_EQ(first.withdrawn, 0);
    const auto still = state->getSessionByUuid(id);
    ASSERT_TRUE(still.has_value()) << "withdrawn";
    EXPECT_EQ(still->id, registered->id);

    const fs::path back = dir / "elsewhere";
    settings->recordingsDir = back.string();
    fs::create_directories(back);
    fs::rename(away / video.filename(), back / "back again.mp4");
    const RecordingHooks::LeftBehind second = hooks->registerLeftBehind(back.string());
    EXPECT_EQ(second.moved, 1);
    EXPECT_EQ(second.registered, 0);
    EXPECT_EQ(queuedRecordings(*state), (std::map<std::string, fs::path>{{id, back / "back again.mp4"}}));
    EXPECT_EQ(state->getSessionByUuid(id)->id, registered->id);
}

// Put back from the Trash: the very file the user put there is the
// recording again, registered with the game it was recorded from (which
// the store issued with it); a copy of it made meanwhile stays the user's.
TEST_F(RecordingHooksTest, ARecordingPutBackFromTheTrashIsItselfAgain) {
    corvanta_test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    const fs::path trash = dir / "data" / "Trash";
    std::string reason;
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const fs::path video = session->output_path();
    const std::string id = identityOf(video);
    moveToTrash(video, trash);
    EXPECT_EQ(hooks->registerLeftBehind(settings->recordingsDir).withdrawn, 1);
    EXPECT_TRUE(queuedRecordings(*state).empty());
    const fs::path copy = video.parent_path() / "copy.mp4";
    fs::copy_file(trash / "files" / video.filename(), copy);
    EXPECT_EQ(hooks->registerLeftBehind(settings->recordingsDir).registered, 0);
    EXPECT_TRUE(queuedRecordings(*state).empty()) << "a copy of a deleted recording";

    fs::rename(trash / "files" / video.filename(), video);
    fs::remove(trash / "info" / (video.filename().string() + ".trashinfo"));
    EXPECT_EQ(hooks->registerLeftBehind(settings->recordingsDir).registered, 1);
    EXPECT_EQ(queuedRecordings(*state), (std::map<std::string, fs::path>{{id, video}}));
    const auto row = state->getSessionByUuid(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->game_name, "Hero Quest");
    EXPECT_EQ(row->game_slug, "hero-quest");
    EXPECT_EQ(row->owner_id, "user-9");
    EXPECT_EQ(hooks->registerLeftBehind(settings->recordingsDir).registered, 0);
    EXPECT_TRUE(fs::exists(copy));
}

// While it records, the user copies the recording's file into another
// recordings folder and a look comes; or gives it a second name, in a
// recordings folder or outside every one, and removes its first. A copy
// under way is no recording; a file that lives on under another name is the
// recording, and nothing beside it is deleted. The store then queues exactly
// the recording, where its file carries it, and a later look changes
// nothing.
TEST_F(RecordingHooksTest, WhatTheUserDoesWithAFileWhileItIsWrittenKeepsTheRecording) {
    struct World {
        fs::path first, second, away;
        fs::path video, csv;
    };
    struct Case {
        const char* what;
        std::function<void(World&)> during;
        bool stopped;                                     // the stop registered it
        std::function<void(World&)> after;                // then the user does this, and a look comes
        std::function<fs::path(const World&)> lies;       // where the store has it in the end
    };
    const Case cases[] = {
        {"copied into another recordings folder, a look meanwhile",
         [&](World& w) {
             fs::copy_file(w.video, w.second / "corvanta-20240101-120000.mp4");
             EXPECT_EQ(hooks->registerLeftBehind(w.second.string()).registered, 0);
         },
         true, [](World&) {}, [](const World& w) { return w.video; }},
        {"a second name in another recordings folder, its first removed",
         [](World& w) {
             fs::create_hard_link(w.video, w.second / "second name.mp4");
             fs::remove(w.video);
         },
         true, [](World&) {}, [](const World& w) { return w.second / "second name.mp4"; }},
        {"a second name outside the recordings folders, its first removed",
         [](World& w) {
             fs::create_hard_link(w.video, w.away / "kept.mp4");
             fs::remove(w.video);
         },
         false, [](World& w) { fs::rename(w.away / "kept.mp4", w.first / "kept.mp4"); },
         [](const World& w) { return w.first / "kept.mp4"; }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state->shutdown();
        std::string err;
        ASSERT_TRUE(state->initialize(dir / ("while-" + std::to_string(n) + ".db"), err)) << err;
        World w;
        w.first = dir / ("while-" + std::to_string(n)) / "first";
        w.second = dir / ("while-" + std::to_string(n)) / "second";
        w.away = dir / ("while-" + std::to_string(n++)) / "away";
        fs::create_directories(w.away);
        // The second folder was a recordings folder before.
        settings->recordingsDir = w.second.string();
        makeHooks();
        std::string reason;
        ASSERT_TRUE(recordAndStop(reason)) << reason;
        const std::string earlier = session->output_path();
        settings->recordingsDir = w.first.string();
        ASSERT_FALSE(hooks->start().has_value());
        ASSERT_TRUE(samplesWritten());
        w.video = session->output_path();
        w.csv = w.video.parent_path() / (w.video.stem().string() + "_input.csv");
        // Its movie header, with the identity, comes with its first fragment.
        std::string id;
        ASSERT_TRUE(corvanta_test::waitFor([&] { return !(id = identityOf(w.video)).empty(); }));
        c.during(w);
        std::this_thread::sleep_for(300ms);  // the watch looks meanwhile, as it would
        const bool stopped = hooks->stop(reason);
        EXPECT_EQ(stopped, c.stopped) << reason;
        if (!c.stopped) {
            EXPECT_EQ(reason, "recorded, but its file now lies under another name outside the recordings folders "
                              "(its name " + w.video.string() + " was removed); it is kept, and registered once it "
                              "lies in a recordings folder");
        }
        EXPECT_TRUE(fs::exists(w.csv)) << "the input log of a recording whose video lives on";
        c.after(w);
        for (int look = 0; look < 2; ++look) {
            const RecordingHooks::LeftBehind found = hooks->registerLeftBehind(w.first.string());
            EXPECT_EQ(found.error, "");
            EXPECT_EQ(queuedRecordings(*state),
                      (std::map<std::string, fs::path>{{identityOf(earlier), earlier}, {id, c.lies(w)}}));
        }
        EXPECT_TRUE(fs::exists(w.csv)) << "nor by a look";
        const auto row = state->getSessionByUuid(id);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->game_name, "Hero Quest");
        EXPECT_EQ(state->getFilesForSession(row->id).size(), 2u) << "its input log with it";
    }
}

TEST_F(RecordingHooksTest, DeleteRemovesRegisteredFilesAndRows) {
    std::string reason;
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const auto row = registeredSession();
    ASSERT_TRUE(row.has_value());
    const std::string mp4 = session->output_path();
    const std::string meta = mp4.substr(0, mp4.size() - 4) + "_meta.json";
    ASSERT_TRUE(fs::exists(meta));

    recording_test::LogWatch log;
    std::string err;
    EXPECT_TRUE(hooks->deleteLocal(row->session_id, "", true, "ignored", err));
    EXPECT_FALSE(fs::exists(mp4));
    EXPECT_TRUE(fs::exists(meta));  // never registered, never removed
    EXPECT_TRUE(state->getSession(row->id).has_value());
    EXPECT_TRUE(log.has("mac-service: deleted recording '" + row->session_id + "' (2 files, files_only=true)"));

    // By row id; the files are gone already.
    EXPECT_TRUE(hooks->deleteLocal("", row->id, false, "", err));
    EXPECT_FALSE(state->getSession(row->id).has_value());
    EXPECT_TRUE(log.has("(0 files, files_only=false)"));

    EXPECT_TRUE(hooks->deleteLocal("", "no-such-row", false, "", err));
    EXPECT_TRUE(log.has("mac-service: delete recording \u2014 no local session for 'no-such-row', nothing to remove"));

    state->shutdown();
    EXPECT_FALSE(hooks->deleteLocal("x", "", false, "", err));
    EXPECT_EQ(err, "recording state not initialized");
}

// A file that cannot be removed (here a directory with content stands where
// the video was) keeps the recording's rows, so it can still be uploaded or
// deleted again; once it can go, a second delete removes the rest.
TEST_F(RecordingHooksTest, ADeleteThatCannotRemoveAFileKeepsItsRows) {
    std::string reason;
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const auto row = registeredSession();
    ASSERT_TRUE(row.has_value());
    const std::string mp4 = session->output_path();
    fs::remove(mp4);
    fs::create_directory(mp4);
    corvanta_test::writeFile(fs::path(mp4) / "inside", "x");

    for (const bool filesOnly : {true, false}) {
        std::string err;
        EXPECT_FALSE(hooks->deleteLocal(row->session_id, "", filesOnly, "", err)) << filesOnly;
        EXPECT_EQ(err.rfind("not deleted: " + mp4 + " (", 0), 0u) << err;
        EXPECT_TRUE(state->getSession(row->id).has_value()) << filesOnly;
        EXPECT_TRUE(state->isFileRegistered(mp4)) << filesOnly;
    }
    fs::remove_all(mp4);
    std::string err;
    EXPECT_TRUE(hooks->deleteLocal(row->session_id, "", false, "", err)) << err;
    EXPECT_FALSE(state->getSession(row->id).has_value());
}

}  // namespace
}  // namespace corvanta::service

namespace corvanta::service {
namespace {

// Two recordings within the same second keep a file each; the second never
// overwrites the first, which is already queued for upload.
TEST_F(RecordingHooksTest, BackToBackRecordingsKeepTheirOwnFiles) {
    std::string reason;
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const std::string first = session->output_path();
    const auto firstSize = fs::file_size(first);
    ASSERT_TRUE(recordAndStop(reason)) << reason;
    const std::string second = session->output_path();
    EXPECT_NE(first, second);
    EXPECT_EQ(fs::file_size(first), firstSize);
    EXPECT_EQ(state->getFileCountByStatus("pending"), 4);
}

}  // namespace
}  // namespace corvanta::service

namespace corvanta::service {
namespace {

// The status's counters and rates from a sequence of looks at a recording's
// progress: rates over its last second or so of recording, from its start
// while it is younger, and afresh for a new recording.
TEST(ProgressRates, RatesFollowTheLastSecondOfRecording) {
    struct Look {
        const char* what;
        RecordingSession::Progress progress;  // captured, grid points, written, bytes, active ns, fps
        double fps;
        double bitrate;
        uint64_t dropped;
    } looks[] = {
        {"half a second in: since the start", {30, 30, 28, 50'000, 500'000'000, 60}, 60.0, 800'000.0, 0},
        {"two grid points missed", {60, 62, 58, 100'000, 1'000'000'000, 60}, 60.0, 800'000.0, 2},
        {"slower: from the look a second before", {84, 86, 80, 130'000, 1'600'000'000, 60}, 54.0 / 1.1,
         640'000.0 / 1.1, 2},
        {"a frame on its way to the encoder is no loss", {87, 86, 82, 132'000, 1'700'000'000, 60}, 57.0 / 1.2,
         656'000.0 / 1.2, 0},
        {"a new recording starts over", {12, 12, 10, 10'000, 200'000'000, 60}, 60.0, 400'000.0, 0},
    };
    ProgressRates rates;
    for (const auto& look : looks) {
        SCOPED_TRACE(look.what);
        const RecorderStatus::Stats stats = rates.update(look.progress);
        EXPECT_EQ(stats.framesCaptured, look.progress.frames_captured);
        EXPECT_EQ(stats.framesEncoded, look.progress.frames_written);
        EXPECT_EQ(stats.framesDropped, look.dropped);
        EXPECT_NEAR(stats.currentFps, look.fps, 1e-9);
        EXPECT_NEAR(stats.currentBitrate, look.bitrate, 1e-6);
    }
}

}  // namespace
}  // namespace corvanta::service
