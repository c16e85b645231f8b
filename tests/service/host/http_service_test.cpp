// The service mode of the real corvanta-core: start-up and shutdown order,
// a port already taken, a second instance, and the termination signals;
// sign-in tokens that are refused; what a machine without an audio server,
// without a display, or with a home it cannot write is told.
// Each case runs the binary with its own HOME, TMPDIR and runtime directory
// on a port the system chooses.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "service/host/service_process.h"
#include "service/store/sqlite_state.h"
#include "support/full_disk.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using host_test::ServiceProcess;
using namespace std::chrono_literals;
using nlohmann::json;

size_t at(const std::string& text, const std::string& needle) {
    const size_t pos = text.find(needle);
    EXPECT_NE(pos, std::string::npos) << "missing: " << needle;
    return pos;
}

TEST(HttpService, StartsServesAndShutsDownInOrder) {
    corvanta_test::TempDir runtime;
    ServiceProcess service(runtime.path());
    ASSERT_TRUE(service.waitListening()) << service.log();
    auto api = service.client();

    auto ping = api->Get("/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    EXPECT_EQ(json::parse(ping->body), json::parse(R"({"busy":false,"pendingUploads":0,"recording":false,"uploading":false})"));

    // The service's own hooks answer behind the routes.
    auto targets = api->Get("/api/monitor/targets");
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->status, 200);
    EXPECT_EQ(targets->body, "[]");
    auto status = api->Get("/api/recorder/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(json::parse(status->body).at("phase"), "idle");

    auto bye = api->Post("/shutdown", "", "application/json");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->status, 200);
    EXPECT_EQ(service.wait(20s), 0);

    const std::string log = service.log();
    const size_t starting = at(log, "corvanta-core (Linux) starting");
    const size_t uploader = at(log, R"({"event":"uploader.start","status":"ok"})");
    const size_t listening = at(log, "mac-service: shared HttpServer listening on 127.0.0.1:" +
                                         std::to_string(service.port()));
    const size_t requested = at(log, "http.shutdown_requested");
    const size_t stopped = at(log, "mac-service: stopped");
    EXPECT_LT(starting, uploader);
    EXPECT_LT(uploader, listening);
    EXPECT_LT(listening, requested);
    EXPECT_LT(requested, stopped);
    EXPECT_EQ(log.find("CORVANTA_SESSION_SECRET not set"), std::string::npos);
    EXPECT_EQ(log.find(host_test::kSecret), std::string::npos);  // the secret never reaches the log

    // The state store was created and closed cleanly.
    corvanta::SQLiteState state;
    std::string err;
    ASSERT_TRUE(state.initialize(service.database(), err)) << err;
    EXPECT_EQ(state.getPendingFileCount(), 0);
}

// A state database that cannot be opened: logged, and the service serves on.
TEST(HttpService, UnopenableDatabaseStillServes) {
    corvanta_test::TempDir runtime, home;
    // Where the database's folder should be, a file: it cannot be created.
    std::filesystem::create_directories(home / "Library" / "Application Support");
    corvanta_test::writeFile(home / "Library" / "Application Support" / "Corvanta", "not a folder");
    ServiceProcess service(runtime.path(), {"HOME=" + home.str()});
    ASSERT_TRUE(service.waitListening()) << service.log();
    const std::string log = service.log();
    EXPECT_NE(log.find("mac-service: SQLite init failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find("uploader init failed"), std::string::npos);  // the uploader is not tried
    auto targets = service.client()->Get("/api/monitor/targets");
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->status, 200);
    kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(20s), 0);
}

TEST(HttpService, MissingSecretIsLoggedAndSecretRoutesRefuse) {
    corvanta_test::TempDir runtime;
    ServiceProcess service(runtime.path(), {"CORVANTA_SESSION_SECRET="});
    ASSERT_TRUE(service.waitListening()) << service.log();
    EXPECT_NE(service.log().find("mac-service: CORVANTA_SESSION_SECRET not set \u2014 session-secret endpoints will "
                                 "reject. UI normally injects it."),
              std::string::npos);
    auto api = service.client();
    auto health = api->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_NE(health->status, 200);
    kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(20s), 0);
}

