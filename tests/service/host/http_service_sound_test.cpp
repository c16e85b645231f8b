// The sound of recordings made through the real corvanta-core, decoded from
// the MP4: the tests' game (tests/support/av_game, its steady 1 kHz tone in
// the default output) is the watched game. Every service's recording has
// the game's sound from its first frame, however many services the audio
// server has seen, and a game that stalls is recorded as it was heard; a
// service that cannot reach the audio server records video only and says
// so, with no audio track in the file.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/host/service_process.h"
#include "support/audio_analysis.h"
#include "support/av_measure.h"
#include "support/child_process.h"
#include "support/mp4_readback.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using host_test::ServiceProcess;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kGameTargets = R"({"targets":[{
    "name": "Sound Game", "exe": "av_game", "slug": "sound-game", "gameStoreId": "store-sound",
    "igdbId": 4712, "processMatch": {"cmdlineContainsAny": ["--PERIOD 1500"]}}]})";

class ServiceSound : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        CORVANTA_REQUIRE_AUDIO();
        game_args.insert(game_args.end(), {"--underflows", underflows_path.string()});
        game = std::make_unique<corvanta_test::TestWindow>(game_args, 10s, "tests/support/av_game");
        ASSERT_TRUE(game->ready());
        // The game has been playing for a while, as a game does.
        std::this_thread::sleep_for(2s);
    }

    // A service signed in and watching the game; null when it did not come up.
    std::unique_ptr<ServiceProcess> startService(const fs::path& runtime, std::vector<std::string> env = {}) {
        auto service = std::make_unique<ServiceProcess>(runtime, std::move(env));
        if (!service->waitListening()) {
            ADD_FAILURE() << service->log();
            return nullptr;
        }
        auto api = service->client();
        auto put = api->Put("/api/monitor/targets", kGameTargets, "application/json");
        const json token = {{"token", host_test::testToken("sound-user")}};
        auto auth = api->Post("/auth/token", token.dump(), "application/json");
        if (!put || put->status != 200 || !auth || auth->status != 200) {
            ADD_FAILURE() << "the service refused the set-up";
            return nullptr;
        }
        return service;
    }

    // Records for `length` through the API; `during` runs while it records.
    // The MP4 it wrote.
    fs::path record(ServiceProcess& service, std::chrono::milliseconds length,
                    const std::function<void(httplib::Client&)>& during = nullptr) {
        auto api = service.client();
        asked_ = std::chrono::steady_clock::now();
        auto start = api->Post("/api/record/start", "", "application/json");
        if (!start || start->status != 200) {
            ADD_FAILURE() << "start: " << (start ? start->body : "no answer") << "\n" << service.log();
            return {};
        }
        std::this_thread::sleep_for(length);
        if (during) during(*api);
        auto stop = api->Post("/api/record/stop", "", "application/json");
        if (!stop || stop->status != 200) {
            ADD_FAILURE() << "stop: " << (stop ? stop->body : "no answer");
            return {};
        }
        epoch_ = firstFrame(service);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(service.recordings(), ec))
            if (e.path().extension() == ".mp4") return e.path();
        ADD_FAILURE() << "no recording in " << service.recordings();
        return {};
    }

    // The game's tone in the file, in blocks of 5 ms.
    static corvanta_test::ToneContinuity toneOf(const fs::path& mp4) {
        int channels = 0;
        const std::vector<int16_t> pcm = corvanta_test::decodeAudio(mp4.string(), channels);
        if (channels < 1) return {};
        const std::vector<double> left = corvanta_test::channelOf(pcm, channels, 0);
        if (left.size() < 1024) return {};
        const std::vector<double> track(left.begin(), left.end() - 1024);  // the encoder's padding at the end
        return corvanta_test::toneContinuity(track, corvanta_test::kGameTone, 48000, 240);
    }

    // The file's time 0 on the steady clock: when the service said the last
    // recording's first frame came (its log line's time, to the millisecond;
    // the frame is handed on as soon as it is taken).
    static std::chrono::steady_clock::time_point firstFrame(const ServiceProcess& service) {
        const std::string log = service.log();
        const size_t at = log.rfind("mac-record: first frame");
        const size_t line = at == std::string::npos ? std::string::npos : log.rfind("\n[", at);
        std::tm tm{};
        int ms = 0;
        const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, 25);
        if (at == std::string::npos || !strptime(head.c_str(), "[%Y-%m-%d %H:%M:%S", &tm) ||
            std::sscanf(head.c_str() + 21, "%3d", &ms) != 1) {
            ADD_FAILURE() << "no first frame in the log";
            return {};
        }
        tm.tm_isdst = -1;
        const auto wall = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
        return std::chrono::steady_clock::now() -
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::system_clock::now() - wall);
    }

    // The breaks of the game's tone in the last recording the recorder answers for.
    std::vector<corvanta_test::ToneBreak> recordersGaps(const corvanta_test::ToneContinuity& tone) const {
        return corvanta_test::recordersBreaks(tone.gaps, 0, underflows());
    }
    // s into the last recording's file.
    std::vector<double> underflows() const { return corvanta_test::readUnderflows(underflows_path.string(), epoch_); }

    // No drop-out of the game's tone but where the output itself ran out of the game's sound.
    void expectNoRecordersGaps(const corvanta_test::ToneContinuity& tone) const {
        for (const auto& g : recordersGaps(tone))
            ADD_FAILURE() << "the tone drops out at " << static_cast<double>(g.at) / 48000 << " s for "
                          << static_cast<double>(g.length) / 48 << " ms";
    }

    // The game's tone from the start of the file (within 50 ms) to its end.
    void expectToneThroughout(const fs::path& mp4) const {
        const corvanta_test::ToneContinuity tone = toneOf(mp4);
        ASSERT_GT(tone.amplitude, 0) << "no sound in " << mp4;
        EXPECT_LE(tone.first_tone, 2400u) << "the tone starts " << static_cast<double>(tone.first_tone) / 48
                                          << " ms into the file";
        expectNoRecordersGaps(tone);
    }

    corvanta_test::TempDir scratch_;
    const fs::path underflows_path = scratch_ / "underflows";
    std::chrono::steady_clock::time_point asked_;  // when the last recording was asked to start
    std::chrono::steady_clock::time_point epoch_;  // and its file's time 0
    std::vector<std::string> game_args{"--width", "480", "--height", "270", "--period", "1500"};
    std::unique_ptr<corvanta_test::TestWindow> game;
};

