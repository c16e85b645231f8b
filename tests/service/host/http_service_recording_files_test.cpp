// What becomes of a recording's files through the real corvanta-core, as a
// user moves them about: the recordings folder renamed during a recording
// and twice more, a recording put into the Trash while it records and
// after, the folder moved to another file system while a recording writes
// into it, a recording deleted while its registration waits for the store,
// and hostile things in a recordings folder at start-up. After each move, a
// scan and a restart: the store holds exactly one session per recording
// where it lies now, nothing in a Trash is queued, the service holds no
// descriptor of a recording it is done with, and it listens at once,
// whatever the folders hold.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/host/recording_service.h"
#include "service/host/service_process.h"
#include "service/store/sqlite_state.h"
#include "support/child_process.h"
#include "support/full_disk.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using host_test::ServiceProcess;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The service promises to listen within a second of its start, whatever the
// recordings folders hold; judged generously, for a loaded machine.
constexpr auto kListenBound = 5s;
const std::string kLookDone = "mac-service: the start-up look at the recordings folders is done";

class RecordingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        CORVANTA_REQUIRE_AUDIO();
        game = host_test::gameWindow();
        ASSERT_TRUE(game->ready());
    }

    fs::path folder() const { return home.path() / "Movies" / "CorvantaCaptures"; }
    fs::path database() const { return home.path() / "Library" / "Application Support" / "Corvanta" / "upload_state.db"; }
    fs::path trash() const { return home.path() / ".local" / "share" / "Trash"; }

    // A service on this test's home, started as the desktop application
    // starts it (or under `program`), with its time to listen judged; waits
    // for its start-up look at the recordings folders to end.
    // `uid`: the user the program runs the service as (its runtime folder is
    // theirs). `judged`: false while another program holds the store locked,
    // whose own wait for the lock comes before the service listens.
    void start(std::vector<std::string> env = {}, const std::vector<std::string>& args = {},
               const fs::path& program = {}, int uid = -1, bool judged = true) {
        runtimes.push_back(std::make_unique<corvanta_test::TempDir>());
        if (uid >= 0) {
            ASSERT_EQ(::chown(runtimes.back()->path().c_str(), uid, uid), 0);
        }
        env.insert(env.begin(), {"HOME=" + home.str(), "XDG_DATA_HOME"});
        const auto began = std::chrono::steady_clock::now();
        service = std::make_unique<ServiceProcess>(runtimes.back()->path(), env, "0", args, program);
        ASSERT_TRUE(service->waitListening(30s)) << service->log();
        const auto took = std::chrono::steady_clock::now() - began;
        if (judged) {
            EXPECT_LT(took, kListenBound) << "listened after "
                                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                          << " ms";
        }
        api = service->client();
        lookDone();
    }
    void lookDone() {
        EXPECT_TRUE(
            corvanta_test::waitFor([&] { return service->log().find(kLookDone) != std::string::npos; }, 90s))
            << service->log();
    }
    void shutdown() {
        if (!service || service->exited()) return;
        auto bye = api->Post("/shutdown", "", "application/json");
        EXPECT_TRUE(bye);
        EXPECT_EQ(service->wait(30s), 0);
    }
    void restart() {
        shutdown();
        start();
    }
    // The uploader's scan, as the signed-in user asks for it; it answers at
    // once, and its look is waited for.
    void scan() {
        host_test::signIn(*api);
        const std::string done = "mac-service: the scan's look at the recordings folders is done";
        auto count = [&] {
            const std::string log = service->log();
            size_t n = 0;
            for (size_t at = log.find(done); at != std::string::npos; at = log.find(done, at + 1)) ++n;
            return n;
        };
        const size_t before = count();
        auto r = api->Post("/api/uploader/action", R"({"action":"scan"})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_TRUE(corvanta_test::waitFor([&] { return count() > before; }, 60s)) << service->log();
    }

    json recorderStatus() {
        auto r = api->Get("/api/recorder/status");
        return r && r->status == 200 ? json::parse(r->body) : json();
    }

    // A recording of about `seconds`, with `during` done halfway; the stop's answer.
    httplib::Result record(std::chrono::milliseconds length, const std::function<void()>& during = {}) {
        host_test::signIn(*api);
        auto started = api->Post("/api/record/start", "", "application/json");
        EXPECT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
        std::this_thread::sleep_for(length / 2);
        if (during) during();
        std::this_thread::sleep_for(length / 2);
        return api->Post("/api/record/stop", "", "application/json");
    }

    // The recording files the service holds open.
    std::vector<std::string> heldRecordingFiles() {
        std::vector<std::string> held;
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(service->pid()) + "/fd", ec)) {
            std::error_code linkEc;
            const std::string target = fs::read_symlink(fd.path(), linkEc).string();
            if (target.find("/corvanta-2") != std::string::npos) held.push_back(target);
        }
        return held;
    }
    void holdsNoRecording() {
        const std::vector<std::string> held = heldRecordingFiles();
        EXPECT_TRUE(held.empty()) << held.front();
    }

    // The store, read with no service running: one session for each of the
    // videos `lie` (where each recording lies now) and no other, and
    // nothing queued from a Trash.
    void storeHoldsExactly(const std::set<fs::path>& lie) {
        shutdown();
        std::multiset<std::string> registered;
        for (const host_test::Kept& kept : host_test::keptRecordings(database())) {
            ASSERT_FALSE(kept.files.empty());
            registered.insert(fs::weakly_canonical(kept.files[0].file_path).string());
            for (const corvanta::File& f : kept.files)
                EXPECT_EQ(f.file_path.find("/Trash/"), std::string::npos) << f.file_path << " is queued";
        }
        std::multiset<std::string> expected;
        for (const fs::path& each : lie) expected.insert(fs::weakly_canonical(each).string());
        EXPECT_EQ(registered, expected);
    }

    // Into this home's Trash as a file manager puts it there.
    void intoTheTrash(const fs::path& item) {
        fs::create_directories(trash() / "files");
        fs::create_directories(trash() / "info");
        fs::rename(item, trash() / "files" / item.filename());
        corvanta_test::writeFile(trash() / "info" / (item.filename().string() + ".trashinfo"),
                                 "[Trash Info]\nPath=" + item.string() + "\nDeletionDate=2024-01-01T12:00:00\n");
    }

    std::set<fs::path> videosIn(const fs::path& where) {
        std::set<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(where, ec))
            if (e.path().extension() == ".mp4") out.insert(e.path());
        return out;
    }

    corvanta_test::TempDir home, scratch;
    std::vector<std::unique_ptr<corvanta_test::TempDir>> runtimes;
    std::unique_ptr<corvanta_test::TestWindow> game;
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<httplib::Client> api;
};