// A port already taken: one clear line on standard error, the ERROR line in
// the log, exit code 1, and no claim of listening.
TEST(HttpService, PortAlreadyTakenFailsAtOnce) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    corvanta_test::TempDir runtime, home, dir;
    corvanta_test::ScopedEnv e1("XDG_RUNTIME_DIR", runtime.str().c_str());
    corvanta_test::ScopedEnv e1b("CORVANTA_TEST_LOCK_DIR", runtime.str().c_str());
    corvanta_test::ScopedEnv e2("HOME", home.str().c_str());
    corvanta_test::ScopedEnv e3("CORVANTA_HTTP_PORT", port.c_str());
    corvanta_test::ScopedEnv e4("CORVANTA_SESSION_SECRET", host_test::kSecret);
    const corvanta_test::Run r =
        corvanta_test::run_program(corvanta_test::builtProgram("corvanta-core").string(), {}, dir);
    close(fd);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("corvanta-core: cannot serve on 127.0.0.1:" + port + " (is the port in use?); log: ", 0), 0u)
        << r.err;
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(runtime / "CorVanta/logs"))
        log += corvanta_test::readFile(entry.path());
    EXPECT_NE(log.find("mac-service: HttpServer failed to start on 127.0.0.1:" + port), std::string::npos) << log;
    EXPECT_EQ(log.find("listening on"), std::string::npos);
}

TEST(HttpService, SecondInstanceIsRefusedByTheLock) {
    corvanta_test::TempDir runtime;
    ServiceProcess first(runtime.path());
    ASSERT_TRUE(first.waitListening()) << first.log();
    ServiceProcess second(runtime.path());
    EXPECT_EQ(second.wait(20s), 1);
    EXPECT_NE(first.log().find("Another corvanta-core instance is already running; exiting"), std::string::npos);
    // The first one serves on.
    auto ping = first.client()->Get("/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
}

// A second service on the same port with a lock directory of its own (as a
// private /tmp gives it) cannot share the port: it exits 1, and every
// request still reaches the first.
TEST(HttpService, ASecondServiceOnThePortExitsOne) {
    corvanta_test::TempDir firstRuntime, secondRuntime;
    ServiceProcess first(firstRuntime.path());
    ASSERT_TRUE(first.waitListening()) << first.log();
    ServiceProcess second(secondRuntime.path(), {}, std::to_string(first.port()));
    EXPECT_EQ(second.wait(20s), 1);
    EXPECT_NE(second.log().find("HttpServer failed to start on 127.0.0.1:" + std::to_string(first.port())),
              std::string::npos)
        << second.log();
    for (int i = 0; i < 20; ++i) {
        auto health = first.client()->Get("/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
    }
}

TEST(HttpService, TerminationSignalsShutDownInOrder) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        corvanta_test::TempDir runtime;
        ServiceProcess service(runtime.path());
        ASSERT_TRUE(service.waitListening()) << service.log();
        kill(service.pid(), signal);
        EXPECT_EQ(service.wait(20s), 0);
        const std::string log = service.log();
        EXPECT_LT(at(log, "mac-service: signal " + std::to_string(signal) + ", shutting down"),
                  at(log, "mac-service: stopped"));
    }
}

}  // namespace

namespace {

// Signed in as the desktop application does, with a token that is good for an hour.
void signIn(httplib::Client& api) {
    const json token = {{"token", host_test::testToken("e2e-user")}};
    auto auth = api.Post("/auth/token", token.dump(), "application/json");
    ASSERT_TRUE(auth);
    ASSERT_EQ(auth->status, 200) << auth->body;
}

std::vector<std::string> blockerCodes(const json& report) {
    std::vector<std::string> codes;
    for (const auto& b : report["blockers"]) codes.push_back(b["code"]);
    return codes;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A token that cannot sign anybody in (not a JWT, no readable expiry, or
// expired) is refused on both sign-in routes with a clear error and its
// status; nobody is signed in by it, and whoever was stays so.
TEST(HttpService, SignInRefusesATokenThatCannotSignAnybodyIn) {
    corvanta_test::TempDir runtime;
    ServiceProcess service(runtime.path());
    ASSERT_TRUE(service.waitListening()) << service.log();
    auto api = service.client();
    const long now = static_cast<long>(std::time(nullptr));
    const std::string header = corvanta_test::base64Url(R"({"alg":"none","typ":"JWT"})");
    const std::string expired =
        header + "." + corvanta_test::base64Url(R"({"sub":"late","exp":)" + std::to_string(now - 60) + "}") + ".c2ln";
    const std::string badExpiry = header + "." + corvanta_test::base64Url(R"({"sub":"x","exp":"tomorrow"})") + ".c2ln";
    struct Case {
        const char* what;
        std::string token;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"not a JWT", "abc", 400, "TOKEN_NOT_JWT"},
        {"expired", expired, 401, "TOKEN_EXPIRED"},
        {"an expiry that is no number", badExpiry, 400, "TOKEN_BAD_EXPIRY"},
    };
    auto signedIn = [&] {
        auto health = api->Get("/health");
        return health && health->status == 200 && json::parse(health->body)["authenticated"] == true;
    };
    for (const bool before : {false, true}) {
        if (before) signIn(*api);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (before ? ", someone signed in" : ""));
            auto token = api->Post("/auth/token", json{{"token", c.token}}.dump(), "application/json");
            ASSERT_TRUE(token);
            EXPECT_EQ(token->status, c.status) << token->body;
            json body = json::parse(token->body);
            EXPECT_EQ(body["success"], false);
            EXPECT_EQ(body["code"], c.code);
            EXPECT_EQ(body["error"].get<std::string>().rfind("Sign-in refused: ", 0), 0u) << body;

            auto bearer = api->Post("/api/auth", httplib::Headers{{"Authorization", "Bearer " + c.token}}, "",
                                    "application/json");
            ASSERT_TRUE(bearer);
            EXPECT_EQ(bearer->status, c.status) << bearer->body;
            body = json::parse(bearer->body);
            EXPECT_EQ(body["success"], false);
            EXPECT_EQ(body["code"], c.code);
            EXPECT_EQ(body["message"].get<std::string>().rfind("Sign-in refused: ", 0), 0u) << body;
            EXPECT_EQ(signedIn(), before);
        }
    }
    const std::string log = service.log();
    EXPECT_NE(log.find(R"("path":"/auth/token","status":"refused","reason":"TOKEN_EXPIRED")"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(expired), std::string::npos);  // no token reaches the log
    kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(20s), 0);
}

