// The road of a recording through the real corvanta-core, as the desktop
// application drives it: under the test display and audio server, a test
// window of ours is the watched game; the API sets the watched game, signs
// in, starts, and stops; the MP4 and CSV must exist, play, and be queued in
// the state store. The status routes show the recording; it pauses on its
// own while another window is in front, and a pause asked for holds. Starts
// that cannot record say why. A SIGTERM during a recording finishes and
// queues it; a SIGKILL leaves a readable MP4 and an intact store, and the
// next start registers it; a recording the full store refused is registered
// by the uploader's scan. The desktop changes under a recording: processes
// come and go by the thousand, and the X server goes away and comes back;
// the recording ends in order, or runs on, and the service serves on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "service/host/recording_service.h"
#include "service/host/service_process.h"
#include "service/store/sqlite_state.h"
#include "support/audio_modules.h"
#include "support/child_process.h"
#include "support/full_disk.h"
#include "support/run_program.h"
#include "support/test_env.h"
#include "support/x11_inject.h"
#include "support/x11_server.h"

namespace {

using host_test::ServiceProcess;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using host_test::Kept;
using host_test::keptRecordings;
using host_test::onlyRecording;

// A thread a test runs beside itself while `on`; it ends with the test, also
// when an assertion ends it early.
struct Background {
    std::atomic<bool> on{true};
    std::thread thread;
    void stop() {
        on = false;
        if (thread.joinable()) thread.join();
    }
    ~Background() { stop(); }
};

class ServiceRecording : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        CORVANTA_REQUIRE_AUDIO();
        game = host_test::gameWindow();
        ASSERT_TRUE(game->ready());
        service = std::make_unique<ServiceProcess>(runtime.path());
        ASSERT_TRUE(service->waitListening()) << service->log();
        api = service->client();
    }

    // Watched game set, user signed in, recording started.
    void startRecording() {
        signIn();
        auto start = api->Post("/api/record/start", "", "application/json");
        ASSERT_TRUE(start);
        ASSERT_EQ(start->status, 200) << start->body;
        EXPECT_EQ(start->body, R"({"ok":true})");
    }

    // Watched game set, user signed in.
    void signIn() { host_test::signIn(*api); }

    // The game and a service of their own on `display` (a server of the
    // test's own), in place of the shared display's.
    void serveOn(const std::string& display, const corvanta_test::TempDir& runtime) {
        game = host_test::gameWindow();
        ASSERT_TRUE(game->ready());
        service = std::make_unique<ServiceProcess>(runtime.path(), std::vector<std::string>{"DISPLAY=" + display});
        ASSERT_TRUE(service->waitListening()) << service->log();
        api = service->client();
    }

    // The player presses W, A, S and D on the test display.
    static void typeKeys() {
        corvanta_test::X11Injector keys;
        ASSERT_TRUE(keys.ok());
        for (unsigned long k : {XK_w, XK_a, XK_s, XK_d}) {
            keys.tap(k);
            keys.sync();
            std::this_thread::sleep_for(50ms);
        }
    }

    json recorderStatus() {
        auto r = api->Get("/api/recorder/status");
        if (!r || r->status != 200) return json();
        return json::parse(r->body);
    }

    // The upload history's entry of a file (null when it has none).
    json historyOf(const fs::path& file) {
        auto r = api->Get("/api/uploader/history");
        if (!r || r->status != 200) return json();
        const json history = json::parse(r->body);
        for (const auto& item : history["history"])
            if (item["file_path"] == file.string()) return item;
        return json();
    }

    // The rows of the recording's input log that say it paused or went on.
    static std::vector<std::string> pauseRows(const fs::path& mp4) {
        std::vector<std::string> rows;
        std::istringstream csv(corvanta_test::readFile(mp4.parent_path() / (mp4.stem().string() + "_input.csv")));
        for (std::string line; std::getline(csv, line);) {
            if (line.find("VIDEO_PAUSE") != std::string::npos) rows.push_back("VIDEO_PAUSE");
            if (line.find("VIDEO_RESUME") != std::string::npos) rows.push_back("VIDEO_RESUME");
        }
        return rows;
    }

    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // The status once it tells how the recording ended on its own (null when
    // it never does).
    json statusOnceEnded() {
        json s;
        if (!corvanta_test::waitFor([&] { return (s = recorderStatus()).contains("last_terminal_error"); }, 10s))
            return json();
        return s;
    }

    // The registered recording: its session row and files, read once the
    // service has shut down (so it has let go of the database and nothing
    // it does after a stop, such as the uploader's look at a new file,
    // runs beside the read).
    struct Registered {
        std::optional<corvanta::Session> session;
        std::vector<corvanta::File> files;
    };
    // `database`: the service's own unless it was given another HOME.
    Registered registered(fs::path database = {}) {
        if (database.empty()) database = service->database();
        if (!service->exited()) {
            auto bye = api->Post("/shutdown", "", "application/json");
            EXPECT_TRUE(bye);
            EXPECT_EQ(service->wait(30s), 0);
        }
        Registered out;
        corvanta::SQLiteState state;
        std::string err;
        EXPECT_TRUE(state.initialize(database, err)) << err;
        // Whatever the uploader made of its files meanwhile.
        const auto history = state.getUploadHistory(10);
        if (history.empty()) return out;
        out.session = state.getSession(history.front().session_id);
        if (out.session) out.files = state.getFilesForSession(out.session->id);
        return out;
    }

    // Shuts the service down, then each of the recordings must be
    // registered; the number of files in the upload history.
    size_t expectRegistered(const std::vector<fs::path>& recordings) {
        registered();
        corvanta::SQLiteState state;
        std::string err;
        if (!state.initialize(service->database(), err)) {
            ADD_FAILURE() << err;
            return 0;
        }
        for (const fs::path& mp4 : recordings) EXPECT_TRUE(state.isFileRegistered(mp4.string())) << mp4;
        return state.getUploadHistory(10).size();
    }

    static fs::path folderOf(const corvanta_test::TempDir& home) {
        return home.path() / "Movies" / "CorvantaCaptures";
    }

    // A recording finished after it ran a while: the one MP4 plays for more
    // than a second and is the registered session's first file.
    void expectOneRegisteredRecording() {
        const fs::path mp4 = onlyRecording(service->recordings());
        ASSERT_FALSE(mp4.empty());
        const auto probe = corvanta_test::probe_file(mp4.string(), "format=duration", scratch);
        ASSERT_FALSE(probe.format.empty());
        EXPECT_GT(std::stod(probe.format.at("duration")), 1.0);
        const Registered reg = registered();
        ASSERT_TRUE(reg.session.has_value());
        ASSERT_FALSE(reg.files.empty());
        EXPECT_EQ(reg.files[0].file_path, mp4.string());
    }

    corvanta_test::TempDir runtime, scratch;
    std::unique_ptr<corvanta_test::TestWindow> game;
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<httplib::Client> api;
};

