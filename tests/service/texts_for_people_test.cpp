// What corvanta-core tells a person when this machine lacks what it needs
// (an X display, an audio server, an input source, the X RECORD extension):
// each situation is made for real, the same calls go through the real
// program (the capture self-test, the local recorder, the service's routes
// with a recording start), and every answer, printout and log line is read.
// None may send a Linux user to a macOS setting or framework; each names
// what to do here. Machine-read values (codes, keys, the encoder id
// "videotoolbox_h264_tex") stay as they are.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/host/service_process.h"
#include "service/recording/recorder_error.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kForbidden[] = {"System Settings", "Privacy & Security", "Screen Recording", "Input Monitoring",
                                      "ScreenCaptureKit", "VideoToolbox",      "AudioToolbox",     "macOS"};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Every place in `text` that names a forbidden word (any letter case), with
// some context; the encoder's machine-read id is not prose.
std::vector<std::string> forbiddenMentions(const std::string& text) {
    std::string folded = lower(text);
    const std::string id = "videotoolbox_h264_tex";
    for (size_t at = folded.find(id); at != std::string::npos; at = folded.find(id, at))
        folded.replace(at, id.size(), std::string(id.size(), '#'));
    std::vector<std::string> found;
    for (const char* word : kForbidden) {
        const std::string w = lower(word);
        for (size_t at = folded.find(w); at != std::string::npos; at = folded.find(w, at + 1)) {
            const size_t from = at > 80 ? at - 80 : 0;
            found.push_back(std::string(word) + " in: ..." + text.substr(from, 200) + "...");
        }
    }
    return found;
}

// A display of our own whose X server has no RECORD extension.
class XvfbWithoutRecord {
public:
    XvfbWithoutRecord()
        : process_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp",
                    "-extension", "RECORD"}) {
        std::string line;
        if (process_.readLine(line, 15s) && !line.empty()) display_ = ":" + line;
    }
    const std::string& display() const { return display_; }

private:
    corvanta_test::ChildProcess process_;
    std::string display_;
};

// A PulseAudio server of our own with an output and no input: its only
// source is the output's monitor.
class PulseWithoutInput {
public:
    PulseWithoutInput() {
        fs::create_directories(dir_ / "runtime");
        fs::permissions(dir_ / "runtime", fs::perms::owner_all);
        socket_ = (dir_ / "runtime" / "native").string();
        corvanta_test::writeFile(dir_ / "pulse.pa",
                                 "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ +
                                     "\nload-module module-null-sink sink_name=texts_null rate=48000 channels=2\n"
                                     "set-default-sink texts_null\n");
        process_ = std::make_unique<corvanta_test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "-F", (dir_ / "pulse.pa").string(),
                                     "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                     "--use-pid-file=no", "--log-target=stderr", "--log-level=error"},
            std::vector<std::string>{"HOME=" + dir_.str(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()});
        ready_ = corvanta_test::waitFor([&] {
            corvanta_test::ScopedEnv server("PULSE_SERVER", server_name().c_str());
            return corvanta_test::run_program("pactl", {"info"}, dir_).exit_code == 0;
        });
    }
    bool ready() const { return ready_; }
    std::string server_name() const { return "unix:" + socket_; }

private:
    corvanta_test::TempDir dir_;
    std::string socket_;
    std::unique_ptr<corvanta_test::ChildProcess> process_;
    bool ready_ = false;
};

struct Situation {
    const char* name;
    // Where it is made: DISPLAY and PULSE_SERVER of every program run in it
    // (empty: the test's own), and the development switch.
    std::function<std::string()> display;
    std::function<std::string()> audio;
    bool development;
    std::vector<std::string> mustName;  // what the texts of this situation must say
};

