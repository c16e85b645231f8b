// scripts/run.sh as a user starts it, and the README's "Try it" section run
// as written: its shell blocks are taken out of README.md and run from the
// repository's root, the first (the service, through run.sh) on a port the
// system chooses, the second (sign in, watch a window, record, look at the
// files and the uploader) against it, under the test display and audio
// server. Each run has its own HOME, runtime and lock directory.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/audio_analysis.h"
#include "support/child_process.h"
#include "support/mp4_readback.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kSource = CORVANTA_SOURCE_DIR;

// The fenced ```sh blocks of one README section, in order.
std::vector<std::string> shellBlocks(const std::string& readme, const std::string& heading) {
    std::vector<std::string> blocks;
    const auto start = readme.find("\n## " + heading + "\n");
    if (start == std::string::npos) return blocks;
    const auto end = readme.find("\n## ", start + 1);
    const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = 0;
    while ((at = section.find("```sh\n", at)) != std::string::npos) {
        at += 6;
        const auto close = section.find("\n```", at);
        if (close == std::string::npos) break;
        blocks.push_back(section.substr(at, close - at + 1));
        at = close + 4;
    }
    return blocks;
}

class RunScript : public ::testing::Test {
protected:
    void TearDown() override {
        // A service the test lost track of (the shell above it was killed)
        // still holds its lock: the file names it.
        const std::string holder = corvanta_test::readFile(runtime / "Global_Corvanta_SingleInstance.lock");
        const pid_t pid = holder.empty() ? 0 : static_cast<pid_t>(std::atol(holder.c_str()));
        std::error_code ec;
        if (pid > 0 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "corvanta-core") {
            ::kill(pid, SIGKILL);
        }
    }

    // The environment a user's terminal would have, but its own HOME and
    // runtime directory, and the build this test belongs to.
    std::vector<std::string> env(const std::string& port) const {
        return {"HOME=" + home.str(),
                "XDG_RUNTIME_DIR=" + runtime.str(),
                "CORVANTA_TEST_LOCK_DIR=" + runtime.str(),
                "CORVANTA_BUILD_DIR=" + std::string(CORVANTA_BINARY_DIR),
                "CORVANTA_HTTP_PORT=" + port};
    }

    // Reads run.sh's output until it names the address; the address and the
    // suggested curl line.
    static bool readAddress(corvanta_test::ChildProcess& run, std::string& url, std::string& curl) {
        const std::regex listening(R"(^run: corvanta-core listens on (http://127\.0\.0\.1:([0-9]+))\. Try:$)");
        std::string line;
        // run.sh first checks the packages and the build: generous.
        while (run.readLine(line, 240s)) {
            std::smatch m;
            if (!std::regex_match(line, m, listening)) continue;
            url = m[1];
            if (m[2] == "0" || !run.readLine(curl, 20s)) return false;
            return true;
        }
        return false;
    }

    corvanta_test::TempDir home, runtime, dir;
};