TEST_F(ServiceRecording, TheRoadOfARecording) {
    signIn();
    auto mic = api->Post("/api/audio/mic-config", R"({"enabled":true})", "application/json");
    ASSERT_TRUE(mic);
    ASSERT_EQ(mic->status, 200) << mic->body;
    EXPECT_EQ(recorderStatus()["micEnabled"], true);  // what the next recording will do
    const int64_t beforeStart = nowMs();
    startRecording();

    json s = recorderStatus();
    EXPECT_EQ(s["isRecording"], true);
    EXPECT_EQ(s["phase"], "recording");
    EXPECT_EQ(s["gameDetected"], true);
    EXPECT_EQ(s["windowFocused"], true);
    EXPECT_EQ(s["currentGame"], "E2E Game");
    EXPECT_EQ(s["gameWindowId"], std::to_string(game->windowId()));
    EXPECT_EQ(s["gameWindowRect"]["width"], 640);
    EXPECT_EQ(s["micEnabled"], true);  // the microphone is in this recording

    // Play.
    corvanta_test::X11Injector keys;
    ASSERT_TRUE(keys.ok());
    for (unsigned long k : {XK_w, XK_a, XK_s, XK_d, XK_space}) {
        keys.tap(k);
        keys.sync();
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);

    // Another window in front: the recording pauses; when it goes, it goes on.
    {
        corvanta_test::TestWindow other({"--width", "300", "--height", "200", "--x", "100", "--y", "100"});
        ASSERT_TRUE(other.ready());
        ASSERT_TRUE(corvanta_test::waitFor([&] { return recorderStatus()["phase"] == "paused"; }, 10s));
        s = recorderStatus();
        EXPECT_EQ(s["isPaused"], true);
        EXPECT_EQ(s["pauseReasons"], json::array({"game_not_focused"}));
        EXPECT_EQ(s["windowFocused"], false);
        EXPECT_EQ(s["gameDetected"], true);
        auto full = api->Get("/api/status");
        ASSERT_TRUE(full);
        ASSERT_EQ(full->status, 200) << full->body;
        EXPECT_EQ(json::parse(full->body)["recorder"]["phase"], "paused");
        other.close();
    }
    ASSERT_TRUE(corvanta_test::waitFor([&] { return recorderStatus()["phase"] == "recording"; }, 10s));
    std::this_thread::sleep_for(1s);

    auto stop = api->Post("/api/record/stop", "", "application/json");
    const int64_t afterStop = nowMs();
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;
    EXPECT_EQ(stop->body, R"({"ok":true})");
    s = recorderStatus();
    EXPECT_EQ(s["phase"], "idle");

    const fs::path mp4 = onlyRecording(service->recordings());
    ASSERT_FALSE(mp4.empty());
    EXPECT_EQ(s["currentRecordingPath"], mp4.string());
    const fs::path csv = mp4.parent_path() / (mp4.stem().string() + "_input.csv");
    ASSERT_TRUE(fs::exists(csv));
    const std::string rows = corvanta_test::readFile(csv);
    EXPECT_NE(rows.find("KEYBOARD"), std::string::npos) << rows;

    // It plays: H.264 video and AAC audio, about as long as the recording ran.
    const auto probe = corvanta_test::probe_file(mp4.string(), "stream=codec_name,nb_read_packets", scratch);
    ASSERT_EQ(probe.streams.size(), 2u);
    EXPECT_EQ(probe.streams[0].at("codec_name"), "h264");
    EXPECT_EQ(probe.streams[1].at("codec_name"), "aac");
    EXPECT_GT(std::stoi(probe.streams[0].at("nb_read_packets")), 30);

    // The history tells the recording's own times, and that it had the microphone.
    const json item = historyOf(mp4);
    ASSERT_FALSE(item.is_null());
    EXPECT_EQ(item["game_name"], "E2E Game");
    EXPECT_EQ(item["has_mic_audio"], true);
    EXPECT_GE(item["started_at"].get<int64_t>(), beforeStart);
    EXPECT_LT(item["started_at"].get<int64_t>(), item["ended_at"].get<int64_t>() - 2000) << item.dump();
    EXPECT_LE(item["ended_at"].get<int64_t>(), afterStop);

    auto bye = api->Post("/shutdown", "", "application/json");
    ASSERT_TRUE(bye);
    EXPECT_EQ(service->wait(30s), 0);

    const Registered reg = registered();
    ASSERT_TRUE(reg.session.has_value());
    EXPECT_EQ(reg.session->owner_id, "e2e-user");
    EXPECT_EQ(reg.session->game_name, "E2E Game");
    EXPECT_EQ(reg.session->game_slug, "e2e-game");
    EXPECT_EQ(reg.session->game_store_id, "store-e2e");
    EXPECT_EQ(reg.session->igdb_id, 4711);
    EXPECT_EQ(reg.session->mode, "quest");
    ASSERT_EQ(reg.files.size(), 2u);
    EXPECT_EQ(reg.files[0].file_type, "mp4");
    EXPECT_EQ(reg.files[0].file_path, mp4.string());
    EXPECT_EQ(reg.files[0].status, "pending");
    EXPECT_EQ(reg.files[1].file_type, "csv");
    EXPECT_EQ(reg.files[1].file_path, csv.string());
    EXPECT_EQ(reg.files[1].status, "pending");
}

// Of two copies of the watched game (an earlier one left open), the one in
// front is recorded, whole. With another program in front the recording
// pauses at once, as it should, and the stop says why its file is so short.
TEST_F(ServiceRecording, TheGameInFrontIsRecorded) {
    struct Case {
        const char* what;
        std::vector<std::string> front;  // the window that comes up in front of the game's
        bool isGame;
    } cases[] = {
        {"a second copy of the game", host_test::gameArguments(300, 200), true},
        {"another program", {"--width", "300", "--height", "200", "--x", "100", "--y", "100"}, false},
    };
    signIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corvanta_test::TestWindow front(c.front);
        ASSERT_TRUE(front.ready());
        // As the walkthrough waits for the game to be found.
        const std::string window = std::to_string(c.isGame ? front.windowId() : game->windowId());
        ASSERT_TRUE(corvanta_test::waitFor(
            [&] {
                const json s = recorderStatus();
                return s["gameWindowId"] == window && s["windowFocused"] == c.isGame;
            },
            10s))
            << recorderStatus().dump();
        auto start = api->Post("/api/record/start", "", "application/json");
        ASSERT_TRUE(start);
        ASSERT_EQ(start->status, 200) << start->body;
        std::this_thread::sleep_for(4s);
        const json during = recorderStatus();
        EXPECT_EQ(during["phase"], c.isGame ? "recording" : "paused") << during.dump();
        auto stop = api->Post("/api/record/stop", "", "application/json");
        ASSERT_TRUE(stop);
        ASSERT_EQ(stop->status, 200) << stop->body;

        const fs::path mp4 = recorderStatus()["currentRecordingPath"].get<std::string>();
        const auto probe = corvanta_test::probe_file(mp4.string(), "format=duration", scratch);
        ASSERT_FALSE(probe.format.empty()) << mp4;
        const double seconds = std::stod(probe.format.at("duration"));
        const json answer = json::parse(stop->body);
        EXPECT_EQ(answer["ok"], true);
        if (c.isGame) {
            EXPECT_GE(seconds, 3.0);
            EXPECT_TRUE(pauseRows(mp4).empty());
            EXPECT_EQ(stop->body, R"({"ok":true})");
        } else {
            EXPECT_LT(seconds, 1.0);
            EXPECT_EQ(pauseRows(mp4), std::vector<std::string>{"VIDEO_PAUSE"});
            const std::string warning = answer.value("warning", "");
            EXPECT_NE(warning.find("the window of E2E Game was not the active one (game_not_focused)"),
                      std::string::npos)
                << stop->body;
        }
    }
}

// Without HOME the service takes the home the password database names (here
// one of the test's own), never a shared folder; and what it writes there is
// the user's alone even under a umask of 022, which would let every local
// user read it: folders 0700, files 0600, the database's WAL files too.
TEST_F(ServiceRecording, WithoutHomeTheRecordingIsTheUsersAlone) {
    corvanta_test::TempDir passwdFiles, home, ownRuntime;
    std::vector<std::string> env = corvanta_test::fakePasswordDatabase(passwdFiles, home.str());
    if (env.empty()) {
        if (corvanta_test::strictPeers()) FAIL() << "nss_wrapper (libnss-wrapper) is not installed";
        GTEST_SKIP() << "nss_wrapper (libnss-wrapper) is not installed";
    }
    auto bye = api->Post("/shutdown", "", "application/json");
    ASSERT_TRUE(bye);
    ASSERT_EQ(service->wait(30s), 0);
    env.push_back("HOME");
    const mode_t saved = ::umask(022);
    // A runtime directory of its own: its log names only this service's port.
    service = std::make_unique<ServiceProcess>(ownRuntime.path(), env);
    ::umask(saved);
    ASSERT_TRUE(service->waitListening()) << service->log();
    api = service->client();

    startRecording();
    std::this_thread::sleep_for(2s);
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;

    const fs::path folder = home.path() / "Movies" / "CorvantaCaptures";
    const fs::path mp4 = onlyRecording(folder);
    ASSERT_FALSE(mp4.empty()) << "nothing in " << folder;
    const fs::path support = home.path() / "Library" / "Application Support" / "Corvanta";
    const fs::path db = support / "upload_state.db";
    const std::string stem = (mp4.parent_path() / mp4.stem()).string();
    struct Case {
        fs::path path;
        unsigned mode;
    } cases[] = {
        {home.path() / "Movies", 0700},       {folder, 0700},
        {mp4, 0600},                          {stem + "_input.csv", 0600},
        {stem + "_meta.json", 0600},          {home.path() / "Library", 0700},
        {support.parent_path(), 0700},        {support, 0700},
        {db, 0600},                           {db.string() + "-wal", 0600},
        {db.string() + "-shm", 0600},
    };
    for (const auto& c : cases) {
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
    }
    const Registered reg = registered(db);
    ASSERT_TRUE(reg.session.has_value());
    ASSERT_FALSE(reg.files.empty());
    EXPECT_EQ(reg.files[0].file_path, mp4.string());
}

TEST_F(ServiceRecording, StartWithoutTheGameAndSecondStartAreRefused) {
    startRecording();
    auto again = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 409);
    const json body = json::parse(again->body);
    EXPECT_EQ(body["ok"], false);
    const std::string running = recorderStatus()["currentRecordingPath"];
    EXPECT_EQ(body["reason"], "ALREADY_RECORDING: recording to " + running);
    EXPECT_EQ(body["ui_error"]["code"], "ALREADY_RECORDING");
    EXPECT_EQ(body["ui_error"]["title"], "Already recording");
    EXPECT_EQ(recorderStatus()["isRecording"], true);

    std::this_thread::sleep_for(1s);  // a stop before the first frame keeps nothing, and says so
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;
    game->close();
    auto rescan = api->Post("/api/monitor/rescan", "", "application/json");
    ASSERT_TRUE(rescan);
    auto none = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 409);
    EXPECT_EQ(json::parse(none->body)["ui_error"]["code"], "NO_GAME_DETECTED");
}