// Two recordings; the folder renamed during a third, renamed again while the
// service is idle, and the folder set now renamed during a fourth; a scan
// and a restart after each. Every recording is one session, where it lies.
TEST_F(RecordingFiles, RenamingTheFolderRegistersNoRecordingTwice) {
    start();
    for (int i = 0; i < 2; ++i) {
        auto stop = record(2s);
        ASSERT_TRUE(stop);
        ASSERT_EQ(stop->status, 200) << stop->body;
    }
    ASSERT_EQ(videosIn(folder()).size(), 2u);
    const fs::path renamed = home.path() / "Movies" / "Renamed";
    const fs::path again = home.path() / "Movies" / "Again";
    const fs::path fourth = home.path() / "Movies" / "Fourth";
    struct Round {
        const char* what;
        std::function<void()> act;
        std::function<std::set<fs::path>()> lie;
    };
    const Round rounds[] = {
        {"renamed during a recording",
         [&] {
             auto stop = record(4s, [&] { fs::rename(folder(), renamed); });
             ASSERT_TRUE(stop);
             EXPECT_EQ(stop->status, 200) << stop->body;
         },
         [&] { return videosIn(renamed); }},
        {"renamed again while the service is idle", [&] { fs::rename(renamed, again); },
         [&] { return videosIn(again); }},
        {"the folder set now renamed during a recording",
         [&] {
             auto stop = record(4s, [&] { fs::rename(folder(), fourth); });
             ASSERT_TRUE(stop);
             EXPECT_EQ(stop->status, 200) << stop->body;
         },
         [&] {
             std::set<fs::path> all = videosIn(again);
             for (const fs::path& each : videosIn(fourth)) all.insert(each);
             return all;
         }},
    };
    size_t recordings = 2;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        round.act();
        recordings = round.lie().size();
        scan();
        storeHoldsExactly(round.lie());
        start();
        holdsNoRecording();
        storeHoldsExactly(round.lie());
        start();
    }
    EXPECT_EQ(recordings, 4u);
}