// A game whose sound asks the output for no latency, so that the output
// renders seconds ahead at a time.
class ServiceSoundNoLatency : public ServiceSound {
protected:
    ServiceSoundNoLatency() { game_args.push_back("--no-latency"); }
};

// 5. Three services, started one after another on the one audio server and
// each still running when the next starts, each record the game's tone from
// the start of the file (within 50 ms), and on to its end without a drop-out.
TEST_F(ServiceSound, EveryServiceRecordsTheSoundFromTheFirstFrame) {
    corvanta_test::TempDir runtimes[3];
    std::vector<std::unique_ptr<ServiceProcess>> services;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("service " + std::to_string(i + 1));
        services.push_back(startService(runtimes[i].path()));
        ASSERT_NE(services.back(), nullptr);
        const fs::path mp4 = record(*services.back(), 3s);
        ASSERT_FALSE(mp4.empty());
        expectToneThroughout(mp4);
    }
}

// A game that stalls for 300 ms (stopped, as a machine that starves it
// may) runs the output out of its sound. The server tells the game, and the
// recording has that silence where it was heard, and nothing else missing.
TEST_F(ServiceSound, AStalledGameIsRecordedAsItWasHeard) {
    corvanta_test::TempDir runtime;
    auto service = startService(runtime.path());
    ASSERT_NE(service, nullptr);
    std::chrono::steady_clock::time_point stalled;
    const fs::path mp4 = record(*service, 1500ms, [&](httplib::Client&) {
        stalled = std::chrono::steady_clock::now();
        ::kill(game->pid(), SIGSTOP);
        std::this_thread::sleep_for(300ms);
        ::kill(game->pid(), SIGCONT);
        std::this_thread::sleep_for(1500ms);
    });
    ASSERT_FALSE(mp4.empty());
    EXPECT_FALSE(underflows().empty()) << "the server did not tell the game its output ran dry";
    const corvanta_test::ToneContinuity tone = toneOf(mp4);
    ASSERT_GT(tone.amplitude, 0) << "no sound in " << mp4;
    // The game's queue (80 ms) plays on into the stall.
    const double stalled_at = std::chrono::duration<double>(stalled - epoch_).count();  // s into the file
    const auto heard = std::find_if(tone.gaps.begin(), tone.gaps.end(), [&](const corvanta_test::ToneBreak& g) {
        const double at = static_cast<double>(g.at) / 48000;
        return g.length >= 48000 * 15 / 100 && at >= stalled_at - 0.05 && at <= stalled_at + 0.25;
    });
    EXPECT_NE(heard, tone.gaps.end()) << "no silence where the game stalled, " << stalled_at << " s after the start";
    expectNoRecordersGaps(tone);
}

