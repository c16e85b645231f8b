// The road of a recording through the real corvanta-core, as the desktop
// application drives it: under the test display and audio server, a test
// window of ours is the watched game; the API sets the watched game, signs
// in, starts, and stops; the MP4 and CSV must exist, play, and be queued in
// the state store. The status routes show the recording, and pause it while
// another window is in front. A SIGTERM during a recording finishes and
// queues it; a SIGKILL leaves a readable MP4 and an intact store.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <X11/keysym.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/host/service_process.h"
#include "service/store/sqlite_state.h"
#include "support/child_process.h"
#include "support/full_disk.h"
#include "support/run_program.h"
#include "support/test_env.h"
#include "support/x11_inject.h"

namespace {

using host_test::ServiceProcess;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The watched game: the test window program, animating, told apart from
// other copies of it by its arguments (a command-line marker).
constexpr const char* kGameTargets = R"({"targets":[{
    "name": "E2E Game", "exe": "x11_test_window", "slug": "e2e-game", "gameStoreId": "store-e2e",
    "igdbId": 4711, "processMatch": {"cmdlineContainsAny": ["--COLOR 22AA44"]}}]})";

class ServiceRecording : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        CORVANTA_REQUIRE_AUDIO();
        game = std::make_unique<corvanta_test::TestWindow>(std::vector<std::string>{
            "--fps", "30", "--width", "640", "--height", "360", "--x", "40", "--y", "40", "--color", "22AA44"});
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
    void signIn() {
        auto put = api->Put("/api/monitor/targets", kGameTargets, "application/json");
        ASSERT_TRUE(put);
        ASSERT_EQ(put->status, 200) << put->body;
        EXPECT_EQ(json::parse(put->body), json::parse(R"({"ok":true,"targetCount":1})"));

        const json token = {{"token", host_test::testToken("e2e-user")}};
        auto auth = api->Post("/auth/token", token.dump(), "application/json");
        ASSERT_TRUE(auth);
        ASSERT_EQ(auth->status, 200) << auth->body;
        EXPECT_EQ(json::parse(auth->body), json::parse(R"({"success":true})"));
    }

    json recorderStatus() {
        auto r = api->Get("/api/recorder/status");
        if (!r || r->status != 200) return json();
        return json::parse(r->body);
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

    static fs::path onlyRecording(const fs::path& folder) {
        std::vector<fs::path> mp4;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().extension() == ".mp4") mp4.push_back(e.path());
        return mp4.size() == 1 ? mp4[0] : fs::path();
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
    startRecording();

    json s = recorderStatus();
    EXPECT_EQ(s["isRecording"], true);
    EXPECT_EQ(s["phase"], "recording");
    EXPECT_EQ(s["gameDetected"], true);
    EXPECT_EQ(s["windowFocused"], true);
    EXPECT_EQ(s["currentGame"], "E2E Game");
    EXPECT_EQ(s["gameWindowId"], std::to_string(game->windowId()));
    EXPECT_EQ(s["gameWindowRect"]["width"], 640);

    // Play.
    corvanta_test::X11Injector keys;
    ASSERT_TRUE(keys.ok());
    for (unsigned long k : {XK_w, XK_a, XK_s, XK_d, XK_space}) {
        keys.tap(k);
        keys.sync();
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);

    // Another window in front: the next poll pauses; when it goes, the next resumes.
    {
        corvanta_test::TestWindow other({"--width", "300", "--height", "200", "--x", "100", "--y", "100"});
        ASSERT_TRUE(other.ready());
        ASSERT_TRUE(corvanta_test::waitFor([&] { return recorderStatus()["phase"] == "paused"; }, 10s));
        s = recorderStatus();
        EXPECT_EQ(s["isPaused"], true);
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
    EXPECT_EQ(body["reason"], "ENCODER_INIT_FAILED: already recording");
    EXPECT_EQ(body["ui_error"]["code"], "ENCODER_INIT_FAILED");

    std::this_thread::sleep_for(1s);  // a stop before the first frame leaves no file and fails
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

// A stop at once after the start succeeds. Whether a frame came in between
// decides what is kept: a playable recording, registered with its input log,
// or nothing at all (no file, no sidecar, no row).
TEST_F(ServiceRecording, StopAtOnceAfterTheStartSucceeds) {
    startRecording();
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;
    EXPECT_EQ(stop->body, R"({"ok":true})");
    EXPECT_EQ(recorderStatus()["phase"], "idle");

    std::vector<fs::path> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(service->recordings(), ec)) left.push_back(e.path());
    const Registered reg = registered();
    const fs::path mp4 = onlyRecording(service->recordings());
    if (mp4.empty()) {
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_FALSE(reg.session.has_value());
    } else {
        ASSERT_TRUE(reg.session.has_value());
        EXPECT_EQ(reg.files.at(0).file_path, mp4.string());
        const auto probe = corvanta_test::probe_file(mp4.string(), "stream=nb_read_packets", scratch);
        ASSERT_FALSE(probe.streams.empty());
    }
}

// The recordings folder cannot hold a file (/dev/null is a valid absolute
// path): the start is answered, the recording then ends on its own, and the
// status tells the desktop application why until the next start.
TEST_F(ServiceRecording, AFolderThatCannotHoldTheFileIsReported) {
    signIn();
    auto folder = api->Post("/api/recordings/path", R"({"path":"/dev/null"})", "application/json");
    ASSERT_TRUE(folder);
    ASSERT_EQ(folder->status, 200) << folder->body;
    auto start = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(start);
    ASSERT_EQ(start->status, 200) << start->body;

    const json s = statusOnceEnded();
    ASSERT_FALSE(s.is_null()) << recorderStatus().dump();
    EXPECT_EQ(s["isRecording"], false);
    EXPECT_EQ(s["phase"], "idle");
    EXPECT_EQ(s["last_terminal_error"]["code"], "MUXER_OPEN_FAILED");
    EXPECT_EQ(s["last_terminal_error"]["title"], "Can't save the recording file");
    auto full = api->Get("/api/status");
    ASSERT_TRUE(full);
    EXPECT_EQ(json::parse(full->body)["recorder"]["last_terminal_error"]["code"], "MUXER_OPEN_FAILED");

    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;
    EXPECT_EQ(recorderStatus()["last_terminal_error"]["code"], "MUXER_OPEN_FAILED");
    EXPECT_FALSE(registered().session.has_value());
}

// The game's window is destroyed during the recording: the recording ends
// on its own with WINDOW_LOST, and its stop keeps and queues what was
// recorded up to then.
TEST_F(ServiceRecording, AClosedGameWindowEndsTheRecordingAndIsReported) {
    startRecording();
    std::this_thread::sleep_for(2s);
    game->close();
    const json s = statusOnceEnded();
    ASSERT_FALSE(s.is_null()) << recorderStatus().dump();
    EXPECT_EQ(s["isRecording"], false);
    EXPECT_EQ(s["phase"], "idle");
    EXPECT_EQ(s["last_terminal_error"]["code"], "WINDOW_LOST");

    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;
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
    const json second = recorderStatus()["stats"];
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

// The recordings folder is a small tmpfs, nearly full, that fills up (in a
// mount namespace of the service's own): the recording ends with
// DISK_FULL_MIDSESSION and keeps a playable MP4, and its metadata sidecar
// is whole or absent, never an empty or cut file, with a log line that
// says which.
TEST_F(ServiceRecording, AFullDiskLeavesAPlayableVideoAndNoCutSidecar) {
    if (!corvanta_test::canMountPrivateTmpfs()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root and mount)";
    corvanta_test::TempDir home, ownRuntime;
    const fs::path folder = home.path() / "Movies" / "CorvantaCaptures";
    fs::create_directories(folder);
    service.reset();
    service = std::make_unique<ServiceProcess>(
        ownRuntime.path(), std::vector<std::string>{"HOME=" + home.str()}, "0",
        std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c",
                                 // Room for about ten seconds of this window's video.
                                 "mount -t tmpfs -o size=1m corvanta-full \"$0\" && "
                                 "head -c 950000 /dev/zero >\"$0/.taken\" && exec \"$1\"",
                                 folder.string(),
                                 corvanta_test::builtProgram("corvanta-core").string()},
        "/usr/bin/unshare");
    ASSERT_TRUE(service->waitListening()) << service->log();
    api = service->client();
    startRecording();

    json s;
    ASSERT_TRUE(corvanta_test::waitFor([&] { return (s = recorderStatus()).contains("last_terminal_error"); }, 90s))
        << recorderStatus().dump();
    EXPECT_EQ(s["last_terminal_error"]["code"], "DISK_FULL_MIDSESSION");
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;

    // The folder as the service sees it.
    const fs::path seen = fs::path("/proc") / std::to_string(service->pid()) / "root" / folder.relative_path();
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
TEST_F(ServiceRecording, SigkillMidRecordingLeavesAReadableFileAndAnIntactStore) {
    startRecording();
    std::this_thread::sleep_for(4s);
    kill(service->pid(), SIGKILL);
    EXPECT_EQ(service->wait(10s), 128 + SIGKILL);

    const fs::path mp4 = onlyRecording(service->recordings());
    ASSERT_FALSE(mp4.empty());
    const auto probe = corvanta_test::probe_file(mp4.string(), "stream=codec_name,nb_read_packets", scratch);
    ASSERT_FALSE(probe.streams.empty()) << fs::file_size(mp4) << " bytes, not readable";
    EXPECT_EQ(probe.streams[0].at("codec_name"), "h264");
    EXPECT_GT(std::stoi(probe.streams[0].at("nb_read_packets")), 0);

    corvanta::SQLiteState state;
    std::string err;
    ASSERT_TRUE(state.initialize(service->database(), err)) << err;
    EXPECT_EQ(state.getPendingFileCount(), 0);
}

}  // namespace