// The address run.sh prints is the one the service listens on, also when
// the system chose the port; the curl line it suggests works as printed.
TEST_F(RunScript, SaysWhereTheServiceListens) {
    struct Case {
        const char* name;
        const char* secret;  // null: not set, run.sh makes one
    } cases[] = {{"own secret", "s3cret-of-mine"}, {"secret made by the script", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvanta_test::ScopedEnv secret("CORVANTA_SESSION_SECRET", c.secret);
        corvanta_test::ChildProcess run({(kSource / "scripts" / "run.sh").string()}, env("0"));
        std::string url, curl;
        ASSERT_TRUE(readAddress(run, url, curl)) << url;
        if (c.secret) {
            EXPECT_EQ(curl, "  curl -H \"X-Api-Key: $CORVANTA_SESSION_SECRET\" " + url + "/health");
        } else {
            EXPECT_TRUE(std::regex_match(curl, std::regex("  curl -H \"X-Api-Key: [0-9a-f]{48}\" " + url + "/health")))
                << curl;
        }
        // As a user would paste it, in a shell with the same environment.
        const corvanta_test::Run health = corvanta_test::run_program("bash", {"-c", curl + " -s"}, dir);
        ASSERT_EQ(health.exit_code, 0) << health.err;
        const auto body = nlohmann::json::parse(health.out, nullptr, false);
        ASSERT_TRUE(body.is_object()) << health.out;
        EXPECT_EQ(body.value("status", ""), "ok") << health.out;

        // run.sh gave its process to the service: SIGTERM stops it in order.
        ::kill(run.pid(), SIGTERM);
        EXPECT_EQ(run.wait(30s), 0);
    }
}

TEST_F(RunScript, TheReadmeTryItSectionWorksAsWritten) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    const auto blocks = shellBlocks(corvanta_test::readFile(kSource / "README.md"), "Try it");
    ASSERT_EQ(blocks.size(), 2u) << "the service's block, then the user's";
    ASSERT_NE(blocks[0].find("scripts/run.sh"), std::string::npos);

    // The first terminal: the service on a port the system chooses.
    corvanta_test::ChildProcess service({"/bin/bash", "-c", "cd '" + kSource.string() + "' && " + blocks[0]},
                                        env("0"));
    std::string url, curl;
    ASSERT_TRUE(readAddress(service, url, curl));

    // The second terminal of the same user session (its HOME and runtime
    // directory), which finds the port the service printed on its own, also
    // with CORVANTA_HTTP_PORT=0; stopped if it hangs (a window the service
    // never sees keeps its wait loop going).
    corvanta_test::Run user;
    {
        corvanta_test::ScopedEnv h("HOME", home.str().c_str());
        corvanta_test::ScopedEnv r("XDG_RUNTIME_DIR", runtime.str().c_str());
        corvanta_test::ScopedEnv p("CORVANTA_HTTP_PORT", "0");
        user = corvanta_test::run_program(
            "timeout", {"180", "bash", "-e", "-c", "cd '" + kSource.string() + "' && " + blocks[1]}, dir);
    }
    ASSERT_EQ(user.exit_code, 0) << user.out << user.err;

    // What each call answered, in the order of the block.
    const std::string& out = user.out;
    auto after = [&](const std::string& text, size_t from) { return out.find(text, from); };
    ASSERT_EQ(out.rfind(url + "\n", 0), 0u) << "the address it found first\n" << out;
    size_t at = after("{\"success\":true}", 0);  // signed in
    ASSERT_NE(at, std::string::npos) << out;
    at = after("\"enabled\":true", at);  // the microphone turned on
    ASSERT_NE(at, std::string::npos) << out;
    at = after("{\"ok\":true,\"targetCount\":1}", at);  // the window watched
    ASSERT_NE(at, std::string::npos) << out;
    at = after("\"message\":\"Configuration updated\"", at);  // the uploader's setting
    ASSERT_NE(at, std::string::npos) << out;
    at = after("{\"ok\":true}\n{\"ok\":true}\n", at);  // recording started, stopped
    ASSERT_NE(at, std::string::npos) << out;

    // The three files of the recording.
    const fs::path folder = home.path() / "Movies" / "CorvantaCaptures";
    fs::path mp4;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".mp4") mp4 = e.path();
    }
    ASSERT_FALSE(mp4.empty()) << out;
    const std::string base = (mp4.parent_path() / mp4.stem()).string();
    for (const std::string& name : {mp4.filename().string(), mp4.stem().string() + "_input.csv",
                                    mp4.stem().string() + "_meta.json"}) {
        EXPECT_NE(out.find(name), std::string::npos) << "ls shows " << name << "\n" << out;
    }
    const corvanta_test::Run decoded = corvanta_test::decode_file(mp4.string(), dir);
    EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_EQ(decoded.err, "");
    const auto probe = corvanta_test::probe_file(mp4.string(), "stream=codec_type,codec_name:format=duration", dir);
    ASSERT_FALSE(probe.streams.empty());
    EXPECT_EQ(probe.streams[0].at("codec_name"), "h264");
    EXPECT_GT(std::stod(probe.format.at("duration")), 3.0) << "five seconds were recorded";
    // The microphone (the test server's 440 Hz input) is in the sound, and
    // ffmpeg said so in the block: louder than a silent track's -91 dB.
    ASSERT_EQ(probe.streams.size(), 2u);
    EXPECT_EQ(probe.streams[1].at("codec_name"), "aac");
    int channels = 0;
    const std::vector<int16_t> pcm = corvanta_test::decodeAudio(mp4.string(), channels);
    ASSERT_GT(channels, 0);
    const std::vector<double> left = corvanta_test::channelOf(pcm, channels, 0);
    EXPECT_GT(corvanta_test::medianToneShare(left, 440.0, 48000.0, 4800), 0.5);
    std::smatch volume;
    ASSERT_TRUE(std::regex_search(out, volume, std::regex(R"(mean_volume: (-?[0-9.]+) dB)"))) << out;
    EXPECT_GT(std::stod(volume[1]), -60.0) << out;

    EXPECT_EQ(corvanta_test::readFile(base + "_input.csv").rfind("frame_number,timestamp,event_type,event_args\n", 0), 0u)
        << corvanta_test::readFile(base + "_input.csv").substr(0, 200);
    EXPECT_TRUE(nlohmann::json::parse(corvanta_test::readFile(base + "_meta.json"), nullptr, false).is_object());

    // The uploader took the recording: signed in, the video registered.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"("authState": ?"ok")"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\"file_name\": ?\"" + mp4.filename().string() + "\""))) << out;
    EXPECT_NE(out.find("{\"pending_uploads\":"), std::string::npos) << "asked to shut down\n" << out;

    // The shutdown call ends the service, and with it the first terminal.
    EXPECT_EQ(service.wait(60s), 0);
}

}  // namespace

