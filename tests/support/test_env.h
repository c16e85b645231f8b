#pragma once
// Shared test helpers: temporary directories, environment, bounded waits and
// the X/PulseAudio guards.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvanta_test {

// A fresh directory under the system temporary directory, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with a null value, unsets) an environment variable for the
// object's lifetime, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Polls until the predicate holds or the limit passes (a generous limit: it
// only bounds a failing test, nothing is measured).
bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents);

// True when the test command provided the peer (DISPLAY / PULSE_SERVER).
bool haveDisplay();
bool haveAudioServer();
// The audio server is PipeWire's pipewire-pulse (a test's PipeWire twin).
bool onPipeWire();
// Points DISPLAY, PULSE_SERVER and CORVANTA_PIPEWIRE_SERVER at the set of
// peers ctest gave this test (CTEST_RESOURCE_GROUP_0_PEERS), once, before
// main(); without a set given, the addresses stay as they are.
void usePeerSet();
// The test command sets CORVANTA_TEST_STRICT=1: then a missing peer is a
// failure rather than a skip, so CI cannot pass by skipping.
bool strictPeers();

// Path of a program built in this tree (for example "corvanta-core").
std::filesystem::path builtProgram(const std::string& name);

// A password database of the test's own for a child process, through
// nss_wrapper (LD_PRELOAD; Debian's libnss-wrapper): this user's entry names
// `home`, or there is no entry for this user when `home` is empty. The
// files go into `dir`. Environment entries for ChildProcess or ScopedEnv;
// empty when nss_wrapper is not installed.
std::vector<std::string> fakePasswordDatabase(const TempDir& dir, const std::string& home);

// This process's resident memory in KiB (VmRSS), -1 when unknown.
long residentKiB();
// The same of another process, such as a child under test.
long residentKiB(pid_t pid);

// Built with AddressSanitizer: its shadow memory and its quarantine of
// freed blocks make resident memory say nothing about the code under test,
// so tests leave their memory bounds to the plain build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Room for `wanted` descriptors in this process, where the hard limit allows.
bool makeRoomForDescriptors(size_t wanted);

// Sets this process's soft descriptor limit for the object's lifetime (a
// child started meanwhile keeps it), then puts the old one back.
class ScopedDescriptorLimit {
public:
    explicit ScopedDescriptorLimit(size_t soft);
    ~ScopedDescriptorLimit();
    ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
    ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

private:
    unsigned long long old_ = 0;
    bool set_ = false;
};

}  // namespace corvanta_test

#define CORVANTA_REQUIRE_DISPLAY()                                               \
    do {                                                                         \
        if (!::corvanta_test::haveDisplay()) {                                   \
            if (::corvanta_test::strictPeers()) FAIL() << "DISPLAY is not set";  \
            GTEST_SKIP() << "no X display (run through scripts/run-tests.sh)";   \
        }                                                                        \
    } while (0)

#define CORVANTA_REQUIRE_AUDIO()                                                    \
    do {                                                                            \
        if (!::corvanta_test::haveAudioServer()) {                                  \
            if (::corvanta_test::strictPeers()) FAIL() << "PULSE_SERVER is not set"; \
            GTEST_SKIP() << "no PulseAudio server (run through scripts/run-tests.sh)"; \
        }                                                                           \
    } while (0)
