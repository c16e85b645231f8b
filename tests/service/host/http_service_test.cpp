// The service mode of the real corvanta-core: start-up and shutdown order,
// a port already taken, a second instance, and the termination signals.
// Each case runs the binary with its own HOME, TMPDIR and runtime directory
// on a port the system chooses.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "service/host/service_process.h"
#include "service/store/sqlite_state.h"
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