namespace {

// The README's example take of the local recorder, run as written under the
// test display and audio server: the three events in order, and a folder
// whose files are what the README says, each readable.
TEST_F(RunScript, TheLocalRecorderExampleWorksAsWritten) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    const auto blocks = shellBlocks(corvanta_test::readFile(kSource / "README.md"), "The local recorder");
    ASSERT_EQ(blocks.size(), 1u);
    corvanta_test::Run run;
    {
        corvanta_test::ScopedEnv h("HOME", home.str().c_str());
        corvanta_test::ScopedEnv t("TMPDIR", dir.str().c_str());
        corvanta_test::ScopedEnv b("CORVANTA_BUILD_DIR", CORVANTA_BINARY_DIR);
        run = corvanta_test::run_program(
            "timeout", {"120", "bash", "-e", "-c", "cd '" + kSource.string() + "' && " + blocks[0]}, dir);
    }
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string events =
        "{\"diagnostics\":1,\"event\":\"ready\",\"protocol\":1}\n{\"event\":\"started\"}\n{\"event\":\"stopped\"}\n";
    ASSERT_EQ(run.out.rfind(events, 0), 0u) << run.out;
    for (const char* name : {"inputs.csv", "logs", "microphone.aac", "session.json", "video.mp4", "video_meta.json"})
        EXPECT_NE(run.out.find(std::string("\n") + name + "\n"), std::string::npos) << "ls shows " << name << run.out;

    fs::path take;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        if (e.path().filename() == "take-1") take = e.path();
    ASSERT_FALSE(take.empty()) << run.out;
    const auto session = nlohmann::json::parse(corvanta_test::readFile(take / "session.json"), nullptr, false);
    ASSERT_TRUE(session.is_object());
    EXPECT_EQ(session["state"], "stopped");
    EXPECT_EQ(session["config"]["fps"], 2);
    for (const char* track : {"video", "microphone", "inputs"})
        EXPECT_TRUE(session["timeline"]["tracks"].contains(track)) << track << "\n" << session.dump(2);
    EXPECT_GT(session["durationMs"].get<int64_t>(), 3000);
    EXPECT_NE(run.out.find("\"state\": \"stopped\""), std::string::npos) << "cat shows session.json\n" << run.out;

    for (const char* file : {"video.mp4", "microphone.aac"}) {
        const corvanta_test::Run decoded = corvanta_test::decode_file((take / file).string(), dir);
        EXPECT_EQ(decoded.exit_code, 0) << file << decoded.err;
    }
    const auto probe = corvanta_test::probe_file((take / "video.mp4").string(), "stream=nb_read_packets", dir);
    ASSERT_FALSE(probe.streams.empty());
    EXPECT_GE(std::stoi(probe.streams[0].at("nb_read_packets")), 6) << "five seconds at 2 frames/s";
    EXPECT_EQ(corvanta_test::readFile(take / "inputs.csv").rfind("frame_number,timestamp,event_type,event_args\n", 0),
              0u);
    EXPECT_TRUE(nlohmann::json::parse(corvanta_test::readFile(take / "video_meta.json"), nullptr, false).is_object());
}

}  // namespace