// What goes into the Trash is deleted: a recording moved there while it
// records ends at once, and is never registered; one moved there after its
// stop, and an older one, have their uploads withdrawn at the next scan.
// The Trash never becomes a recordings folder.
TEST_F(RecordingFiles, ARecordingInTheTrashIsNeverUploaded) {
    start();
    auto stop = record(2s);
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;
    const fs::path older = *videosIn(folder()).begin();
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<std::set<fs::path>()> lie;
    };
    const Step steps[] = {
        {"moved into the Trash while it records",
         [&] {
             host_test::signIn(*api);
             auto started = api->Post("/api/record/start", "", "application/json");
             ASSERT_TRUE(started && started->status == 200);
             std::this_thread::sleep_for(1500ms);
             std::set<fs::path> videos = videosIn(folder());
             videos.erase(older);
             ASSERT_EQ(videos.size(), 1u);
             intoTheTrash(*videos.begin());
             json s;
             ASSERT_TRUE(corvanta_test::waitFor([&] { return (s = recorderStatus()).contains("last_terminal_error"); },
                                                10s))
                 << "it records on into the Trash";
             EXPECT_EQ(s["isRecording"], false);
             holdsNoRecording();
             auto stopped = api->Post("/api/record/stop", "", "application/json");
             ASSERT_TRUE(stopped);
             EXPECT_EQ(stopped->status, 409) << stopped->body;
             EXPECT_NE(stopped->body.find("moved to the Trash while it was written"), std::string::npos)
                 << stopped->body;
         },
         [&] { return std::set<fs::path>{older}; }},
        {"moved into the Trash after its stop",
         [&] {
             auto stopped = record(2s);
             ASSERT_TRUE(stopped);
             ASSERT_EQ(stopped->status, 200) << stopped->body;
             std::set<fs::path> videos = videosIn(folder());
             videos.erase(older);
             ASSERT_EQ(videos.size(), 1u);
             intoTheTrash(*videos.begin());
         },
         [&] { return std::set<fs::path>{older}; }},
        {"an older registered recording trashed", [&] { intoTheTrash(older); }, [] { return std::set<fs::path>{}; }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        scan();
        storeHoldsExactly(step.lie());
        start();
        holdsNoRecording();
        storeHoldsExactly(step.lie());
        const std::string remembered = corvanta_test::readFile(database().parent_path() / "recording_folders.json");
        EXPECT_EQ(remembered.find("Trash"), std::string::npos) << remembered;
        start();
    }
    // Each stays the user's, in the Trash.
    EXPECT_EQ(videosIn(trash() / "files").size(), 3u);
}