// No audio server: turning the microphone on is refused, and says that
// recordings are video only; the configuration stays off, and what does not
// need the microphone still goes through.
TEST(HttpService, WithoutAnAudioServerTheMicrophoneIsNotTurnedOn) {
    corvanta_test::TempDir runtime;
    ServiceProcess service(runtime.path(), {"PULSE_SERVER=unix:" + (runtime.path() / "no-server").string()});
    ASSERT_TRUE(service.waitListening()) << service.log();
    auto api = service.client();
    signIn(*api);
    auto on = api->Post("/api/audio/mic-config", R"({"enabled":true,"muted":true})", "application/json");
    ASSERT_TRUE(on);
    EXPECT_EQ(on->status, 409) << on->body;
    const json body = json::parse(on->body);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["reason"], "AUDIO_UNAVAILABLE");
    EXPECT_NE(body["message"].get<std::string>().find("video only"), std::string::npos) << body;
    EXPECT_EQ(body["config"]["enabled"], false);
    EXPECT_EQ(body["config"]["muted"], false);

    auto bitrate = api->Post("/api/audio/mic-config", R"({"aacBitrateBps":96000})", "application/json");
    ASSERT_TRUE(bitrate);
    EXPECT_EQ(bitrate->status, 200) << bitrate->body;
    auto status = api->Get("/api/recorder/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->body)["micEnabled"], false);
    kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(20s), 0);
}

// No X display: a start says so, with what to do about it on X, not that
// no game was found; the environment check blocks for the same reason.
TEST(HttpService, WithoutADisplayAStartSaysSo) {
    corvanta_test::TempDir runtime;
    ServiceProcess service(runtime.path(), {"DISPLAY="});
    ASSERT_TRUE(service.waitListening()) << service.log();
    auto api = service.client();
    signIn(*api);
    auto put = api->Put("/api/monitor/targets", R"({"targets":[{"name":"Clock","exe":"xclock"}]})",
                        "application/json");
    ASSERT_TRUE(put);
    auto start = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 409) << start->body;
    const json body = json::parse(start->body);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["reason"], "WGC_NOT_SUPPORTED: the X display cannot be opened (DISPLAY=unset)");
    EXPECT_EQ(body["ui_error"]["title"], "Can't capture the X display");
    EXPECT_NE(body["ui_error"]["message"].get<std::string>().find("DISPLAY names its X display"), std::string::npos);
    auto check = api->Get("/api/environment/check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, 409);
    EXPECT_TRUE(contains(blockerCodes(json::parse(check->body)), "SCREEN_RECORDING_DENIED")) << check->body;
    kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(20s), 0);
}

