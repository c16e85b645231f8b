// The recording hooks over a real recording session, whose capture, keyboard
// tap and microphone are stand-ins (the encoders and the MP4 writer are the
// real ones), a real state store in a temporary folder, and a made-up game
// and window system.

#include "service/host/recording_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/pixel_buffer.h"
#include "service/recording/recording_session.h"
#include "service/recording/recording_session_detail.h"
#include "service/recording/recording_test_support.h"
#include "service/store/sqlite_state.h"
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
    void set_audio_callback(app::video::TimedPcmCallback callback) override { audio_ = std::move(callback); }
    bool initialize(const app::video::VideoCapturerConfig&, std::string&) override { return true; }
    bool start(app::video::FrameCallback callback, std::string&) override {
        frame_ = std::move(callback);
        if (dark_) return true;
        running_ = true;
        thread_ = std::thread([this] {
            int64_t pts = 0;
            std::vector<int16_t> pcm(960 * 2, 200);
            const auto origin = std::chrono::steady_clock::now().time_since_epoch();
            while (running_) {
                auto image = platform::PixelBufferRef::adopt(platform::PixelBuffer::create(64, 48));
                app::encode::gpu::GpuFrameHandle handle;
                handle.native_texture = image.get();
                frame_(handle, app::video::VideoFrameMeta{64, 48, pts, 0});
                const auto at = origin + std::chrono::microseconds(pts * 100 / 9);
                if (audio_) audio_(pcm.data(), 960, 48000, 2, at.count());
                pts += 1800;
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
    int64_t epoch_steady_us() const override { return 1; }
    void frame_stats(uint64_t& received, uint64_t& emitted, uint64_t& active_ns) const override {
        received = emitted = active_ns = 0;
    }
    void set_stop_callback(std::function<void(const std::string&)> callback) override { lost_ = std::move(callback); }
    bool captures_audio() const override { return true; }
    // The window goes away: the capture says so, and the frames go on
    // repeating the last picture, as the real one does.
    void lose() {
        if (lost_) lost_("window 777 closed");
    }

private:
    std::function<void(const std::string&)> lost_;
    const bool dark_;
    app::video::FrameCallback frame_;
    app::video::TimedPcmCallback audio_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class QuietTap final : public rsd::InputTap {
public:
    bool start(app::input::InputEventRecorder*, FrameClock, std::string&) override { return true; }
    void stop() override {}
};

class QuietMic final : public rsd::Microphone {
public:
    bool start(int, int, const std::string&, app::video::TimedPcmCallback, std::function<void(const std::string&)>,
               std::string&) override {
        return true;
    }
    void stop() override {}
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
        f.microphone = [] { return std::make_unique<QuietMic>(); };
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
            return out;
        };
        sources.findWindow = [this](int32_t pid, WindowInfo& w) {
            if (pid != gamePid) return false;
            w = WindowInfo{gameWindow, pid, "", "", 10, 20, 640, 360, 0};
            return true;
        };
        sources.commandLine = [](int) { return std::string(); };
        sources.steadyNowNs = [] { return int64_t{0}; };  // never expires: tests rescan when the world changes
        monitor = std::make_shared<GameMonitor>(sources);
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
        deps.recordingActive = [this](bool active) { activeReports.push_back(active); };
        deps.windows.windowBounds = [this](uint64_t id, int32_t& x, int32_t& y, int32_t& w, int32_t& h) {
            if (!windowOpen || id != gameWindow) return false;
            x = 11, y = 22, w = 800, h = 450;
            return true;
        };
        deps.windows.frontmostPid = [this] { return frontmost.load(); };
        hooks = std::make_shared<RecordingHooks>(deps);
    }

    void gameRunning(bool yes) {
        {
            std::lock_guard<std::mutex> lock(m);
            running = yes;
        }
        if (monitor) monitor->rescan();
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
    PumpCapture* live = nullptr;  // the capture of the latest start
    bool freePlay = false;
    std::mutex m;
    bool running = false;
    const std::string gameExe = "hero";
    const int32_t gamePid = 4242;
    const uint64_t gameWindow = 777;
    std::atomic<bool> windowOpen{true};
    std::atomic<int32_t> frontmost{4242};
    int wakeUps = 0;
    std::vector<bool> activeReports;

    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
    std::shared_ptr<GameMonitor> monitor;
    std::shared_ptr<corvanta::SQLiteState> state = std::make_shared<corvanta::SQLiteState>();
    std::shared_ptr<SharedSettings> settings = std::make_shared<SharedSettings>();
    std::shared_ptr<RecordingHooks> hooks;
};

// The status hook keeps a running recording paused while the game is missing
// or behind another application, and running while it is in front.
TEST_F(RecordingHooksTest, StatusPausesAndResumesWithTheGame) {
    struct Case {
        bool recording, found, front, pausedBefore;
        bool pausedAfter;
        const char* phase;
    };
    const Case cases[] = {
        {false, false, false, false, false, "idle"},  {false, true, false, false, false, "idle"},
        {false, true, true, false, false, "idle"},    {false, false, true, false, false, "idle"},
        {true, true, true, false, false, "recording"}, {true, true, true, true, false, "recording"},
        {true, true, false, false, true, "paused"},    {true, true, false, true, true, "paused"},
        {true, false, false, false, true, "paused"},   {true, false, false, true, true, "paused"},
        {true, false, true, false, true, "paused"},    {true, false, true, true, true, "paused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "recording=" << c.recording << " found=" << c.found
                                        << " front=" << c.front << " paused=" << c.pausedBefore);
        gameRunning(true);
        frontmost = gamePid;
        if (c.recording) {
            ASSERT_FALSE(hooks->start().has_value());
            if (c.pausedBefore) session->pause();
        }
        gameRunning(c.found);
        frontmost = c.front ? gamePid : 99;

        const RecorderStatus s = hooks->status();
        EXPECT_EQ(s.isRecording, c.recording);
        EXPECT_EQ(s.isPaused, c.pausedAfter);
        EXPECT_EQ(session->is_paused(), c.pausedAfter);
        EXPECT_EQ(s.phase, c.phase);
        EXPECT_EQ(s.gameDetected, c.found);
        EXPECT_EQ(s.windowFocused, c.found && c.front);
        EXPECT_FALSE(s.windowMinimized);
        if (c.found) {
            EXPECT_EQ(s.currentGame, "Hero Quest");
            EXPECT_EQ(s.gameSlug, "hero-quest");
            EXPECT_EQ(s.gameWindowId, gameWindow);
            EXPECT_EQ(s.gameWindowRect.x, 11);  // the window's bounds now
            EXPECT_EQ(s.gameWindowRect.width, 800);
        } else {
            EXPECT_EQ(s.currentGame, "");
            EXPECT_EQ(s.gameWindowId, 0u);
            EXPECT_EQ(s.gameWindowRect.width, 0);
        }
        if (c.recording) {
            std::string reason;
            session->stop(reason);
        }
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
    EXPECT_FALSE(s.micEnabled);
    EXPECT_EQ(s.config.width, 1920);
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
    EXPECT_EQ(s.gameWindowRect.width, 640);
}

TEST_F(RecordingHooksTest, StartWithoutAGameChangesNothing) {
    gameRunning(false);
    const auto err = hooks->start();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code, ErrorCode::NO_GAME_DETECTED);
    EXPECT_EQ(err->reason,
              "NO_GAME_DETECTED: No supported game window detected \u2014 launch your game, then start recording");
    EXPECT_FALSE(session->is_recording());
    EXPECT_FALSE(fs::exists(settings->recordingsDir));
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

TEST_F(RecordingHooksTest, StopAfterTheGameQuitRegistersWithoutAGame) {
    freePlay = true;
    makeHooks();
    ASSERT_FALSE(hooks->start().has_value());
    ASSERT_TRUE(samplesWritten());
    gameRunning(false);
    std::string reason;
    ASSERT_TRUE(hooks->stop(reason)) << reason;
    const auto row = registeredSession();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->game_name, "");
    EXPECT_EQ(row->game_slug, "");
    EXPECT_EQ(row->igdb_id, 0);
    EXPECT_EQ(row->mode, "quest");  // the detection at the stop decides
}

TEST_F(RecordingHooksTest, TheUploaderHearsWhetherARecordingRuns) {
    ASSERT_FALSE(hooks->start().has_value());
    hooks->status();
    ASSERT_TRUE(samplesWritten());
    std::string reason;
    ASSERT_TRUE(hooks->stop(reason)) << reason;
    hooks->status();
    EXPECT_EQ(activeReports, (std::vector<bool>{true, true, false, false}));
}

// Stopped before its first frame: the stop succeeded, but nothing is
// registered, and the input log it had begun goes with the missing video.
TEST_F(RecordingHooksTest, StopBeforeTheFirstFrameSucceedsAndLeavesNothing) {
    dark = true;  // the capture never delivers a frame
    ASSERT_FALSE(hooks->start().has_value());
    const std::string mp4 = session->output_path();
    ASSERT_TRUE(fs::exists(fs::path(mp4).parent_path() / (fs::path(mp4).stem().string() + "_input.csv")));
    std::string reason;
    EXPECT_TRUE(hooks->stop(reason)) << reason;
    EXPECT_EQ(reason, "");
    EXPECT_FALSE(registeredSession().has_value());
    EXPECT_EQ(wakeUps, 0);
    EXPECT_FALSE(session->is_recording());
    EXPECT_TRUE(fs::is_empty(settings->recordingsDir));
    EXPECT_FALSE(hooks->status().lastTerminalError.has_value());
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
        EXPECT_TRUE(hooks->stop(reason)) << reason;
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
    ASSERT_TRUE(hooks->stop(reason)) << reason;
}

// A recordings folder that cannot hold a file: the start is answered (the
// file is only opened at the first frame), then the recording ends on its
// own and the status says why; the stop leaves nothing registered.
TEST_F(RecordingHooksTest, AFolderThatCannotHoldTheFileEndsTheRecording) {
    settings->recordingsDir = "/dev/null";
    ASSERT_FALSE(hooks->start().has_value());
    ASSERT_TRUE(corvanta_test::waitFor([&] { return !session->is_recording(); }));
    const RecorderStatus s = hooks->status();
    EXPECT_EQ(s.phase, "idle");
    ASSERT_TRUE(s.lastTerminalError.has_value());
    EXPECT_EQ(s.lastTerminalError->code, ErrorCode::MUXER_OPEN_FAILED);
    std::string reason;
    EXPECT_TRUE(hooks->stop(reason)) << reason;
    EXPECT_FALSE(registeredSession().has_value());
    EXPECT_EQ(wakeUps, 0);
}

// A recording that ended on its own and was never stopped is not lost: the
// next start, or the shutdown, finishes and registers it as a stop would.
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

TEST_F(RecordingHooksTest, StopWhileIdle) {
    std::string reason;
    EXPECT_FALSE(hooks->stop(reason));
    EXPECT_EQ(reason, "not recording");
}

TEST_F(RecordingHooksTest, StoreClosedKeepsTheRecordingUnregistered) {
    state->shutdown();
    std::string reason;
    EXPECT_TRUE(recordAndStop(reason)) << reason;
    EXPECT_TRUE(fs::exists(session->output_path()));
    EXPECT_EQ(wakeUps, 0);
}

// A start refused because a recording runs leaves that recording as it was:
// the test-game recording stays a test-game recording.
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
    EXPECT_EQ(refused->code, ErrorCode::ENCODER_INIT_FAILED);
    EXPECT_EQ(refused->reason, "ENCODER_INIT_FAILED: already recording");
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

TEST_F(RecordingHooksTest, OverlaySnapshot) {
    auto snap = hooks->overlaySnapshot();
    EXPECT_EQ(snap.windowId, gameWindow);
    EXPECT_EQ(snap.x, 11);
    EXPECT_EQ(snap.height, 450);
    EXPECT_TRUE(snap.focused);
    EXPECT_TRUE(snap.overlaysEnabled);

    windowOpen = false;  // the detection's bounds are not used here
    frontmost = 1;
    snap = hooks->overlaySnapshot();
    EXPECT_EQ(snap.x, 0);
    EXPECT_EQ(snap.width, 0);
    EXPECT_FALSE(snap.focused);

    gameRunning(false);
    snap = hooks->overlaySnapshot();
    EXPECT_EQ(snap.windowId, 0u);
    EXPECT_FALSE(snap.focused);
    EXPECT_TRUE(snap.overlaysEnabled);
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