// A stop at once after the start stops the recording. Whether a frame came
// in between decides what is kept, and what the stop answers: a playable
// recording, registered with its input log, or nothing at all (no file, no
// sidecar, no row), which the stop says.
TEST_F(ServiceRecording, StopAtOnceAfterTheStartSaysWhatItKept) {
    startRecording();
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(recorderStatus()["phase"], "idle");

    std::vector<fs::path> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(service->recordings(), ec)) left.push_back(e.path());
    const Registered reg = registered();
    const fs::path mp4 = onlyRecording(service->recordings());
    if (mp4.empty()) {
        EXPECT_EQ(stop->status, 409);
        EXPECT_EQ(json::parse(stop->body), json::parse(R"({"ok":false,"reason":"nothing was recorded"})"));
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_FALSE(reg.session.has_value());
    } else {
        EXPECT_EQ(stop->status, 200) << stop->body;
        EXPECT_EQ(stop->body, R"({"ok":true})");
        ASSERT_TRUE(reg.session.has_value());
        EXPECT_EQ(reg.files.at(0).file_path, mp4.string());
        const auto probe = corvanta_test::probe_file(mp4.string(), "stream=nb_read_packets", scratch);
        ASSERT_FALSE(probe.streams.empty());
    }
}

// Starts that cannot write their file are refused, and say why: a
// recordings folder that cannot be a folder (/dev/null is a valid absolute
// path) and, where a mount is possible, a home on a read-only file system.
// Nothing records, the environment check is not ok, and a stop says there
// is nothing to stop.
TEST_F(ServiceRecording, AStartThatCannotWriteItsFileIsRefused) {
    auto refusedStart = [&](const std::string& why) {
        SCOPED_TRACE(why);
        auto start = api->Post("/api/record/start", "", "application/json");
        ASSERT_TRUE(start);
        EXPECT_EQ(start->status, 409) << start->body;
        const json body = json::parse(start->body);
        EXPECT_EQ(body["ok"], false);
        EXPECT_EQ(body["ui_error"]["code"], "OUTPUT_PATH_NOT_WRITABLE");
        EXPECT_EQ(body["reason"].get<std::string>().rfind("OUTPUT_PATH_NOT_WRITABLE: ", 0), 0u) << body;
        EXPECT_NE(body["reason"].get<std::string>().find(why), std::string::npos) << body;
        const json s = recorderStatus();
        EXPECT_EQ(s["isRecording"], false);
        EXPECT_FALSE(s.contains("last_terminal_error"));
        auto stop = api->Post("/api/record/stop", "", "application/json");
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->status, 409);
        EXPECT_EQ(json::parse(stop->body), json::parse(R"({"ok":false,"reason":"not recording"})"));
        auto check = api->Get("/api/environment/check");
        ASSERT_TRUE(check);
        EXPECT_EQ(check->status, 409);
        EXPECT_NE(check->body.find("OUTPUT_PATH_NOT_WRITABLE"), std::string::npos) << check->body;
    };

    signIn();
    auto folder = api->Post("/api/recordings/path", R"({"path":"/dev/null"})", "application/json");
    ASSERT_TRUE(folder);
    ASSERT_EQ(folder->status, 200) << folder->body;
    refusedStart("/dev/null is not a folder");

    if (!corvanta_test::canMountPrivateTmpfs()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root and mount)";
    corvanta_test::TempDir home, ownRuntime;
    service.reset();
    service = ServiceProcess::underMount(ownRuntime.path(), home.path(),
                                         "mount -t tmpfs -o ro,size=64k corvanta-ro \"$0\"", home.path());
    ASSERT_TRUE(service->waitListening()) << service->log();
    api = service->client();
    signIn();
    refusedStart("Read-only file system");
}

// The game's window is destroyed during the recording: the recording ends
// on its own with WINDOW_LOST, and its stop keeps and queues what was
// recorded up to then.
TEST_F(ServiceRecording, AClosedGameWindowEndsTheRecordingAndIsReported) {
    startRecording();
    std::this_thread::sleep_for(2s);
    const int64_t closed = nowMs();
    game->close();
    const json s = statusOnceEnded();
    ASSERT_FALSE(s.is_null()) << recorderStatus().dump();
    EXPECT_EQ(s["isRecording"], false);
    EXPECT_EQ(s["phase"], "idle");
    EXPECT_EQ(s["last_terminal_error"]["code"], "WINDOW_LOST");

    const int64_t lost = nowMs();
    std::this_thread::sleep_for(2s);  // a registration time would show
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;
    // Registered with the game it was started on, and ended when the window went.
    const json item = historyOf(onlyRecording(service->recordings()));
    ASSERT_FALSE(item.is_null());
    EXPECT_EQ(item["game_name"], "E2E Game");
    EXPECT_GE(item["ended_at"].get<int64_t>(), closed);
    EXPECT_LE(item["ended_at"].get<int64_t>(), lost + 1000);  // a look or two of the watch after the status said so
    EXPECT_GT(item["created_at"].get<int64_t>(), item["ended_at"].get<int64_t>() + 1000);
    expectOneRegisteredRecording();
}

// While a recording runs, its status shows its progress: two looks a second
// apart, the counters grow and the frame rate is that of the recording (60
// frames/s, whatever the window draws). Each recording counts its own: the
// second's sidecar holds its frames, not the first's too.
TEST_F(ServiceRecording, TheStatusShowsTheProgressOfEachRecording) {
    startRecording();
    std::this_thread::sleep_for(2s);
    const json first = recorderStatus()["stats"];
    std::this_thread::sleep_for(1s);
    const json whole = recorderStatus();
    const json second = whole["stats"];
    ASSERT_TRUE(first.is_object() && second.is_object());
    auto count = [](const json& stats, const char* key) { return stats[key].get<uint64_t>(); };
    const uint64_t captured = count(second, "framesCaptured") - count(first, "framesCaptured");
    EXPECT_NEAR(static_cast<double>(captured), 60.0, 15.0) << first << second;
    EXPECT_GT(count(second, "framesEncoded"), count(first, "framesEncoded"));
    EXPECT_LE(count(second, "framesEncoded"), count(second, "framesCaptured"));
    EXPECT_LT(count(second, "framesDropped"), count(second, "framesCaptured") / 10 + 1) << second;
    EXPECT_NEAR(second["currentFps"].get<double>(), 60.0, 12.0) << second;
    EXPECT_GT(second["currentBitrate"].get<double>(), 10000.0) << second;
    EXPECT_GT(count(second, "durationMs"), count(first, "durationMs"));

    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;
    const json idle = recorderStatus()["stats"];
    EXPECT_EQ(count(idle, "framesCaptured"), 0u);
    EXPECT_EQ(idle["currentFps"], 0.0);
    const fs::path firstMp4 = onlyRecording(service->recordings());
    ASSERT_FALSE(firstMp4.empty());
    // The status said what the file is: its size and frame rate as decoded.
    const auto video = corvanta_test::probe_file(firstMp4.string(), "stream=width,height,r_frame_rate", scratch);
    ASSERT_FALSE(video.streams.empty());
    const json& config = whole["config"];
    EXPECT_EQ(std::to_string(config["width"].get<int>()), video.streams[0].at("width")) << config;
    EXPECT_EQ(std::to_string(config["height"].get<int>()), video.streams[0].at("height")) << config;
    EXPECT_EQ(std::to_string(config["fps"].get<int>()) + "/1", video.streams[0].at("r_frame_rate")) << config;
    EXPECT_EQ(config["bitrate"], 15000000) << "what the encoder is given";
    EXPECT_EQ(recorderStatus()["config"], config) << "the next recording, of the same window";

    // A shorter second recording.
    auto again = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body;
    std::this_thread::sleep_for(1500ms);
    const json shortStats = recorderStatus()["stats"];
    EXPECT_LT(count(shortStats, "framesCaptured"), count(second, "framesCaptured"));
    stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;
    auto framesIn = [](const fs::path& mp4) {
        const json meta = json::parse(corvanta_test::readFile(mp4.parent_path() / (mp4.stem().string() + "_meta.json")),
                                      nullptr, false);
        return meta.is_object() ? meta["media_metrics"]["frame_count_muxed"].get<uint64_t>() : 0;
    };
    fs::path secondMp4;
    for (const auto& e : fs::directory_iterator(service->recordings()))
        if (e.path().extension() == ".mp4" && e.path() != firstMp4) secondMp4 = e.path();
    ASSERT_FALSE(secondMp4.empty());
    const uint64_t firstFrames = framesIn(firstMp4), secondFrames = framesIn(secondMp4);
    EXPECT_GT(firstFrames, 150u);
    EXPECT_GT(secondFrames, 0u);
    EXPECT_LT(secondFrames, firstFrames);
    const auto probe = corvanta_test::probe_file(secondMp4.string(), "stream=nb_read_packets", scratch);
    ASSERT_FALSE(probe.streams.empty());
    EXPECT_EQ(std::to_string(secondFrames), probe.streams[0].at("nb_read_packets"));
}

