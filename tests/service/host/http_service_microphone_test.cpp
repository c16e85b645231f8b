// The microphone obeys the user during a recording made through the real
// corvanta-core: a mute or an "off" takes it out of the file from that
// moment, an unmute puts it back, the recorder status says at every moment
// what the file holds, and the sidecar says whether any of it reached the
// file. Judged in the decoded MP4: the test server's microphone is a 440 Hz
// tone, the watched game a silent window, so the tone is the microphone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "service/host/service_process.h"
#include "support/audio_analysis.h"
#include "support/av_measure.h"
#include "support/mp4_readback.h"
#include "support/test_env.h"

namespace {

using host_test::ServiceProcess;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kGameTargets = R"({"targets":[{
    "name": "Mic Game", "exe": "x11_test_window", "slug": "mic-game", "gameStoreId": "store-mic",
    "igdbId": 4713, "processMatch": {"cmdlineContainsAny": ["--COLOR 7733CC"]}}]})";

constexpr int kRate = 48000;
constexpr size_t kWindow = kRate / 10;  // judged per 100 ms
// How long after a change the file may still show the state before it.
constexpr double kSettleS = 0.5;

struct Change {
    double at_s;       // after the start call returned
    const char* body;  // POST /api/audio/mic-config
};

struct MicCase {
    const char* name;
    const char* before;  // the settings the recording starts with
    std::vector<Change> changes;
    double length_s;
    bool heard;  // the sidecar's sound.microphone
};

const MicCase kCases[] = {
    {"MutedThenUnmuted", R"({"enabled":true})", {{3, R"({"muted":true})"}, {6, R"({"muted":false})"}}, 9, true},
    {"TurnedOff", R"({"enabled":true})", {{3, R"({"enabled":false})"}}, 7, true},
    {"TurnedOffThenOnAgain", R"({"enabled":true})", {{2.5, R"({"enabled":false})"}, {5, R"({"enabled":true})"}}, 8,
     true},
    {"MutedFromTheStart", R"({"enabled":true,"muted":true})", {}, 4, false},
};

void PrintTo(const MicCase& c, std::ostream* os) { *os << c.name; }

// The settings as a change leaves them.
struct Mic {
    bool enabled = false;
    bool muted = false;
    void apply(const char* body) {
        const json j = json::parse(body);
        if (j.contains("enabled")) enabled = j["enabled"];
        if (j.contains("muted")) muted = j["muted"];
    }
    bool inFile() const { return enabled && !muted; }
};

// The amplitude of the 440 Hz tone in a block (least squares, Goertzel).
double toneAmplitude(const std::vector<double>& block) {
    double energy = 0;
    for (double x : block) energy += x * x;
    const double share = corvanta_test::toneShare(block, corvanta_test::kMicTone, kRate);
    return 2.0 * std::sqrt(share * energy * static_cast<double>(block.size()) / 2.0) /
           static_cast<double>(block.size());
}

class ServiceMicrophone : public ::testing::TestWithParam<MicCase> {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        CORVANTA_REQUIRE_AUDIO();
        game = std::make_unique<corvanta_test::TestWindow>(std::vector<std::string>{
            "--fps", "30", "--width", "320", "--height", "240", "--x", "40", "--y", "40", "--color", "7733CC"});
        ASSERT_TRUE(game->ready());
        service = std::make_unique<ServiceProcess>(runtime.path());
        ASSERT_TRUE(service->waitListening()) << service->log();
        api = service->client();
        auto put = api->Put("/api/monitor/targets", kGameTargets, "application/json");
        ASSERT_TRUE(put && put->status == 200);
        const json token = {{"token", host_test::testToken("mic-user")}};
        auto auth = api->Post("/auth/token", token.dump(), "application/json");
        ASSERT_TRUE(auth && auth->status == 200);
        // The desktop application polls the status; the service finds the game then.
        ASSERT_TRUE(corvanta_test::waitFor([&] { return status()["gameDetected"] == true; }, 10s));
    }

    json status() {
        auto r = api->Get("/api/recorder/status");
        return r && r->status == 200 ? json::parse(r->body) : json();
    }

    bool setMic(const char* body) {
        auto r = api->Post("/api/audio/mic-config", body, "application/json");
        return r && r->status == 200;
    }

    void expectStatus(const Mic& mic, const std::string& when) {
        const json s = status();
        EXPECT_EQ(s["micEnabled"], mic.enabled) << when;
        EXPECT_EQ(s["micMuted"], mic.enabled && mic.muted) << when;
    }

    corvanta_test::TempDir runtime;
    std::unique_ptr<corvanta_test::TestWindow> game;
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<httplib::Client> api;
};

