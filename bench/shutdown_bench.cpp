// Shutdown benchmark: how long corvanta-core's service mode (the tests'
// service driver, with the uploader on the tests' local cloud API and object
// store over TLS) takes from POST /shutdown to its exit while a peer is
// silent in the middle of an upload, beside the same service shut down with
// nothing under way (the reference). Production settings throughout: the
// cloud API's 15 s time-out, the storage's 15/60/60 s, parts of 100 MiB.
//   shutdown_bench <service_driver> [runs]
// Each row is the median of `runs` (3 by default); the goal is 2 s.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "service/host/service_process.h"
#include "service/store/sqlite_state.h"
#include "support/test_env.h"
#include "support/upload_peers.h"

namespace {

using namespace std::chrono_literals;
using corvanta_test::StoreFault;

std::FILE* errors = stderr;

struct Scenario {
    const char* name;
    uint64_t fileBytes;  // 0: nothing registered
    // Sets the silence up before the service starts; may name another API endpoint.
    std::function<std::string(corvanta_test::CloudApi&, corvanta_test::ObjectStore&, corvanta_test::SilentPeer&)>
        arrange;
    // True once the upload is stuck on the silent peer.
    std::function<bool(corvanta_test::CloudApi&, corvanta_test::ObjectStore&, corvanta_test::SilentPeer&)> stuck;
};

// One run: the service up, signed in, the uploader woken; once it is stuck,
// POST /shutdown and the time until the process has exited. -1 on failure.
double runOnce(const std::string& driver, const corvanta_test::TestPki& pki, const Scenario& s) {
    corvanta_test::ObjectStore objects(pki.serverPem, pki.serverKey, corvanta_test::ObjectStore::Retention::CountOnly);
    corvanta_test::CloudApi api(pki.serverPem, pki.serverKey, &objects);
    corvanta_test::SilentPeer silent;
    const std::string user = "bench-user-0123456789";
    const std::string token = host_test::testToken(user);
    api.setExpectedToken(token);
    api.setUserId(user);
    std::string endpoint = s.arrange(api, objects, silent);
    if (endpoint.empty()) endpoint = api.endpoint();

    corvanta_test::TempDir runtime, home;
    if (s.fileBytes > 0) {
        const auto dbDir = home / "Library" / "Application Support" / "Corvanta";
        std::filesystem::create_directories(dbDir);
        const auto video = home / "bench.mp4";
        {
            std::FILE* f = std::fopen(video.c_str(), "wb");
            if (!f) return -1;
            std::fclose(f);
        }
        std::filesystem::resize_file(video, s.fileBytes);
        std::filesystem::last_write_time(video, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        corvanta::SQLiteState store;
        std::string error;
        if (!store.initialize(dbDir / "upload_state.db", error)) return -1;
        const auto session = store.createSession("bench-session", "o", "Bench", "bench", "", 0, "", "", "");
        store.addFile(session, "mp4", video, true, "pending");
        store.endSession(session, 0);
        store.shutdown();
    }

    host_test::ServiceProcess service(runtime.path(), {"HOME=" + home.str(), "SSL_CERT_FILE=" + pki.caPem.string()},
                                      "0", {endpoint}, driver);
    if (!service.waitListening()) return -1;
    auto client = service.client();
    const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
    const nlohmann::json signIn{{"token", token}};
    if (!client->Post("/auth/token", signIn.dump(), "application/json")) return -1;
    if (s.fileBytes > 0) {
        client->Post("/api/uploader/action", bearer, R"({"action":"wakeup"})", "application/json");
        if (!corvanta_test::waitFor([&] { return s.stuck(api, objects, silent); }, 60s)) {
            std::fprintf(errors, "%s: never got stuck\n%s\n", s.name, service.log().c_str());
            return -1;
        }
    }
    const double start = bench::now_s();
    if (!client->Post("/shutdown", "", "application/json")) return -1;
    if (service.wait(120s) != 0) return -1;
    return bench::now_s() - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: shutdown_bench <service_driver> [runs]\n");
        return 64;
    }
    const std::string driver = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    signal(SIGPIPE, SIG_IGN);
    // The services say where they listen on standard error; only our own
    // complaints go to the terminal.
    const int terminal = ::dup(STDERR_FILENO);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (terminal < 0 || quiet < 0 || ::dup2(quiet, STDERR_FILENO) < 0) return 1;
    errors = ::fdopen(terminal, "w");
    corvanta_test::TempDir work;
    corvanta_test::TestPki pki;
    std::string error;
    if (!corvanta_test::makeTestPki(work, pki, error)) {
        std::fprintf(errors, "shutdown_bench: %s\n", error.c_str());
        return 1;
    }
    using Api = corvanta_test::CloudApi;
    using Store = corvanta_test::ObjectStore;
    using Silent = corvanta_test::SilentPeer;
    auto none = [](Api&, Store&, Silent&) { return std::string(); };
    auto held = [](Api& api, Store&, Silent&) { return api.waitHeld(0ms); };
    const uint64_t small = 8 << 20, large = (uint64_t{100} << 20) + 1;
    const Scenario scenarios[] = {
        {"nothing under way (reference)", 0, none, nullptr},
        {"cloud API holds the URL request", small,
         [](Api& api, Store&, Silent&) {
             api.hold("/auth/presigned-url");
             return std::string();
         },
         held},
        {"cloud API never finishes TLS", small,
         [](Api&, Store&, Silent& silent) { return "https://127.0.0.1:" + std::to_string(silent.port()) + "/v1"; },
         [](Api&, Store&, Silent& silent) { return silent.waitConnected(0ms); }},
        {"storage stops reading a PUT", small,
         [](Api&, Store& objects, Silent&) {
             objects.script({StoreFault::Kind::Stall, 0, 65536, 0});
             return std::string();
         },
         [](Api&, Store& objects, Silent&) { return objects.bodyBytesReceived() >= 65536; }},
        {"storage never finishes TLS", small,
         [](Api& api, Store&, Silent& silent) {
             api.script("/auth/presigned-url",
                        {200, nlohmann::json{{"presigned_url", "https://127.0.0.1:" + std::to_string(silent.port()) +
                                                                   "/bucket/k?X-Sig=s"}}
                                  .dump()});
             return std::string();
         },
         [](Api&, Store&, Silent& silent) { return silent.waitConnected(0ms); }},
        {"cloud API holds a part URL and the abort", large,
         [](Api& api, Store&, Silent&) {
             api.hold("/auth/multipart/part-url");
             api.hold("/auth/multipart/abort");
             return std::string();
         },
         held},
    };
    std::printf("POST /shutdown to exit, median of %d runs; goal 2 s\n", runs);
    std::printf("%-44s %10s %10s\n", "while", "seconds", "x ref");
    double reference = 0;
    bool ok = true;
    for (const auto& s : scenarios) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            const double t = runOnce(driver, pki, s);
            if (t < 0) ok = false;
            times.push_back(t);
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        if (reference == 0) reference = median;
        std::printf("%-44s %10.2f %10.2f\n", s.name, median, reference > 0 ? median / reference : 0.0);
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