// The recordings folder is a small tmpfs, nearly full (in a mount namespace
// of the service's own): a start is refused, as the environment check says,
// for too little room. With room made (the tmpfs grown), the recording
// starts; the tmpfs then shrinks back and fills up: the recording ends with
// DISK_FULL_MIDSESSION and keeps a playable MP4, and its metadata sidecar
// is whole or absent, never an empty or cut file, with a log line that
// says which.
TEST_F(ServiceRecording, AFullDiskLeavesAPlayableVideoAndNoCutSidecar) {
    std::string why;
    if (!corvanta_test::canResizePrivateTmpfs(why)) GTEST_SKIP() << why;
    corvanta_test::TempDir home, ownRuntime;
    const fs::path folder = home.path() / "Movies" / "CorvantaCaptures";
    fs::create_directories(folder);
    service.reset();
    service = ServiceProcess::underMount(ownRuntime.path(), home.path(),
                                         // Room for about ten seconds of this window's video.
                                         "mount -t tmpfs -o size=1m corvanta-full \"$0\" && "
                                         "head -c 950000 /dev/zero >\"$0/.taken\"",
                                         folder);
    ASSERT_TRUE(service->waitListening()) << service->log();
    api = service->client();

    signIn();
    auto refused = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409) << refused->body;
    const json body = json::parse(refused->body);
    EXPECT_EQ(body["ui_error"]["code"], "DISK_INSUFFICIENT_SPACE");
    EXPECT_NE(body["ui_error"]["message"].get<std::string>().find("at least 10 GB"), std::string::npos) << body;
    EXPECT_EQ(recorderStatus()["isRecording"], false);
    auto check = api->Get("/api/environment/check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, 409);
    EXPECT_NE(check->body.find("DISK_INSUFFICIENT_SPACE"), std::string::npos) << check->body;

    // Room to start (the tmpfs is only as big as what it holds), then little again.
    std::string err;
    ASSERT_TRUE(corvanta_test::resizePrivateTmpfs(service->pid(), folder, 11ull << 30, err)) << err;
    startRecording();
    ASSERT_TRUE(corvanta_test::resizePrivateTmpfs(service->pid(), folder, 1ull << 20, err)) << err;

    json s;
    ASSERT_TRUE(corvanta_test::waitFor([&] { return (s = recorderStatus()).contains("last_terminal_error"); }, 90s))
        << recorderStatus().dump();
    EXPECT_EQ(s["last_terminal_error"]["code"], "DISK_FULL_MIDSESSION");
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;

    // The folder as the service sees it.
    const fs::path seen = corvanta_test::seenBy(service->pid(), folder);
    const fs::path mp4 = onlyRecording(seen);
    ASSERT_FALSE(mp4.empty()) << "no MP4 in " << seen;
    const auto probe = corvanta_test::probe_file(mp4.string(), "format=duration", scratch);
    ASSERT_FALSE(probe.format.empty());
    EXPECT_GT(std::stod(probe.format.at("duration")), 1.0);
    const fs::path sidecar = mp4.parent_path() / (mp4.stem().string() + "_meta.json");
    const std::string shownName = (folder / sidecar.filename()).string();
    const std::string log = service->log();
    if (fs::exists(sidecar)) {
        EXPECT_TRUE(json::parse(corvanta_test::readFile(sidecar), nullptr, false).is_object()) << "cut sidecar";
        EXPECT_NE(log.find("mac-record: wrote " + shownName), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find("mac-record: failed to write meta sidecar: " + shownName + " (cannot write"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("mac-record: wrote " + shownName), std::string::npos) << log;
    }
    // No temporary of the sidecar (".<name>.<random>") is left behind.
    const std::string temporary = "." + sidecar.filename().string() + ".";
    for (const auto& e : fs::directory_iterator(seen))
        EXPECT_NE(e.path().filename().string().rfind(temporary, 0), 0u) << e.path() << " left behind";

    // What is registered: the video (and the input log), never the sidecar.
    const Registered reg =
        registered(home.path() / "Library" / "Application Support" / "Corvanta" / "upload_state.db");
    ASSERT_TRUE(reg.session.has_value());
    ASSERT_FALSE(reg.files.empty());
    EXPECT_EQ(reg.files[0].file_path, (folder / mp4.filename()).string());
    for (const auto& f : reg.files) EXPECT_NE(f.file_type, "json") << f.file_path;
}

// SIGTERM finishes the recording and queues it like the stop route would.
TEST_F(ServiceRecording, SigtermDuringARecordingFinishesAndRegistersIt) {
    startRecording();
    std::this_thread::sleep_for(2s);
    kill(service->pid(), SIGTERM);
    EXPECT_EQ(service->wait(30s), 0);

    expectOneRegisteredRecording();
    const std::string log = service->log();
    EXPECT_LT(log.find("mac-service: signal 15, shutting down"), log.find("mac-service: stopped"));
}

// Killed outright mid-recording: what was written is still a readable MP4
// (fragments), the state store opens, and nothing half-registered is in it.
// The next start of the service registers the recording for upload, with
// the game and the user of its start (nobody is signed in yet at the next
// start) and its file's own times.
TEST_F(ServiceRecording, SigkillMidRecordingLeavesAReadableFileRegisteredAtTheNextStart) {
    const int64_t beforeStart = nowMs();
    startRecording();
    std::this_thread::sleep_for(4s);
    kill(service->pid(), SIGKILL);
    const int64_t killed = nowMs();
    EXPECT_EQ(service->wait(10s), 128 + SIGKILL);

    const fs::path mp4 = onlyRecording(service->recordings());
    ASSERT_FALSE(mp4.empty());
    const auto probe = corvanta_test::probe_file(mp4.string(), "stream=codec_name,nb_read_packets", scratch);
    ASSERT_FALSE(probe.streams.empty()) << fs::file_size(mp4) << " bytes, not readable";
    EXPECT_EQ(probe.streams[0].at("codec_name"), "h264");
    EXPECT_GT(std::stoi(probe.streams[0].at("nb_read_packets")), 0);

    {
        corvanta::SQLiteState state;
        std::string err;
        ASSERT_TRUE(state.initialize(service->database(), err)) << err;
        EXPECT_EQ(state.getPendingFileCount(), 0);
        EXPECT_FALSE(state.isFileRegistered(mp4.string()));
    }

    // The service starts again on the same home.
    std::this_thread::sleep_for(1500ms);  // a registration time would show
    const fs::path home = service->home();
    corvanta_test::TempDir nextRuntime;
    ServiceProcess next(nextRuntime.path(), {"HOME=" + home.string()});
    ASSERT_TRUE(next.waitListening()) << next.log();
    // The look runs once the service listens.
    EXPECT_TRUE(corvanta_test::waitFor([&] {
        return next.log().find("mac-record: registered left-behind recording " + mp4.string()) != std::string::npos;
    })) << next.log();
    api = next.client();
    signIn();
    const json item = historyOf(mp4);
    ASSERT_FALSE(item.is_null()) << "not registered";
    EXPECT_EQ(item["game_name"], "E2E Game");
    EXPECT_EQ(item["has_mic_audio"], false);  // its metadata never came to be written
    EXPECT_GE(item["started_at"].get<int64_t>(), beforeStart - 1000);
    EXPECT_LT(item["started_at"].get<int64_t>(), item["ended_at"].get<int64_t>()) << item.dump();
    EXPECT_LE(item["ended_at"].get<int64_t>(), killed);
    EXPECT_GT(item["created_at"].get<int64_t>(), killed + 1000);
    auto bye = api->Post("/shutdown", "", "application/json");
    ASSERT_TRUE(bye);
    EXPECT_EQ(next.wait(30s), 0);

    corvanta::SQLiteState state;
    std::string err;
    ASSERT_TRUE(state.initialize(home / "Library" / "Application Support" / "Corvanta" / "upload_state.db", err))
        << err;
    ASSERT_TRUE(state.isFileRegistered(mp4.string()));
    const auto history = state.getUploadHistory(10);
    ASSERT_FALSE(history.empty());
    const auto row = state.getSession(history.front().session_id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->owner_id, "e2e-user");
    EXPECT_EQ(row->game_slug, "e2e-game");
    const auto files = state.getFilesForSession(history.front().session_id);
    ASSERT_EQ(files.size(), 2u);  // with its input log
    EXPECT_EQ(files[1].file_path, (mp4.parent_path() / (mp4.stem().string() + "_input.csv")).string());
}

// The user's pause holds: status looks on every status route change
// nothing, and neither does the game coming back to the front. Once resumed,
// the recording pauses and goes on with the game by itself, with nobody
// asking for the status. The input log tells each pause and resume that
// happened, and no other.
TEST_F(ServiceRecording, AStatusQueryChangesNothingAndTheUsersPauseHolds) {
    startRecording();
    std::this_thread::sleep_for(1s);
    auto pause = api->Post("/api/record/pause", "", "application/json");
    ASSERT_TRUE(pause);
    ASSERT_EQ(pause->status, 200) << pause->body;
    auto looksPaused = [&] {
        json s = recorderStatus();
        EXPECT_EQ(s["isPaused"], true) << s.dump();
        EXPECT_EQ(s["phase"], "paused");
        EXPECT_EQ(s["pauseReason"], "manual");
        auto full = api->Get("/api/status");
        EXPECT_TRUE(full && full->status == 200);
        if (full) { EXPECT_EQ(json::parse(full->body)["recorder"]["isPaused"], true); }
        auto health = api->Get("/health");
        EXPECT_TRUE(health && health->status == 200);
        auto ping = api->Get("/ping");
        EXPECT_TRUE(ping);
    };
    for (int i = 0; i < 4; ++i) {
        looksPaused();
        std::this_thread::sleep_for(300ms);
    }
    // The game behind another window, and back in front: still the user's pause.
    {
        corvanta_test::TestWindow other({"--width", "300", "--height", "200", "--x", "100", "--y", "100"});
        ASSERT_TRUE(other.ready());
        ASSERT_TRUE(corvanta_test::waitFor(
            [&] { return recorderStatus()["pauseReasons"] == json::array({"manual", "game_not_focused"}); }, 10s));
        other.close();
    }
    ASSERT_TRUE(corvanta_test::waitFor([&] { return recorderStatus()["pauseReasons"] == json::array({"manual"}); }, 10s));
    std::this_thread::sleep_for(1s);
    looksPaused();

    auto resume = api->Post("/api/record/resume", "", "application/json");
    ASSERT_TRUE(resume);
    ASSERT_EQ(resume->status, 200) << resume->body;
    ASSERT_TRUE(corvanta_test::waitFor([&] { return recorderStatus()["phase"] == "recording"; }, 10s));
    // Nobody asks for the status now.
    {
        corvanta_test::TestWindow other({"--width", "300", "--height", "200", "--x", "100", "--y", "100"});
        ASSERT_TRUE(other.ready());
        std::this_thread::sleep_for(2s);
        other.close();
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(recorderStatus()["phase"], "recording");
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;

    const fs::path mp4 = onlyRecording(service->recordings());
    ASSERT_FALSE(mp4.empty());
    EXPECT_EQ(pauseRows(mp4), (std::vector<std::string>{"VIDEO_PAUSE", "VIDEO_RESUME", "VIDEO_PAUSE", "VIDEO_RESUME"}));
}

// The game runs, but its window is off the screen (unmapped, as a
// minimized window is): a start says so, and records once it is back.
TEST_F(ServiceRecording, AStartOnAWindowThatIsNotOnScreenSaysSo) {
    signIn();
    ASSERT_TRUE(corvanta_test::waitFor([&] { return recorderStatus()["gameDetected"] == true; }, 10s));
    corvanta_test::X11Injector x;
    ASSERT_TRUE(x.ok());
    x.setMapped(game->windowId(), false);
    struct Case {
        const char* what;
        bool rescan;
        std::vector<std::string> reasons;  // the answer's reason begins with one of these
    };
    const std::string unmapped = "WINDOW_NOT_VISIBLE: window " + std::to_string(game->windowId()) + " of E2E Game "
                                 "is not on screen";
    const std::string noWindow = "WINDOW_NOT_VISIBLE: E2E Game runs, but none of its windows is on screen";
    // Seen a moment ago (the monitor's look is up to a second old, so it may
    // have looked again already), or looked for afresh.
    const Case cases[] = {{"seen before it went", false, {unmapped, noWindow}},
                          {"looked for afresh", true, {noWindow}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rescan) {
            auto rescan = api->Post("/api/monitor/rescan", "", "application/json");
            ASSERT_TRUE(rescan);
        }
        auto start = api->Post("/api/record/start", "", "application/json");
        ASSERT_TRUE(start);
        EXPECT_EQ(start->status, 409) << start->body;
        const json body = json::parse(start->body);
        // Within a second of the last look, or not: either way the window's absence is named.
        EXPECT_EQ(body["ui_error"]["code"], "WINDOW_NOT_VISIBLE") << body;
        EXPECT_EQ(body["ui_error"]["title"], "Game window isn't on screen");
        EXPECT_EQ(recorderStatus()["isRecording"], false);
        const std::string reason = body["reason"];
        EXPECT_TRUE(std::any_of(c.reasons.begin(), c.reasons.end(),
                                [&](const std::string& r) { return reason == r; }))
            << reason;
    }
    x.setMapped(game->windowId(), true);
    auto rescan = api->Post("/api/monitor/rescan", "", "application/json");
    ASSERT_TRUE(rescan);
    auto start = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 200) << start->body;
    std::this_thread::sleep_for(1s);
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;
}

// The state store's disk is full (a small tmpfs under the home, in a mount
// namespace of the service's own): the stop says the recording is kept but
// not registered; once there is room, the uploader's scan registers it with
// the game it was started on and its own times.
TEST_F(ServiceRecording, ARecordingTheFullStoreRefusedIsRegisteredByTheScan) {
    if (!corvanta_test::canMountPrivateTmpfs()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root and mount)";
    corvanta_test::TempDir home, ownRuntime;
    const fs::path store = home.path() / "Library" / "Application Support" / "Corvanta";
    fs::create_directories(store);
    service.reset();
    service = ServiceProcess::underMount(ownRuntime.path(), home.path(),
                                         "mount -t tmpfs -o size=2m corvanta-store \"$0\"", store);
    ASSERT_TRUE(service->waitListening()) << service->log();
    api = service->client();
    const int64_t beforeStart = nowMs();
    startRecording();
    std::this_thread::sleep_for(3s);

    // The store's disk as the service sees it, filled up.
    const fs::path seen = corvanta_test::seenBy(service->pid(), store);
    ASSERT_TRUE(fs::exists(seen / "upload_state.db")) << seen;
    const fs::path filler = corvanta_test::fillTmpfs(seen);

    auto stop = api->Post("/api/record/stop", "", "application/json");
    const int64_t stopped = nowMs();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 409) << stop->body;
    const fs::path mp4 = onlyRecording(folderOf(home));
    ASSERT_FALSE(mp4.empty());
    const std::string reason = json::parse(stop->body)["reason"];
    EXPECT_EQ(reason.rfind("recorded, but not registered for upload (", 0), 0u) << reason;
    EXPECT_NE(reason.find(mp4.string() + " is registered at the uploader's next scan"), std::string::npos) << reason;
    const auto probe = corvanta_test::probe_file(mp4.string(), "format=duration", scratch);
    ASSERT_FALSE(probe.format.empty());
    EXPECT_GT(std::stod(probe.format.at("duration")), 2.0);
    EXPECT_TRUE(historyOf(mp4).is_null());

    // The scan answers at once; its look, once done, says in the uploader's
    // status what it registered, and why not.
    auto scanned = [&]() -> json {
        auto scan = api->Post("/api/uploader/action", R"({"action":"scan"})", "application/json");
        EXPECT_TRUE(scan && scan->status == 200) << (scan ? scan->body : "no answer");
        EXPECT_EQ(json::parse(scan->body).value("looking", false), true) << scan->body;
        json state;
        EXPECT_TRUE(corvanta_test::waitFor([&] {
            auto status = api->Get("/api/uploader/status");
            state = status && status->status == 200 ? json::parse(status->body).value("scan", json()) : json();
            return state.is_object() && state.value("done", false) && !state.value("looking", true);
        })) << state.dump();
        return state;
    };
    // While the disk is still full it registered nothing, and says why.
    const json refusal = scanned();
    EXPECT_EQ(refusal["registered"], 0);
    EXPECT_EQ(refusal["error"].get<std::string>().rfind(mp4.string() + ": ", 0), 0u) << refusal.dump();

    // Room again; the scan registers it.
    fs::remove(filler);
    std::this_thread::sleep_for(1500ms);  // a registration time would show
    EXPECT_EQ(scanned()["registered"], 1);
    const json item = historyOf(mp4);
    ASSERT_FALSE(item.is_null()) << "not registered by the scan";
    EXPECT_EQ(item["game_name"], "E2E Game");
    EXPECT_GE(item["started_at"].get<int64_t>(), beforeStart);
    EXPECT_LT(item["started_at"].get<int64_t>(), item["ended_at"].get<int64_t>() - 2000);
    EXPECT_LE(item["ended_at"].get<int64_t>(), stopped);
    EXPECT_GT(item["created_at"].get<int64_t>(), stopped + 1000);
    EXPECT_EQ(scanned()["registered"], 0);
    int listed = 0;
    auto history = api->Get("/api/uploader/history");
    ASSERT_TRUE(history);
    const json entries = json::parse(history->body);
    for (const auto& entry : entries["history"])
        if (entry["file_path"] == mp4.string()) ++listed;
    EXPECT_EQ(listed, 1) << "registered twice";
}