class TextsForPeople : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        CORVANTA_REQUIRE_AUDIO();
    }

    // The capture self-test: its printout and its log.
    void captureSelfTest() {
        corvanta_test::TempDir runtime;
        corvanta_test::ScopedEnv r("XDG_RUNTIME_DIR", runtime.str().c_str());
        const corvanta_test::Run run = corvanta_test::run_program(
            corvanta_test::builtProgram("corvanta-core").string(),
            {"--selftest-capture", (scratch / "capture.mp4").string(), "1"}, scratch);
        collect("capture self-test (exit " + std::to_string(run.exit_code) + ")", run.out + run.err);
        collect("capture self-test log", logsIn(runtime.path() / "CorVanta" / "logs"));
    }

    // Two takes of the local recorder, driven as its host drives it: the
    // window's video and input, then the microphone alone.
    void localRecorder(uint64_t window) {
        const std::string core = corvanta_test::builtProgram("corvanta-core").string();
        int n = 0;
        for (const char* config : {R"("fps":2,"video":true,"inputs":true,"microphone":false)",
                                   R"("fps":2,"video":false,"inputs":false,"microphone":true)"}) {
            const fs::path take = scratch / ("take-" + std::to_string(++n));
            const std::string start = std::string(R"({"command":"start","directory":")") + take.string() +
                                      R"(","window":")" + std::to_string(window) + R"(","config":{)" + config +
                                      "}}";
            const corvanta_test::Run run = corvanta_test::run_program(
                "bash",
                {"-c", "{ echo '" + start + "'; sleep 2; echo '{\"command\":\"stop\"}'; } | '" + core +
                           "' --brassmoor-recorder"},
                scratch);
            collect("local recorder " + take.filename().string(), run.out + run.err);
            collect("local recorder log", logsIn(take / "logs"));
        }
    }

    // The service: the environment report, push-to-talk on a key, the
    // microphone turned on, listed and tested, and a recording of the game
    // window (when there is one) started and stopped.
    void service(const Situation& s, const std::vector<std::string>& env, uint64_t window) {
        corvanta_test::TempDir runtime;
        host_test::ServiceProcess core(runtime.path(), env);
        ASSERT_TRUE(core.waitListening()) << core.log();
        auto api = core.client();
        auto call = [&](const char* method, const std::string& path, const std::string& body = "") {
            httplib::Result r = std::string(method) == "GET"    ? api->Get(path)
                                : std::string(method) == "PUT" ? api->Put(path, body, "application/json")
                                                               : api->Post(path, body, "application/json");
            collect(std::string(method) + " " + path, r ? std::to_string(r->status) + " " + r->body : "no answer");
            return r ? json::parse(r->body, nullptr, false) : json();
        };
        call("POST", "/auth/token", json{{"token", host_test::testToken("texts-user")}}.dump());
        call("PUT", "/api/monitor/targets",
             R"({"targets":[{"name":"Texts Game","exe":"x11_test_window","processMatch":{"cmdlineContainsAny":["--title texts-game"]}}]})");
        const json report = call("GET", "/api/environment/check");
        EXPECT_TRUE(report.is_object()) << s.name;
        call("PUT", "/api/ptt", R"({"enabled":true,"key":"F9"})");
        call("POST", "/api/audio/mic-config", R"({"enabled":true})");
        call("GET", "/api/audio/devices");
        call("POST", "/api/audio/mic-test", R"({"seconds":1})");
        if (window != 0) {
            ASSERT_TRUE(corvanta_test::waitFor([&] { return call("GET", "/api/recorder/status")["gameDetected"] == true; },
                                               10s))
                << s.name;
        }
        call("POST", "/api/record/start");
        std::this_thread::sleep_for(2s);
        call("GET", "/api/recorder/status");
        call("POST", "/api/record/stop");
        call("POST", "/shutdown");
        EXPECT_EQ(core.wait(30s), 0) << s.name;
        collect("service log", core.log());
    }

    void collect(const std::string& where, const std::string& text) { texts.push_back({where, text}); }

    static std::string logsIn(const fs::path& folder) {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) all += corvanta_test::readFile(e.path());
        return all;
    }

    corvanta_test::TempDir scratch;
    std::vector<std::pair<std::string, std::string>> texts;
};