// The uploader's scan answers at once whatever the recordings folder holds
// (here twenty thousand files named like recordings that are none): the
// look runs on a thread of its own, the uploader's status says when it is
// done and what it passed over, and the log says that in one line, not one
// per file.
TEST(HttpService, AScanAnswersAtOnceAndCountsWhatItPassesOverInOneLine) {
    corvanta_test::TempDir runtime, home;
    const std::filesystem::path folder = home / "Movies" / "CorvantaCaptures";
    std::filesystem::create_directories(folder);
    const std::filesystem::path junk = folder / "corvanta-20240101-000000.mp4";
    corvanta_test::writeFile(junk, "not a recording");
    constexpr int kNames = 20000;
    for (int n = 1; n < kNames; ++n)
        std::filesystem::create_hard_link(junk, folder / ("corvanta-20240102-000000-" + std::to_string(n) + ".mp4"));
    ServiceProcess service(runtime.path(), {"HOME=" + home.str()});
    ASSERT_TRUE(service.waitListening()) << service.log();
    ASSERT_TRUE(corvanta_test::waitFor(
        [&] { return service.log().find("the start-up look at the recordings folders is done") != std::string::npos; },
        120s));
    auto api = service.client();
    const json token = {{"token", host_test::testToken("scan-user")}};
    auto auth = api->Post("/auth/token", token.dump(), "application/json");
    ASSERT_TRUE(auth && auth->status == 200);
    const size_t mark = service.log().size();

    const auto began = std::chrono::steady_clock::now();
    auto scan = api->Post("/api/uploader/action", R"({"action":"scan"})", "application/json");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->status, 200) << scan->body;
    EXPECT_EQ(json::parse(scan->body).value("looking", false), true) << scan->body;
    // The look itself takes seconds here; the answer does not wait for it.
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    json scanState;
    ASSERT_TRUE(corvanta_test::waitFor(
        [&] {
            auto status = api->Get("/api/uploader/status");
            scanState = status && status->status == 200 ? json::parse(status->body).value("scan", json()) : json();
            return scanState.is_object() && scanState.value("done", false) && !scanState.value("looking", true);
        },
        120s))
        << scanState.dump();
    EXPECT_EQ(scanState["skipped"], kNames);
    EXPECT_EQ(scanState["registered"], 0);
    EXPECT_EQ(scanState["error"], "");
    const std::string said = service.log().substr(mark);
    EXPECT_NE(said.find("mac-service: the scan's look at the recordings folders is done (0 registered"),
              std::string::npos)
        << said;
    size_t lines = 0;
    for (size_t at = said.find("corvanta-2024010"); at != std::string::npos; at = said.find("corvanta-2024010", at + 1))
        ++lines;
    EXPECT_EQ(lines, 0u) << "a line per file";
    EXPECT_NE(said.find("the look passed over " + std::to_string(kNames) + " video(s) in the recordings folders: " +
                        std::to_string(kNames) + " not recordings of ours"),
              std::string::npos)
        << said.substr(0, 2000);
    EXPECT_LT(said.size(), 20000u);
    auto bye = api->Post("/shutdown", "", "application/json");
    EXPECT_TRUE(bye);
    EXPECT_EQ(service.wait(30s), 0);
}

// A home that cannot be written (a read-only mount, in a mount namespace of
// the service's own): the store does not open and no recording could be
// kept; the environment check says both and is not ok.
TEST(HttpService, AHomeThatCannotBeWrittenIsNotOk) {
    if (!corvanta_test::canMountPrivateTmpfs()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root and mount)";
    corvanta_test::TempDir runtime, home;
    auto service =
        ServiceProcess::underMount(runtime.path(), home.path(), "mount -t tmpfs -o ro,size=64k corvanta-ro \"$0\"",
                                   home.path());
    ASSERT_TRUE(service->waitListening()) << service->log();
    EXPECT_NE(service->log().find("mac-service: SQLite init failed: "), std::string::npos);
    auto check = service->client()->Get("/api/environment/check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, 409) << check->body;
    const json report = json::parse(check->body);
    EXPECT_EQ(report["ok"], false);
    const auto codes = blockerCodes(report);
    EXPECT_TRUE(contains(codes, "OUTPUT_PATH_NOT_WRITABLE")) << check->body;
    EXPECT_TRUE(contains(codes, "STATE_STORE_UNAVAILABLE")) << check->body;
    for (const auto& b : report["blockers"]) {
        if (b["code"] == "OUTPUT_PATH_NOT_WRITABLE") {
            EXPECT_NE(b["message"].get<std::string>().find((home.path() / "Movies").string()), std::string::npos);
        }
    }
    kill(service->pid(), SIGTERM);
    EXPECT_EQ(service->wait(20s), 0);
}

}  // namespace