// The X server goes away mid-recording (Xorg crashing, the session ending;
// here Xvfb killed outright): the service answers throughout; the recording
// ends with WINDOW_LOST saying that the display went away, and since the
// desktop application, which lived on that display, is gone with it, the
// service finishes it at once as a stop would: a playable MP4 with its
// sidecar, registered with its game. A stop that comes anyway is told so.
// Once a server runs on the display again, the game is seen again and a new
// recording works.
TEST_F(ServiceRecording, TheXServerGoingAwayEndsTheRecordingInOrderAndTheServiceServesOn) {
    corvanta_test::XServer desktop;
    ASSERT_TRUE(desktop.running());
    const std::string display = desktop.display();
    corvanta_test::ScopedEnv onIt("DISPLAY", display.c_str());
    corvanta_test::TempDir ownRuntime;
    ASSERT_NO_FATAL_FAILURE(serveOn(display, ownRuntime));

    startRecording();
    typeKeys();
    std::this_thread::sleep_for(3s);

    // The service is asked for its health the whole time (/ping would
    // answer a second look within a second with 429).
    std::atomic<int> pings{0}, unanswered{0};
    std::string firstUnanswered;
    Background pinger;
    std::atomic<bool>& pinging = pinger.on;
    pinger.thread = std::thread([&, port = service->port()] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(10));
        client.set_default_headers({{"X-Api-Key", host_test::kSecret}});
        while (pinging) {
            auto r = client.Get("/health");
            ++pings;
            if (!r || r->status != 200) {
                if (unanswered++ == 0)
                    firstUnanswered = r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error());
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    desktop.kill();

    const json s = statusOnceEnded();
    ASSERT_FALSE(s.is_null()) << recorderStatus().dump() << service->log();
    EXPECT_EQ(s["isRecording"], false);
    EXPECT_EQ(s["last_terminal_error"]["code"], "WINDOW_LOST");
    EXPECT_EQ(s["last_terminal_error"]["extras"]["technical_details"], "the X display " + display + " went away");
    // Finished and registered without a stop.
    const fs::path mp4 = onlyRecording(service->recordings());
    ASSERT_FALSE(mp4.empty());
    const fs::path sidecar = mp4.parent_path() / (mp4.stem().string() + "_meta.json");
    json item;
    EXPECT_TRUE(corvanta_test::waitFor([&] { return !(item = historyOf(mp4)).is_null(); }, 20s))
        << service->log();
    EXPECT_EQ(item["game_name"], "E2E Game");
    ASSERT_TRUE(fs::exists(sidecar));
    const json meta = json::parse(corvanta_test::readFile(sidecar), nullptr, false);
    ASSERT_TRUE(meta.is_object()) << "cut sidecar";
    const auto probe = corvanta_test::probe_file(mp4.string(), "stream=codec_name,nb_read_packets", scratch);
    ASSERT_FALSE(probe.streams.empty());
    EXPECT_EQ(probe.streams[0].at("codec_name"), "h264");
    EXPECT_EQ(std::to_string(meta["media_metrics"]["frame_count_muxed"].get<uint64_t>()),
              probe.streams[0].at("nb_read_packets"));
    EXPECT_GT(std::stoi(probe.streams[0].at("nb_read_packets")), 60 * 2);
    const std::string csv = corvanta_test::readFile(mp4.parent_path() / (mp4.stem().string() + "_input.csv"));
    EXPECT_NE(csv.find("KEYBOARD"), std::string::npos) << csv;
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;
    const std::string log = service->log();
    EXPECT_NE(log.find("x11: lost the connection to the X display " + display), std::string::npos) << log;
    EXPECT_NE(log.find("mac-record: capture source lost: the X display " + display + " went away"),
              std::string::npos)
        << log;

    // A new server on the same display, and the game on it.
    game.reset();
    ASSERT_TRUE(desktop.restart());
    game = host_test::gameWindow();
    ASSERT_TRUE(game->ready());
    // The monitor keeps what it saw for a second: that may still be the old
    // server's window.
    auto rescan = api->Post("/api/monitor/rescan", "", "application/json");
    ASSERT_TRUE(rescan);
    EXPECT_TRUE(corvanta_test::waitFor([&] { return recorderStatus()["gameDetected"] == true; }, 20s));

    auto again = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body;
    std::this_thread::sleep_for(2s);
    stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;
    pinger.stop();
    EXPECT_GT(pings.load(), 0);
    EXPECT_EQ(unanswered.load(), 0) << firstUnanswered;
    EXPECT_FALSE(service->exited());
    fs::path second;
    for (const auto& e : fs::directory_iterator(service->recordings()))
        if (e.path().extension() == ".mp4" && e.path() != mp4) second = e.path();
    ASSERT_FALSE(second.empty());
    const auto secondProbe = corvanta_test::probe_file(second.string(), "stream=nb_read_packets", scratch);
    ASSERT_FALSE(secondProbe.streams.empty());
    EXPECT_GT(std::stoi(secondProbe.streams[0].at("nb_read_packets")), 60);

    EXPECT_EQ(expectRegistered({mp4, second}), 4u);  // each video with its input log
}

// A server the recording depends on stops answering during a recording
// (SIGSTOP: a hung X server or a compositor holding it, a stuck sound
// server), and nothing says so: its connections stay open and every round
// trip waits. The service answers /health and the status within a second all
// the while (a burst of them too), a stop within five seconds, and the
// recording is finished, playable and registered as usual. Once the server
// answers again, the game is seen afresh and a new recording works: its
// frames, its input (X) or its sound (the sound server) come through.
struct StoppedPeer {
    const char* name;
    bool x;  // the X server; else the sound server
};

void PrintTo(const StoppedPeer& peer, std::ostream* out) { *out << peer.name; }

class ServiceRecordingStoppedPeer : public ServiceRecording, public ::testing::WithParamInterface<StoppedPeer> {};

TEST_P(ServiceRecordingStoppedPeer, HoldsUpNoAnswerAndNoStop) {
    using Clock = std::chrono::steady_clock;
    const StoppedPeer& c = GetParam();
    corvanta_test::XServer desktop;
    ASSERT_TRUE(desktop.running());
    const std::string display = desktop.display();
    corvanta_test::ScopedEnv onIt("DISPLAY", display.c_str());
    corvanta_test::TempDir soundDir;
    corvanta_test::OwnAudioServer sound(soundDir, {"load-module module-null-sink sink_name=stall_out",
                                                   "set-default-sink stall_out"});
    ASSERT_TRUE(sound.ready()) << "the test's own audio server did not start";
    corvanta_test::TempDir ownRuntime;
    ASSERT_NO_FATAL_FAILURE(serveOn(display, ownRuntime));

    startRecording();
    typeKeys();
    std::this_thread::sleep_for(3s);

    // How long each answer took, on a connection of its own as a watchdog
    // or the desktop application may open; none must take a second.
    struct Answers {
        std::mutex m;
        Clock::duration longest{};
        int count = 0;
        std::vector<std::string> failed;
        void ask(int port, const char* path) {
            httplib::Client client("127.0.0.1", port);
            client.set_default_headers({{"X-Api-Key", host_test::kSecret}});
            client.set_read_timeout(std::chrono::seconds(10));
            const Clock::time_point sent = Clock::now();
            auto r = client.Get(path);
            const Clock::duration took = Clock::now() - sent;
            std::lock_guard<std::mutex> lock(m);
            ++count;
            longest = std::max(longest, took);
            if (!r || r->status != 200)
                failed.push_back(std::string(path) + ": " + (r ? std::to_string(r->status) : httplib::to_string(r.error())));
        }
    } answers;
    const int port = service->port();
    Background watch;
    watch.thread = std::thread([&] {
        while (watch.on) {
            answers.ask(port, "/health");
            answers.ask(port, "/api/recorder/status");
            std::this_thread::sleep_for(100ms);
        }
    });

    if (c.x) desktop.freeze();
    else sound.freeze();
    const Clock::time_point frozen = Clock::now();
    {
        std::vector<std::thread> burst;
        for (int i = 0; i < 16; ++i)
            burst.emplace_back([&, i] { answers.ask(port, i % 2 == 0 ? "/health" : "/api/recorder/status"); });
        for (std::thread& t : burst) t.join();
    }
    std::this_thread::sleep_until(frozen + 1s);
    const Clock::time_point asked = Clock::now();
    auto stop = api->Post("/api/record/stop", "", "application/json");
    const Clock::duration stopTook = Clock::now() - asked;
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;
    EXPECT_LT(stopTook, 5s) << service->log();
    std::this_thread::sleep_for(1500ms);
    watch.stop();
    {
        std::lock_guard<std::mutex> lock(answers.m);
        EXPECT_GT(answers.count, 16);
        EXPECT_LT(answers.longest, 1s) << "the slowest answer took "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(answers.longest).count()
                                       << " ms";
        EXPECT_TRUE(answers.failed.empty()) << answers.failed.front();
    }
    if (c.x) desktop.thaw();
    else sound.thaw();

    // Finished as a stop finishes it: playable whole, with its sidecar and
    // input log, and registered with its game.
    const fs::path mp4 = onlyRecording(service->recordings());
    ASSERT_FALSE(mp4.empty());
    const corvanta_test::Run decoded = corvanta_test::decode_file(mp4.string(), scratch);
    EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_EQ(decoded.err, "");
    const auto probe = corvanta_test::probe_file(mp4.string(), "stream=codec_type,nb_read_packets", scratch);
    ASSERT_EQ(probe.streams.size(), 2u);
    EXPECT_EQ(probe.streams[0].at("codec_type"), "video");
    EXPECT_GT(std::stoi(probe.streams[0].at("nb_read_packets")), 60 * 2);  // the three seconds before, at least
    EXPECT_GT(std::stoi(probe.streams[1].at("nb_read_packets")), 0);
    const json meta = json::parse(
        corvanta_test::readFile(mp4.parent_path() / (mp4.stem().string() + "_meta.json")), nullptr, false);
    ASSERT_TRUE(meta.is_object()) << "cut sidecar";
    EXPECT_EQ(std::to_string(meta["media_metrics"]["frame_count_muxed"].get<uint64_t>()),
              probe.streams[0].at("nb_read_packets"));
    const std::string csv = corvanta_test::readFile(mp4.parent_path() / (mp4.stem().string() + "_input.csv"));
    EXPECT_NE(csv.find("KEYBOARD"), std::string::npos) << csv;
    json item;
    EXPECT_TRUE(corvanta_test::waitFor([&] { return !(item = historyOf(mp4)).is_null(); }, 20s)) << service->log();
    EXPECT_EQ(item["game_name"], "E2E Game");
    if (c.x) {
        const std::string log = service->log();
        EXPECT_NE(log.find("x11: the X display " + display + " does not answer"), std::string::npos) << log;
        EXPECT_NE(log.find("x11: gave up a connection to the X display " + display), std::string::npos) << log;
    }

    // It answers again: the game is seen afresh, and a recording works.
    json s;
    EXPECT_TRUE(corvanta_test::waitFor(
        [&] {
            s = recorderStatus();
            return s["gameDetected"] == true && s["detectionAgeMs"].is_number() && s["detectionAgeMs"] < 1500;
        },
        20s))
        << s.dump() << service->log();
    auto again = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body << service->log();
    typeKeys();
    std::this_thread::sleep_for(3s);
    s = recorderStatus();
    EXPECT_EQ(s["phase"], "recording") << s.dump();  // the game is in front, as its focus is seen again
    stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;
    fs::path second;
    for (const auto& e : fs::directory_iterator(service->recordings()))
        if (e.path().extension() == ".mp4" && e.path() != mp4) second = e.path();
    ASSERT_FALSE(second.empty());
    const auto secondProbe = corvanta_test::probe_file(second.string(), "stream=codec_type,nb_read_packets", scratch);
    ASSERT_EQ(secondProbe.streams.size(), 2u) << "no sound in the recording after the server answered again";
    EXPECT_GT(std::stoi(secondProbe.streams[0].at("nb_read_packets")), 60);
    EXPECT_GT(std::stoi(secondProbe.streams[1].at("nb_read_packets")), 0);
    const std::string secondCsv =
        corvanta_test::readFile(second.parent_path() / (second.stem().string() + "_input.csv"));
    EXPECT_NE(secondCsv.find("KEYBOARD"), std::string::npos) << secondCsv;
    EXPECT_FALSE(service->exited());

    expectRegistered({mp4, second});
}

INSTANTIATE_TEST_SUITE_P(Stopped, ServiceRecordingStoppedPeer,
                         ::testing::Values(StoppedPeer{"XServer", true}, StoppedPeer{"SoundServer", false}),
                         [](const ::testing::TestParamInfo<StoppedPeer>& info) { return std::string(info.param.name); });

// A recording beside a churn of short-lived processes, as a desktop starts
// and ends them all the time (three shell loops starting /bin/true): the
// game monitor reads /proc for every process at each look at the status
// (once a second at most) while processes end between its open and read of
// their files. The recording runs on to its stop, the service answers, and
// the file is whole and registered.
TEST_F(ServiceRecording, ARecordingBesideAChurnOfShortLivedProcessesComesThroughWhole) {
    std::vector<std::unique_ptr<corvanta_test::ChildProcess>> churn;
    for (int i = 0; i < 3; ++i)
        churn.push_back(std::make_unique<corvanta_test::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "while :; do /bin/true; done"}));
    startRecording();
    const auto until = std::chrono::steady_clock::now() + 15s;
    int looks = 0;
    while (std::chrono::steady_clock::now() < until) {
        const json s = recorderStatus();
        ASSERT_EQ(s["isRecording"], true) << s.dump() << service->log();
        EXPECT_EQ(s["gameDetected"], true);
        ++looks;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_GT(looks, 30);
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;
    churn.clear();
    EXPECT_FALSE(service->exited());

    const fs::path mp4 = onlyRecording(service->recordings());
    ASSERT_FALSE(mp4.empty());
    const auto probe = corvanta_test::probe_file(mp4.string(), "format=duration", scratch);
    ASSERT_FALSE(probe.format.empty());
    EXPECT_GT(std::stod(probe.format.at("duration")), 14.0);
    const json meta = json::parse(
        corvanta_test::readFile(mp4.parent_path() / (mp4.stem().string() + "_meta.json")), nullptr, false);
    EXPECT_TRUE(meta.is_object());
    expectOneRegisteredRecording();
}