// While a recording is written, the user copies its file into another
// recordings folder and a scan comes, or gives it a second name there and
// removes its first. The stop keeps the recording, nothing beside a video
// that lives on is deleted, and through a scan and a restart the store holds
// one session per recording, where its file lies.
TEST_F(RecordingFiles, ACopyOrASecondNameWhileWrittenKeepsTheRecording) {
    start();
    const fs::path other = home.path() / "Movies" / "Other";
    auto setFolder = [&](const fs::path& to) {
        host_test::signIn(*api);
        auto r = api->Post("/api/recordings/path", json{{"path", to.string()}}.dump(), "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
    };
    // A recording in the other folder makes it a recordings folder.
    setFolder(other);
    auto first = record(2s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    std::set<fs::path> lie = videosIn(other);
    ASSERT_EQ(lie.size(), 1u);
    struct Case {
        const char* what;
        std::function<void(const fs::path& written)> during;
        std::function<fs::path(const fs::path& written)> lies;
    };
    const Case cases[] = {
        {"copied into another recordings folder, a scan meanwhile",
         [&](const fs::path& written) {
             fs::copy_file(written, other / "corvanta-20240101-120000.mp4");
             scan();
         },
         [](const fs::path& written) { return written; }},
        {"a second name in another recordings folder, its first removed",
         [&](const fs::path& written) {
             fs::create_hard_link(written, other / "second name.mp4");
             fs::remove(written);
         },
         [&](const fs::path&) { return other / "second name.mp4"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setFolder(folder());
        fs::path written;
        // Halfway, past its first fragment (a key frame every two seconds).
        auto stop = record(6s, [&] {
            const std::set<fs::path> before = lie;
            for (const fs::path& each : videosIn(folder()))
                if (before.count(each) == 0) written = each;
            ASSERT_FALSE(written.empty());
            c.during(written);
        });
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->status, 200) << stop->body;
        const fs::path csv = written.parent_path() / (written.stem().string() + "_input.csv");
        EXPECT_TRUE(fs::exists(csv)) << "the input log of a recording that lives on";
        lie.insert(c.lies(written));
        scan();
        storeHoldsExactly(lie);
        start();
        holdsNoRecording();
        storeHoldsExactly(lie);
        start();
        EXPECT_TRUE(fs::exists(csv)) << "nor by a look";
    }
    EXPECT_TRUE(fs::exists(other / "corvanta-20240101-120000.mp4")) << "the user's copy stays theirs";
}

// The Trash of another file system (a tmpfs of the service's own, mounted
// over the folder the recordings folder lies in, with the room a start asks
// for; only what is written takes memory) is its top-level
// ".Trash-UID": a recording moved there while it records ends at once and
// is never registered. A folder of that name below the top is a folder like
// any other: a recording moved there is followed and kept.
TEST_F(RecordingFiles, OnlyTheTrashAtTheTopOfAFileSystemIsOne) {
    if (!corvanta_test::canMountPrivateTmpfs()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root and mount)";
    const fs::path movies = home.path() / "Movies";
    fs::create_directories(movies);
    runtimes.push_back(std::make_unique<corvanta_test::TempDir>());
    service = ServiceProcess::underMount(runtimes.back()->path(), home.path(),
                                         "mount -t tmpfs -o size=11g corvanta-movies \"$0\"", movies);
    ASSERT_TRUE(service->waitListening(30s)) << service->log();
    api = service->client();
    lookDone();
    const std::string trashName = ".Trash-" + std::to_string(::getuid());
    const fs::path topTrash = movies / trashName / "files";
    const fs::path notATrash = folder() / trashName / "files";
    struct Case {
        const char* what;
        fs::path into;  // as the service sees it
        int status;
    };
    const Case cases[] = {
        {"into the file system's Trash", topTrash, 409},
        {"into a folder of that name below its top", notATrash, 200},
    };
    std::set<fs::path> lie;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<fs::path> before;
        for (const fs::path& each : videosIn(corvanta_test::seenBy(service->pid(), folder())))
            before.insert(each.filename());
        fs::path moved;
        auto stop = record(4s, [&] {
            fs::path written;
            for (const fs::path& each : videosIn(corvanta_test::seenBy(service->pid(), folder())))
                if (before.count(each.filename()) == 0) written = each;
            ASSERT_FALSE(written.empty());
            fs::create_directories(corvanta_test::seenBy(service->pid(), c.into));
            moved = c.into / written.filename();
            fs::rename(written, corvanta_test::seenBy(service->pid(), moved));
        });
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->status, c.status) << stop->body;
        if (c.status == 409) {
            EXPECT_NE(stop->body.find("moved to the Trash while it was written"), std::string::npos) << stop->body;
        } else {
            lie.insert(moved);
        }
        holdsNoRecording();
        scan();
        // The store as the service sees it (its folders lie in its own mount).
        std::multiset<std::string> registered;
        const std::string history = api->Get("/api/uploader/history")->body;
        const json rows = json::parse(history)["history"];
        for (const auto& row : rows)
            if (fs::path(row.value("file_path", "")).extension() == ".mp4")
                registered.insert(row["file_path"].get<std::string>());
        std::multiset<std::string> expected;
        for (const fs::path& each : lie) expected.insert(each.string());
        EXPECT_EQ(registered, expected) << history;
        EXPECT_TRUE(fs::exists(corvanta_test::seenBy(service->pid(), moved))) << "the user's, where they put it";
    }
}

// The recordings folder moved to another file system (a tmpfs mounted in the
// home, seen by the service alone) while a recording writes into it: the
// move copies what was written so far and removes the original, so the
// recording's file is deleted. The recording ends at once and says so; the
// service holds no descriptor of it; nothing is registered, the copy at the
// new place stays as the move left it.
TEST_F(RecordingFiles, AFolderMovedToAnotherFileSystemWhileWrittenEndsItsRecordingAndSaysSo) {
    if (!corvanta_test::canMountPrivateTmpfs()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root and mount)";
    const fs::path disk = home.path() / "usb";
    fs::create_directories(disk);
    runtimes.push_back(std::make_unique<corvanta_test::TempDir>());
    const auto began = std::chrono::steady_clock::now();
    service = ServiceProcess::underMount(runtimes.back()->path(), home.path(),
                                         "mount -t tmpfs -o size=256m corvanta-usb \"$0\"", disk);
    ASSERT_TRUE(service->waitListening(30s)) << service->log();
    EXPECT_LT(std::chrono::steady_clock::now() - began, kListenBound);
    api = service->client();
    lookDone();
    host_test::signIn(*api);
    auto started = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(started && started->status == 200);
    std::this_thread::sleep_for(2500ms);
    const fs::path written = *videosIn(folder()).begin();
    const fs::path seen = corvanta_test::seenBy(service->pid(), folder());
    const corvanta_test::Run mv = corvanta_test::run_program(
        "/bin/mv", {seen.string(), corvanta_test::seenBy(service->pid(), disk).string()}, scratch);
    ASSERT_EQ(mv.exit_code, 0) << mv.err;
    json s;
    ASSERT_TRUE(corvanta_test::waitFor([&] { return (s = recorderStatus()).contains("last_terminal_error"); }, 10s))
        << "it records on into a deleted file";
    EXPECT_EQ(s["isRecording"], false);
    holdsNoRecording();
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 409) << stop->body;
    EXPECT_NE(stop->body.find("deleted while it was written (removed, or moved to another disk)"), std::string::npos)
        << stop->body;
    EXPECT_TRUE(fs::exists(corvanta_test::seenBy(service->pid(), disk / "CorvantaCaptures" / written.filename())));
    scan();
    storeHoldsExactly({});
    start();
    storeHoldsExactly({});
}

