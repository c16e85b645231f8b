#include "support/test_env.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvanta_test {

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("corvanta-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
}

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

static bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

bool haveDisplay() { return envSet("DISPLAY"); }
bool haveAudioServer() { return envSet("PULSE_SERVER"); }
bool onPipeWire() {
    const char* v = std::getenv("CORVANTA_TEST_AUDIO_SERVER");
    return v != nullptr && std::string(v) == "pipewire";
}
void usePeerSet() {
    static const bool done = [] {
        // "id:1,slots:1"
        const char* group = std::getenv("CTEST_RESOURCE_GROUP_0_PEERS");
        if (group == nullptr || std::strncmp(group, "id:", 3) != 0) return false;
        const std::string id(group + 3, std::strcspn(group + 3, ","));
        for (const char* name : {"DISPLAY", "PULSE_SERVER", "CORVANTA_PIPEWIRE_SERVER"}) {
            const std::string key = "CORVANTA_PEERS_" + id + "_" + name;
            const char* value = std::getenv(key.c_str());
            if (value != nullptr && *value != '\0') setenv(name, value, 1);
            else unsetenv(name);
        }
        return true;
    }();
    (void)done;
}
bool strictPeers() {
    const char* v = std::getenv("CORVANTA_TEST_STRICT");
    return v != nullptr && std::string(v) == "1";
}

std::filesystem::path builtProgram(const std::string& name) {
    return std::filesystem::path(CORVANTA_BINARY_DIR) / name;
}

std::vector<std::string> fakePasswordDatabase(const TempDir& dir, const std::string& home) {
    // Debian's multiarch folder of the architecture this test was built for.
    const std::string architecture = CORVANTA_LIBRARY_ARCHITECTURE;
    const std::string library =
        architecture.empty() ? "/usr/lib/libnss_wrapper.so" : "/usr/lib/" + architecture + "/libnss_wrapper.so";
    if (!std::filesystem::exists(library)) return {};
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    // Another user's entry, so that the file is never empty.
    std::string passwd = "someone:x:4242:4242::/home/someone:/bin/sh\n";
    if (!home.empty()) passwd += "tester:x:" + uid + ":" + gid + "::" + home + ":/bin/sh\n";
    writeFile(dir / "passwd", passwd);
    writeFile(dir / "group", "tester:x:" + gid + ":\nsomeone:x:4242:\n");
    return {"LD_PRELOAD=" + library, "NSS_WRAPPER_PASSWD=" + (dir / "passwd").string(),
            "NSS_WRAPPER_GROUP=" + (dir / "group").string()};
}

long residentKiB() { return residentKiB(::getpid()); }

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

bool makeRoomForDescriptors(size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

ScopedDescriptorLimit::ScopedDescriptorLimit(size_t soft) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    old_ = limit.rlim_cur;
    limit.rlim_cur = std::min<rlim_t>(soft, limit.rlim_max);
    set_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() {
    rlimit limit{};
    if (!set_ || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = old_;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace corvanta_test