// Another program (the sqlite3 tool, as a backup or a curious user would run
// it) holds the database locked over the service's start-up, for longer than
// the store waits for a lock. The service serves meanwhile and says the store
// is closed (/health, the environment check); a recording of that run stops
// with the truth, and is registered, with its game and owner, as soon as the
// lock goes, in the same run.
TEST_F(ServiceRecording, AStoreHeldLockedOverStartUpStillRegistersTheRecordingsOfThatRun) {
    const fs::path home = service->home();
    const fs::path database = service->database();
    auto bye = api->Post("/shutdown", "", "application/json");
    ASSERT_TRUE(bye);
    ASSERT_EQ(service->wait(30s), 0);
    ASSERT_TRUE(fs::exists(database));

    corvanta_test::ChildProcess holder({"/usr/bin/sqlite3", database.string()});
    ASSERT_TRUE(holder.started()) << "the sqlite3 tool (Debian's sqlite3) is not installed";
    ASSERT_TRUE(holder.writeStdin("BEGIN EXCLUSIVE;\nSELECT 'held';\n"));
    std::string line;
    ASSERT_TRUE(holder.readLine(line, 10s));
    ASSERT_EQ(line, "held");
    const auto heldSince = std::chrono::steady_clock::now();

    // The first service's home (and so the database) stays while its object does.
    corvanta_test::TempDir nextRuntime;
    ServiceProcess next(nextRuntime.path(), {"HOME=" + home.string()});
    ASSERT_TRUE(next.waitListening(30s)) << next.log();
    api = next.client();
    auto health = [&] {
        auto r = api->Get("/health");
        return r && r->status == 200 ? json::parse(r->body) : json();
    };
    json h = health();
    EXPECT_EQ(h["status"], "degraded") << h;
    EXPECT_EQ(h["code"], "STATE_STORE_UNAVAILABLE") << h;
    EXPECT_NE(h["reason"].get<std::string>().find("database is locked"), std::string::npos) << h;
    auto check = api->Get("/api/environment/check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, 409);
    EXPECT_NE(check->body.find("STATE_STORE_UNAVAILABLE"), std::string::npos) << check->body;

    startRecording();
    std::this_thread::sleep_for(3s);
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 409) << stop->body;
    const fs::path mp4 = onlyRecording(home / "Movies" / "CorvantaCaptures");
    ASSERT_FALSE(mp4.empty());
    const std::string reason = json::parse(stop->body)["reason"];
    EXPECT_EQ(reason, "recorded, but not registered for upload (the state store is not open); " + mp4.string() +
                          " is registered as soon as the state store opens");

    // Held longer than the store's own wait, and than the start-up took.
    std::this_thread::sleep_until(heldSince + 8s);
    EXPECT_EQ(health()["code"], "STATE_STORE_UNAVAILABLE");
    holder.closeStdin();
    EXPECT_EQ(holder.wait(10s), 0);
    ASSERT_TRUE(corvanta_test::waitFor([&] { return health()["status"] == "ok"; }, 30s)) << next.log();
    EXPECT_FALSE(health().contains("code"));
    ASSERT_TRUE(corvanta_test::waitFor([&] { return !historyOf(mp4).is_null(); }, 10s)) << next.log();
    EXPECT_NE(next.log().find("mac-service: the state store opened after"), std::string::npos);
    check = api->Get("/api/environment/check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->body.find("STATE_STORE_UNAVAILABLE"), std::string::npos) << check->body;

    bye = api->Post("/shutdown", "", "application/json");
    ASSERT_TRUE(bye);
    ASSERT_EQ(next.wait(30s), 0);
    const auto probe = corvanta_test::probe_file(mp4.string(), "format=duration", scratch);
    ASSERT_FALSE(probe.format.empty());
    EXPECT_GT(std::stod(probe.format.at("duration")), 2.0);
    const std::vector<Kept> kept = keptRecordings(database);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].session.game_name, "E2E Game");
    EXPECT_EQ(kept[0].session.owner_id, "e2e-user");
    ASSERT_EQ(kept[0].files.size(), 2u);
    EXPECT_EQ(kept[0].files[0].file_path, mp4.string());
    EXPECT_EQ(kept[0].files[1].file_type, "csv");
}