TEST_P(ServiceMicrophone, TheFileHoldsTheMicrophoneExactlyWhileTheUserLetsIt) {
    const MicCase& c = GetParam();
    Mic mic;
    mic.apply(c.before);
    ASSERT_TRUE(setMic(c.before));

    const auto asked = std::chrono::steady_clock::now();
    auto start = api->Post("/api/record/start", "", "application/json");
    ASSERT_TRUE(start);
    ASSERT_EQ(start->status, 200) << start->body;
    const auto started = std::chrono::steady_clock::now();
    // The file's time 0 is its first frame, which came during the start call:
    // a moment after the call returned lies this much later, at most, in the file.
    const double startS = std::chrono::duration<double>(started - asked).count();
    expectStatus(mic, "after the start");

    // When each state began (after the start returned), and what it was.
    std::vector<std::pair<double, Mic>> states{{0.0, mic}};
    for (const Change& change : c.changes) {
        std::this_thread::sleep_until(started + std::chrono::duration<double>(change.at_s));
        const double sent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_TRUE(setMic(change.body)) << change.body;
        mic.apply(change.body);
        states.emplace_back(sent, mic);
        expectStatus(mic, std::string("after ") + change.body);
    }
    std::this_thread::sleep_until(started + std::chrono::duration<double>(c.length_s));
    expectStatus(mic, "before the stop");
    auto stop = api->Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;

    fs::path mp4;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(service->recordings(), ec))
        if (e.path().extension() == ".mp4") mp4 = e.path();
    ASSERT_FALSE(mp4.empty());
    int channels = 0;
    const std::vector<int16_t> pcm = corvanta_test::decodeAudio(mp4.string(), channels);
    ASSERT_GT(channels, 0) << "no sound track in " << mp4;
    const std::vector<double> left = corvanta_test::channelOf(pcm, channels, 0);

    // The state the file must show at `t` s into it, or nothing near a
    // change: one sent `sent` s after the start returned lies between `sent`
    // and `sent + startS` s into the file, and the sound mixed after it may
    // have been captured a moment before.
    auto expected = [&](double t) -> std::optional<bool> {
        bool in = states.front().second.inFile();
        for (size_t i = 1; i < states.size(); ++i) {
            const double sent = states[i].first;
            if (t >= sent - kSettleS && t < sent + startS + kSettleS) return std::nullopt;
            if (t >= sent) in = states[i].second.inFile();
        }
        return in;
    };
    std::vector<double> heard;  // the tone's level where it must be there
    std::vector<std::pair<double, double>> levels;
    const size_t end = left.size() > kRate / 2 ? left.size() - kRate / 2 : 0;  // the last frames' sound may be cut
    for (size_t at = kRate / 2; at + kWindow <= end; at += kWindow) {
        const double t = static_cast<double>(at) / kRate;
        const std::optional<bool> in = expected(t);
        if (!in) continue;
        const std::vector<double> block(left.begin() + static_cast<std::ptrdiff_t>(at),
                                        left.begin() + static_cast<std::ptrdiff_t>(at + kWindow));
        const double level = toneAmplitude(block);
        levels.emplace_back(t, level);
        if (*in) heard.push_back(level);
    }
    ASSERT_FALSE(levels.empty());
    double loud = 0;
    if (!heard.empty()) {
        std::sort(heard.begin(), heard.end());
        loud = heard[heard.size() / 2];
        ASSERT_GT(loud, 100) << "the microphone is not in the file where it should be";
    }
    for (const auto& [t, level] : levels) {
        const bool in = *expected(t);
        if (in)
            EXPECT_GT(level, loud * 0.3) << "the microphone is missing at " << t << " s";
        else
            EXPECT_LT(level, 20) << "the microphone is in the file at " << t << " s, where the user had it out";
    }

    const json sidecar =
        json::parse(corvanta_test::readFile(mp4.parent_path() / (mp4.stem().string() + "_meta.json")));
    EXPECT_EQ(sidecar["sound"]["microphone"], c.heard);
    EXPECT_EQ(sidecar["sound"]["system_audio"], true);
}

INSTANTIATE_TEST_SUITE_P(Changes, ServiceMicrophone, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MicCase>& info) { return info.param.name; });

}  // namespace