// Every title and message of the recorder's error catalogue, which the
// desktop application shows as it stands: none sends a Linux user to Windows
// or macOS, their settings or their tools (the codes, machine-read, keep
// their names).
TEST(TextsForPeopleCatalogue, NoRecorderErrorSendsALinuxUserToWindowsOrMacOS) {
    // Case matters: "windows" is also what a game has on X.
    constexpr const char* kOtherSystems[] = {"Windows", "PC", "administrator", "right-click", ".exe", "ShadowPlay",
                                             "Xbox", "GeForce", "Adrenalin", "NVIDIA app", "Sound settings",
                                             "Graphics settings", "Game Ready"};
    for (const auto& row : corvanta::service::recorder_error_detail::kCatalog) {
        SCOPED_TRACE(std::string(row.wire_code));
        const std::string text = std::string(row.title) + "\n" + std::string(row.message);
        for (const std::string& mention : forbiddenMentions(text)) ADD_FAILURE() << mention;
        for (const char* word : kOtherSystems) {
            // Whole words only ("PC" in "PCM" is not a computer).
            for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
                const size_t end = at + std::strlen(word);
                const bool alone = (at == 0 || !std::isalpha(static_cast<unsigned char>(text[at - 1]))) &&
                                   (end >= text.size() || !std::isalpha(static_cast<unsigned char>(text[end])));
                if (alone) ADD_FAILURE() << word << " in: " << text;
            }
        }
    }
}

TEST_F(TextsForPeople, NoAnswerPrintoutOrLogLineSendsALinuxUserToMacOS) {
    std::optional<XvfbWithoutRecord> noRecord;
    std::optional<PulseWithoutInput> noInput;
    const std::string noServer = "unix:" + (scratch / "no-audio-server" / "native").string();
    const Situation situations[] = {
        {"no display", [] { return std::string(); }, nullptr, false,
         {"corvanta-core (Linux) starting", "set DISPLAY to the X display of your desktop session",
          "Corvanta cannot read the X display", "DISPLAY names its X display", "cannot read the key state of the X display"}},
        {"no display, a development run", [] { return std::string(); }, nullptr, true,
         {"DEV BUILD", "check that DISPLAY and XAUTHORITY name your desktop session's display"}},
        {"no audio server", nullptr, [&] { return noServer; }, false,
         {"No usable microphone input format: no PulseAudio server, or no input source on it",
          "H264Encoder (libx264) initialized", "ScreenCapturer (X11) initialized"}},
        {"an audio server without an input source", nullptr,
         [&] {
             if (!noInput) noInput.emplace();
             return noInput->ready() ? noInput->server_name() : std::string("unix:/not-started");
         },
         false,
         {"No usable microphone input format: no PulseAudio server, or no input source on it",
          "AacEncoder (libavcodec aac) initialized"}},
        {"an X display without RECORD",
         [&] {
             if (!noRecord) noRecord.emplace();
             return noRecord->display();
         },
         nullptr, false,
         {"Input recording disabled", "through the RECORD extension of the X display",
          "cannot observe keyboard and mouse (the X server has no RECORD extension)"}},
    };
    for (const Situation& s : situations) {
        SCOPED_TRACE(s.name);
        texts.clear();
        const char* testDisplay = std::getenv("DISPLAY");
        const char* testAudio = std::getenv("PULSE_SERVER");
        const std::string display = s.display ? s.display() : std::string(testDisplay ? testDisplay : "");
        const std::string audio = s.audio ? s.audio() : std::string(testAudio ? testAudio : "");
        ASSERT_FALSE(s.display && !display.empty() && display == (testDisplay ? testDisplay : "")) << "own display";
        corvanta_test::ScopedEnv d("DISPLAY", display.c_str());
        corvanta_test::ScopedEnv a("PULSE_SERVER", audio.c_str());
        corvanta_test::ScopedEnv dev("CORVANTA_DEV", s.development ? "1" : nullptr);

        // The watched game, on the situation's display when it has one.
        std::unique_ptr<corvanta_test::TestWindow> game;
        if (!display.empty()) {
            game = std::make_unique<corvanta_test::TestWindow>(
                std::vector<std::string>{"--title", "texts-game", "--fps", "30", "--width", "320", "--height", "240"});
            ASSERT_TRUE(game->ready());
        }
        const uint64_t window = game ? game->windowId() : 0;

        captureSelfTest();
        localRecorder(window == 0 ? 1 : window);
        service(s, {"DISPLAY=" + display, "PULSE_SERVER=" + audio}, window);

        std::string all;
        for (const auto& [where, text] : texts) {
            for (const std::string& mention : forbiddenMentions(text)) ADD_FAILURE() << where << ": " << mention;
            all += text + "\n";
        }
        for (const std::string& said : s.mustName) EXPECT_NE(all.find(said), std::string::npos) << said;
    }
}

}  // namespace