// The recordings folder changes under a recording (set through the API
// before it, renamed while it runs, moved aside and replaced by a link to
// an empty folder while it runs), and the recording ends with a stop, or
// with a SIGKILL and a start of the service again. Each way the recording
// is registered exactly once, where its file lies, with the game it was
// started on and the user signed in then; a stopped one has its whole
// sidecar beside it, and nothing of it is left where its folder was.
TEST_F(ServiceRecording, EveryRecordingIsRegisteredOnceWhereverItsFolderWent) {
    enum class Change { SetThroughTheApi, Renamed, ReplacedByALink };
    enum class End { Stop, KillAndStartAgain };
    struct Case {
        const char* what;
        Change change;
        End end;
    };
    const Case cases[] = {
        {"folder set through the API, stopped", Change::SetThroughTheApi, End::Stop},
        {"folder set through the API, killed", Change::SetThroughTheApi, End::KillAndStartAgain},
        {"folder renamed, stopped", Change::Renamed, End::Stop},
        {"folder renamed, killed", Change::Renamed, End::KillAndStartAgain},
        {"folder replaced by a link, stopped", Change::ReplacedByALink, End::Stop},
        {"folder replaced by a link, killed", Change::ReplacedByALink, End::KillAndStartAgain},
    };
    service.reset();
    // One case; a failed assertion ends it alone, and the next runs.
    auto run = [&](const Case& c) {
        corvanta_test::TempDir home, runtime;
        service = std::make_unique<ServiceProcess>(runtime.path(), std::vector<std::string>{"HOME=" + home.str()});
        ASSERT_TRUE(service->waitListening()) << service->log();
        api = service->client();
        fs::path folder = folderOf(home);
        if (c.change == Change::SetThroughTheApi) {
            signIn();
            folder = home.path() / "chosen";
            auto set = api->Post("/api/recordings/path", json{{"path", folder.string()}}.dump(), "application/json");
            ASSERT_TRUE(set);
            ASSERT_EQ(set->status, 200) << set->body;
        }
        startRecording();
        std::this_thread::sleep_for(1500ms);
        // Where the recording's files lie once the folder changed.
        fs::path lies = folder;
        if (c.change == Change::Renamed) {
            lies = home.path() / "renamed";
            fs::rename(folder, lies);
        } else if (c.change == Change::ReplacedByALink) {
            lies = home.path() / "moved-aside";
            fs::rename(folder, lies);
            fs::create_directory(home.path() / "elsewhere");
            fs::create_directory_symlink(home.path() / "elsewhere", folder);
        }
        std::this_thread::sleep_for(2500ms);
        if (c.end == End::Stop) {
            auto stop = api->Post("/api/record/stop", "", "application/json");
            ASSERT_TRUE(stop);
            EXPECT_EQ(stop->status, 200) << stop->body;
            auto bye = api->Post("/shutdown", "", "application/json");
            ASSERT_TRUE(bye);
            EXPECT_EQ(service->wait(30s), 0);
        } else {
            kill(service->pid(), SIGKILL);
            EXPECT_EQ(service->wait(10s), 128 + SIGKILL);
            corvanta_test::TempDir nextRuntime;
            ServiceProcess next(nextRuntime.path(), {"HOME=" + home.str()});
            ASSERT_TRUE(next.waitListening()) << next.log();
            auto bye = next.client()->Post("/shutdown", "", "application/json");
            ASSERT_TRUE(bye);
            EXPECT_EQ(next.wait(30s), 0);
        }

        const fs::path mp4 = onlyRecording(lies);
        ASSERT_FALSE(mp4.empty()) << "no video in " << lies;
        const auto probe = corvanta_test::probe_file(mp4.string(), "stream=codec_name,nb_read_packets", scratch);
        ASSERT_FALSE(probe.streams.empty());
        EXPECT_EQ(probe.streams[0].at("codec_name"), "h264");
        EXPECT_GT(std::stoi(probe.streams[0].at("nb_read_packets")), 30);
        const fs::path stem = mp4.parent_path() / mp4.stem();
        if (c.end == End::Stop) {
            const json meta = json::parse(corvanta_test::readFile(stem.string() + "_meta.json"), nullptr, false);
            EXPECT_TRUE(meta.is_object() && meta.contains("media_metrics")) << "no whole sidecar beside " << mp4;
            // Finished where it lies: its header got its length.
            EXPECT_EQ(service->log().find("mp4: could not write the length into the header"), std::string::npos);
        }
        if (c.change == Change::ReplacedByALink) {
            std::vector<fs::path> stray;
            for (const auto& e : fs::directory_iterator(home.path() / "elsewhere")) stray.push_back(e.path());
            EXPECT_TRUE(stray.empty()) << stray.front();
        }
        EXPECT_FALSE(fs::exists(stem.string() + "_session.json"));

        const std::vector<Kept> kept =
            keptRecordings(home.path() / "Library" / "Application Support" / "Corvanta" / "upload_state.db");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].session.game_name, "E2E Game");
        EXPECT_EQ(kept[0].session.owner_id, "e2e-user");
        ASSERT_EQ(kept[0].files.size(), 2u);
        EXPECT_EQ(fs::canonical(kept[0].files[0].file_path), fs::canonical(mp4));
        EXPECT_EQ(fs::canonical(kept[0].files[1].file_path), fs::canonical(stem.string() + "_input.csv"));
        EXPECT_GT(kept[0].session.ended_at, kept[0].session.started_at + 2000);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