// The store is held locked over the start-up; a recording of that run stops
// unregistered, and the user deletes it before the store opens: the service
// lets go of it at once (its space is free), and registers nothing once
// the store opens.
TEST_F(RecordingFiles, ARecordingDeletedWhileItsRegistrationWaitsForTheStoreFreesItsSpace) {
    start();
    shutdown();
    corvanta_test::ChildProcess holder({"/usr/bin/sqlite3", database().string()});
    ASSERT_TRUE(holder.started()) << "the sqlite3 tool (Debian's sqlite3) is not installed";
    ASSERT_TRUE(holder.writeStdin("BEGIN EXCLUSIVE;\nSELECT 'held';\n"));
    std::string line;
    ASSERT_TRUE(holder.readLine(line, 10s));
    ASSERT_EQ(line, "held");
    start({}, {}, {}, -1, false);
    auto stop = record(2s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 409) << stop->body;
    EXPECT_NE(stop->body.find("is registered as soon as the state store opens"), std::string::npos) << stop->body;
    const fs::path mp4 = host_test::onlyRecording(folder());
    ASSERT_FALSE(mp4.empty());
    fs::remove(mp4);
    holdsNoRecording();
    holder.closeStdin();
    EXPECT_EQ(holder.wait(10s), 0);
    EXPECT_TRUE(corvanta_test::waitFor([&] {
        return service->log().find("recording(s) left unregistered while the state store was not open") !=
               std::string::npos;
    })) << service->log();
    storeHoldsExactly({});
}