// A service that has watched such a game while it ran (the desktop
// application asks for the status now and then) records its sound from the
// first frame too: the output renders in small blocks by then.
TEST_F(ServiceSoundNoLatency, AWatchedGameIsHeardFromTheFirstFrame) {
    corvanta_test::TempDir runtime;
    auto service = startService(runtime.path());
    ASSERT_NE(service, nullptr);
    auto api = service->client();
    for (int i = 0; i < 6; ++i) {
        auto status = api->Get("/api/recorder/status");
        ASSERT_TRUE(status && status->status == 200);
        std::this_thread::sleep_for(500ms);
    }
    const fs::path mp4 = record(*service, 3s);
    ASSERT_FALSE(mp4.empty());
    expectToneThroughout(mp4);
}

// 6. A service that cannot reach the audio server records the picture only:
// the log and the recorder status say so while it records, and the file has
// no audio track; no stream or header claims a length the file does not
// hold.
TEST_F(ServiceSound, WithoutTheAudioServerTheRecordingIsVideoOnly) {
    corvanta_test::TempDir runtime, scratch;
    auto service = startService(runtime.path(), {"PULSE_SERVER=unix:" + (scratch / "no-server").string()});
    ASSERT_NE(service, nullptr);
    json status;
    const fs::path mp4 = record(*service, 3s, [&](httplib::Client& api) {
        auto r = api.Get("/api/recorder/status");
        if (r && r->status == 200) status = json::parse(r->body);
    });
    ASSERT_FALSE(mp4.empty());
    EXPECT_EQ(status["isRecording"], true);
    EXPECT_EQ(status["videoOnly"], true);
    const std::string log = service->log();
    EXPECT_NE(log.find("recording video only"), std::string::npos);
    EXPECT_NE(log.find("(video only)"), std::string::npos);
    EXPECT_EQ(log.find("(video+audio)"), std::string::npos);

    const corvanta_test::Mp4Info info = corvanta_test::readMp4(mp4.string());
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.of(AVMEDIA_TYPE_AUDIO), nullptr);
    ASSERT_NE(info.of(AVMEDIA_TYPE_VIDEO), nullptr);
    const double video = info.of(AVMEDIA_TYPE_VIDEO)->seconds();
    EXPECT_GT(video, 2.0);
    const auto probe = corvanta_test::probe_file(mp4.string(), "stream=codec_type,duration:format=duration", scratch);
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0].at("codec_type"), "video");
    EXPECT_NEAR(std::stod(probe.format.at("duration")), video, 0.1);

    // Once stopped, nothing is recorded, video only or not.
    auto r = service->client()->Get("/api/recorder/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["videoOnly"], false);
}

}  // namespace