// Killed before its first video fragment reached the disk: what it left (an
// empty video, an input log with only its header, its session file) holds
// nothing to keep, and the next start removes it, and says so.
TEST_F(ServiceRecording, AKillBeforeTheFirstFragmentLeavesNothingAfterTheNextStart) {
    startRecording();
    fs::path mp4;
    ASSERT_TRUE(corvanta_test::waitFor(
        [&] {
            mp4 = onlyRecording(service->recordings());
            std::error_code ec;
            return !mp4.empty() && fs::file_size(mp4, ec) == 0 && !ec;
        },
        5s));
    kill(service->pid(), SIGKILL);
    EXPECT_EQ(service->wait(10s), 128 + SIGKILL);
    ASSERT_EQ(fs::file_size(mp4), 0u) << "the first fragment came before the kill";
    const fs::path csv = mp4.parent_path() / (mp4.stem().string() + "_input.csv");
    ASSERT_TRUE(fs::exists(csv));

    const fs::path home = service->home();
    corvanta_test::TempDir nextRuntime;
    ServiceProcess next(nextRuntime.path(), {"HOME=" + home.string()});
    ASSERT_TRUE(next.waitListening()) << next.log();
    // The look runs once the service listens.
    const std::string said = "mac-record: removed what a recording killed before its first video left behind: ";
    EXPECT_TRUE(corvanta_test::waitFor([&] { return next.log().find(said) != std::string::npos; })) << next.log();
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(service->recordings())) left.push_back(e.path());
    EXPECT_TRUE(left.empty()) << left.front();
    const std::string log = next.log();
    const size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(mp4.string()), std::string::npos) << line;
    EXPECT_NE(line.find(csv.string()), std::string::npos) << line;
    auto bye = next.client()->Post("/shutdown", "", "application/json");
    ASSERT_TRUE(bye);
    EXPECT_EQ(next.wait(30s), 0);
    EXPECT_TRUE(keptRecordings(service->database()).empty());
}

}  // namespace