// A recording killed mid-way, left unregistered, as the folder's one real
// recording; and beside it what may stall or fool a start-up: a FIFO where
// its session file belongs, a link named like a recording (to another
// user's video) with a session file naming another owner and game, a
// session file far larger than any of ours naming them too, the recording
// under thirty thousand more names (hard links: one file, whose look takes
// seconds), and leftovers of a kill before the first fragment, one of them
// held open for writing by a process whose descriptors the service cannot
// read (it runs as another user). The service listens at once and is not
// fooled: what is ours is registered as what it is, once, nothing else, and
// nothing is removed that another process writes.
TEST_F(RecordingFiles, NothingInARecordingsFolderStallsOrFoolsTheStartUp) {
    // The real recording, killed: its video, input log and session file.
    start();
    host_test::signIn(*api);
    auto started = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(started && started->status == 200);
    std::this_thread::sleep_for(3s);
    kill(service->pid(), SIGKILL);
    EXPECT_EQ(service->wait(10s), 128 + SIGKILL);
    const fs::path killed = host_test::onlyRecording(folder());
    ASSERT_FALSE(killed.empty());
    const fs::path stem = killed.parent_path() / killed.stem();
    json told = json::parse(corvanta_test::readFile(stem.string() + "_session.json"), nullptr, false);
    const fs::path templateVideo = scratch / "video.mp4";
    fs::copy_file(killed, templateVideo);
    // The store as the kill left it (it issued the recording's identity), afresh for each case.
    const fs::path storeAfterKill = scratch / "Library";
    fs::copy(home.path() / "Library", storeAfterKill, fs::copy_options::recursive);
    fs::remove_all(folder());

    const std::string header = "frame_number,timestamp,event_type,event_args\n";
    // The recording's own session file, telling another owner and game.
    ASSERT_TRUE(told.is_object());
    told["owner_id"] = "mallory";
    told["game_name"] = "Not Yours";
    const std::string theirs = told.dump();
    struct Case {
        const char* what;
        std::function<void(const fs::path& video)> plant;  // `video`: where the real recording lies
        bool asAnotherUser;
        size_t sessions;
        std::vector<std::string> stay, gone;  // names in the folder after the look
    };
    std::unique_ptr<corvanta_test::ChildProcess> writer;
    const std::string video = "corvanta-20240101-120000.mp4";
    const Case cases[] = {
        {"a FIFO where the video's session file belongs",
         [&](const fs::path& v) { ASSERT_EQ(::mkfifo((v.parent_path() / "corvanta-20240101-120000_session.json").c_str(), 0600), 0); },
         false, 1, {video, "corvanta-20240101-120000_session.json"}, {}},
        {"a link named like a recording, to another's video, with a session file naming them",
         [&](const fs::path& v) {
             fs::remove(v);
             fs::create_directories(home.path() / "elsewhere");
             fs::copy_file(templateVideo, home.path() / "elsewhere" / "theirs.mp4");
             fs::create_symlink(home.path() / "elsewhere" / "theirs.mp4", v);
             corvanta_test::writeFile(v.parent_path() / "corvanta-20240101-120000_session.json", theirs);
         },
         false, 0, {video, "corvanta-20240101-120000_session.json"}, {}},
        {"a session file larger than any of ours, naming another owner and game",
         [&](const fs::path& v) {
             corvanta_test::writeFile(v.parent_path() / "corvanta-20240101-120000_session.json",
                                      theirs + std::string(200000, ' '));
         },
         false, 1, {video, "corvanta-20240101-120000_session.json"}, {}},
        {"the recording under thirty thousand more names",
         [&](const fs::path& v) {
             for (int n = 2; n <= 30001; ++n)
                 fs::create_hard_link(v, v.parent_path() / ("corvanta-20240101-120000-" + std::to_string(n) + ".mp4"));
         },
         false, 1, {video, "corvanta-20240101-120000-30001.mp4"}, {}},
        {"a leftover held open by a process whose descriptors the service cannot read",
         [&](const fs::path& v) {
             for (const char* stem : {"corvanta-20240101-130000", "corvanta-20240101-140000"}) {
                 corvanta_test::writeFile(v.parent_path() / (std::string(stem) + ".mp4"), "");
                 corvanta_test::writeFile(v.parent_path() / (std::string(stem) + "_input.csv"), header);
             }
             writer = std::make_unique<corvanta_test::ChildProcess>(std::vector<std::string>{
                 "/bin/sh", "-c", "exec 3>>\"$0\"; echo ready; read line", (v.parent_path() / "corvanta-20240101-130000.mp4").string()});
             std::string ready;
             ASSERT_TRUE(writer->readLine(ready, 10s));
         },
         true, 1,
         {video, "corvanta-20240101-130000.mp4", "corvanta-20240101-130000_input.csv"},
         {"corvanta-20240101-140000.mp4", "corvanta-20240101-140000_input.csv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home.path() / "Library");
        fs::copy(storeAfterKill, home.path() / "Library", fs::copy_options::recursive);
        fs::remove_all(folder());
        fs::create_directories(folder());
        const fs::path v = folder() / video;
        fs::copy_file(templateVideo, v);
        c.plant(v);
        if (c.asAnotherUser) {
            if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the service as another user";
            fs::create_directories(home.path() / "tmp");
            ASSERT_EQ(corvanta_test::run_program("/bin/chown", {"-R", "65534:65534", home.str()}, scratch).exit_code, 0);
            // The writer stays root's: its descriptors are out of the service's reach.
            start({"TMPDIR=" + (home.path() / "tmp").string()},
                  {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                   corvanta_test::builtProgram("corvanta-core").string()},
                  "/usr/bin/setpriv", 65534);
        } else {
            start();
        }
        holdsNoRecording();
        for (const std::string& name : c.stay) EXPECT_TRUE(fs::exists(fs::symlink_status(folder() / name))) << name;
        for (const std::string& name : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / name))) << name;
        shutdown();
        writer.reset();
        const std::vector<host_test::Kept> kept = host_test::keptRecordings(database());
        ASSERT_EQ(kept.size(), c.sessions);
        for (const host_test::Kept& k : kept) {
            EXPECT_EQ(fs::path(k.files[0].file_path).parent_path(), folder());
            EXPECT_NE(k.session.owner_id, "mallory");
            EXPECT_NE(k.session.game_name, "Not Yours");
        }
    }
}

}  // namespace
