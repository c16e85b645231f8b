// scripts/run.sh as a user starts it, and the README's "Try it" section run
// as written: its shell blocks are taken out of README.md and run from the
// repository's root, the first (the service, through run.sh) on a port the
// system chooses, the second (sign in, watch a window, record, look at the
// files and the uploader) against it, under the test display and audio
// server. Each run has its own HOME, runtime and lock directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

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

// With arguments, standard output is the mode's alone: a host reading the
// local recorder's JSON lines, or a listing piped on, never meets a line of
// the package check or the build (which has nothing to do here, and says so).
TEST_F(RunScript, StandardOutputCarriesOnlyTheModesOutput) {
    CORVANTA_REQUIRE_DISPLAY();
    const std::string core = std::string(CORVANTA_BINARY_DIR) + "/corvanta-core";
    const corvanta_test::Run help = corvanta_test::run_program(core, {"--help"}, dir);
    ASSERT_EQ(help.exit_code, 0);
    ASSERT_FALSE(help.out.empty());
    const std::regex listing(R"(== on-screen windows ==\n(  win=[0-9]+ pid=-?[0-9]+ [0-9]+x[0-9]+ layer=.*\n)*)");
    corvanta_test::TestWindow window;  // one window the listing names
    ASSERT_TRUE(window.ready());

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;              // standard input
        bool display;                   // DISPLAY kept
        int exit_code;
        std::optional<std::string> out;  // the whole standard output, when fixed
    } cases[] = {
        {"help", {"--help"}, "", true, 0, help.out},
        {"local recorder stopped at once", {"--brassmoor-recorder"}, "{\"command\":\"stop\"}\n", true, 0,
         "{\"diagnostics\":1,\"event\":\"ready\",\"protocol\":1}\n{\"event\":\"stopped\"}\n"},
        {"window listing", {"--list-windows"}, "", true, 0, std::nullopt},
        {"window listing without a display", {"--list-windows"}, "", false, 1, ""},
    };
    corvanta_test::ScopedEnv h("HOME", home.str().c_str());
    corvanta_test::ScopedEnv r("XDG_RUNTIME_DIR", runtime.str().c_str());
    corvanta_test::ScopedEnv b("CORVANTA_BUILD_DIR", CORVANTA_BINARY_DIR);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = dir.path() / "input";
        corvanta_test::writeFile(input, c.input);
        std::vector<std::string> args = {"-c", "input=$1; shift; exec \"$@\" <\"$input\"", "run", input.string(),
                                         (kSource / "scripts" / "run.sh").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const corvanta_test::Run run =
            corvanta_test::run_program("bash", args, dir, c.display ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{"DISPLAY"});
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        if (c.out) {
            EXPECT_EQ(run.out, *c.out) << run.err;
        } else {
            EXPECT_TRUE(std::regex_match(run.out, listing)) << run.out;
            EXPECT_NE(run.out.find("  win=" + std::to_string(window.windowId()) + " "), std::string::npos) << run.out;
        }
        // The build was asked, and what it said went to standard error.
        EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(ninja: no work to do\.|\[[0-9]+/[0-9]+\] )"))) << run.err;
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
    at = after("\"message\":\"Configuration updated\"", at);  // the uploader's setting, as it now stands
    ASSERT_NE(at, std::string::npos) << out;
    const size_t line = out.rfind('\n', at) + 1;
    EXPECT_NE(out.substr(line, out.find('\n', at) - line).find("\"minVideoSizeBytes\":0"), std::string::npos) << out;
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

// The README's lines that find the service's address find the running
// service whatever ran beside it: a refused second start and a dozen
// self-tests each write a newer log of their own (one a second, as a user
// would run them), and the running service's log is never removed for them.
TEST_F(RunScript, TheReadmeFindsTheRunningServiceWhateverRanBefore) {
    const auto blocks = shellBlocks(corvanta_test::readFile(kSource / "README.md"), "Try it");
    ASSERT_EQ(blocks.size(), 2u);
    // The user's block, from its "logs=" line to its "api=" line.
    const std::string& user = blocks[1];
    const size_t from = user.find("\nlogs=");
    const size_t api = user.find("\napi=", from);
    ASSERT_NE(from, std::string::npos) << user;
    ASSERT_NE(api, std::string::npos) << user;
    const std::string findAddress = user.substr(from + 1, user.find('\n', api + 1) - from);

    corvanta_test::ChildProcess service({"/bin/bash", "-c", "cd '" + kSource.string() + "' && " + blocks[0]},
                                        env("0"));
    std::string url, curl;
    ASSERT_TRUE(readAddress(service, url, curl));
    // The service, as its lock names it, and the log file it writes.
    const std::string pid = corvanta_test::readFile(runtime / "Global_Corvanta_SingleInstance.lock");
    ASSERT_FALSE(pid.empty());
    const fs::path fds = "/proc/" + pid + "/fd";
    auto logOf = [&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(fds, ec)) {
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            if (target.find("/CorVanta/logs/") != std::string::npos) return target;
        }
        return std::string();
    };
    const std::string log = logOf();
    ASSERT_NE(log, "");

    corvanta_test::ScopedEnv h("HOME", home.str().c_str());
    corvanta_test::ScopedEnv r("XDG_RUNTIME_DIR", runtime.str().c_str());
    corvanta_test::ScopedEnv l("CORVANTA_TEST_LOCK_DIR", runtime.str().c_str());
    corvanta_test::ScopedEnv b("CORVANTA_BUILD_DIR", CORVANTA_BINARY_DIR);
    corvanta_test::ScopedEnv p("CORVANTA_HTTP_PORT", "0");
    const corvanta_test::Run refused = corvanta_test::run_program(
        "bash", {"-c", "cd '" + kSource.string() + "' && scripts/run.sh"}, dir);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("corvanta-core: another instance (pid " + pid + ") holds the lock"), std::string::npos)
        << refused.err;
    const std::string core = std::string(CORVANTA_BINARY_DIR) + "/corvanta-core";
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(1s);
        const std::string out = (dir / ("selftest-" + std::to_string(i) + ".mp4")).string();
        ASSERT_EQ(corvanta_test::run_program(core, {"--selftest-encode", out}, dir).exit_code, 0);
    }

    const corvanta_test::Run found = corvanta_test::run_program(
        "bash", {"-e", "-c", "cd '" + kSource.string() + "' && " + findAddress + "echo \"$api\""}, dir);
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(found.out, url + "\n") << found.err;
    // Its log is where it was, whole, and still the one it writes.
    EXPECT_EQ(logOf(), log);
    EXPECT_TRUE(fs::exists(log));
    EXPECT_NE(corvanta_test::readFile(log).find("listening on"), std::string::npos);

    ::kill(std::stoi(pid), SIGTERM);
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
        // A umask that would let every local user read the take.
        const mode_t saved = ::umask(022);
        run = corvanta_test::run_program(
            "timeout", {"120", "bash", "-e", "-c", "cd '" + kSource.string() + "' && " + blocks[0]}, dir);
        ::umask(saved);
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
    // The take is the user's alone: its folders 0700, its files 0600.
    for (const auto& e : fs::recursive_directory_iterator(take)) {
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
    }
    struct stat st {};
    ASSERT_EQ(::stat(take.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(nlohmann::json::parse(corvanta_test::readFile(take / "video_meta.json"), nullptr, false).is_object());
}

}  // namespace

namespace {

// The package installation of the two commands, against stand-ins for
// dpkg-query, apt-get, sudo and id on PATH: which packages each command
// asks for, that apt may never remove one, and that a package whose
// installation would remove others stops everything and says so.
class InstallDeps : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path bin = fake / "bin";
        fs::create_directories(bin);
        auto script = [&](const std::string& name, const std::string& body) {
            corvanta_test::writeFile(bin / name, "#!/bin/sh\n" + body);
            fs::permissions(bin / name, fs::perms::owner_all);
        };
        // Installed: the packages named in the file "installed".
        script("dpkg-query",
               "for last; do :; done\n"
               "grep -qx \"$last\" \"$FAKE_DIR/installed\" 2>/dev/null || exit 1\n"
               "echo 'install ok installed'\n");
        // Logs every call; a simulation reports, for each package asked
        // for, the removals listed beside it in the file "conflicts".
        script("apt-get",
               "echo \"$*\" >> \"$FAKE_DIR/apt.log\"\n"
               "case \" $* \" in *\" -s \"*)\n"
               "  for p; do\n"
               "    grep \"^$p \" \"$FAKE_DIR/conflicts\" 2>/dev/null | cut -d' ' -f2- | tr ' ' '\\n' |"
               " while read -r r; do echo \"Remv $r [1.0]\"; done\n"
               "    echo \"Inst $p (1.0 Debian:12)\"\n"
               "  done;;\n"
               "esac\n"
               "case \" $* \" in *\" install \"*) [ -f \"$FAKE_DIR/install-fails\" ] && exit 100;; esac\n"
               "exit 0\n");
        script("sudo", "exec \"$@\"\n");
        script("id", "echo 0\n");
    }

    corvanta_test::Run run(const std::string& program, const std::vector<std::string>& args) {
        corvanta_test::ScopedEnv path("PATH", ((fake / "bin").string() + ":" + std::getenv("PATH")).c_str());
        corvanta_test::ScopedEnv dir("FAKE_DIR", fake.str().c_str());
        corvanta_test::ScopedEnv build("CORVANTA_BUILD_DIR", (fake / "build").c_str());
        return corvanta_test::run_program((kSource / "scripts" / program).string(), args, fake);
    }
    std::vector<std::string> aptCalls() {
        std::vector<std::string> calls;
        std::istringstream in(corvanta_test::readFile(fake / "apt.log"));
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }
    // The packages of the one real (not simulated) install.
    std::set<std::string> installed(const std::vector<std::string>& calls) {
        std::set<std::string> packages;
        int installs = 0;
        for (const auto& line : calls) {
            const std::string call = " " + line + " ";
            if (call.find(" install ") == std::string::npos || call.find(" -s ") != std::string::npos) continue;
            ++installs;
            const size_t flag = call.find(" --no-remove ");
            EXPECT_NE(flag, std::string::npos) << call;
            if (flag == std::string::npos) continue;
            std::istringstream words(call.substr(flag + 13));
            for (std::string w; words >> w;) packages.insert(w);
        }
        EXPECT_EQ(installs, 1);
        return packages;
    }

    corvanta_test::TempDir fake;
    const std::vector<std::string> testOnly = {"wrk", "nodejs", "libgtest-dev", "libgmock-dev", "libbenchmark-dev",
                                               "xvfb", "pulseaudio", "libgtk-3-dev", "libwebkit2gtk-4.1-dev",
                                               "libnss-wrapper"};
    const std::vector<std::string> forTheService = {"g++", "cmake", "ninja-build", "libpulse-dev", "libsqlite3-dev",
                                                    "libavformat-dev", "libx264-dev", "libx11-dev"};
};

// The run command asks only for what building and running the service
// needs: none of the test suite's packages, never the PulseAudio daemon.
// (The stand-in apt-get fails the install, so run.sh stops there.)
TEST_F(InstallDeps, TheRunCommandAsksOnlyForTheServicesPackages) {
    corvanta_test::writeFile(fake / "install-fails", "");
    const corvanta_test::Run r = run("run.sh", {});
    EXPECT_NE(r.exit_code, 0);
    const std::set<std::string> asked = installed(aptCalls());
    for (const auto& p : forTheService) EXPECT_EQ(asked.count(p), 1u) << p;
    for (const auto& p : testOnly) EXPECT_EQ(asked.count(p), 0u) << p;
    EXPECT_FALSE(fs::exists(fake / "build")) << "nothing was built after the failed install";
}

// The test command asks for the test suite's packages as well; what is
// installed already is not asked for, and with everything there apt is not
// called at all.
TEST_F(InstallDeps, TheTestCommandAsksForWhatIsMissing) {
    corvanta_test::writeFile(fake / "installed", "wrk\ng++\n");
    corvanta_test::Run r = run("install-deps.sh", {"test"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::set<std::string> asked = installed(aptCalls());
    for (const auto& p : testOnly) EXPECT_EQ(asked.count(p), p == "wrk" ? 0u : 1u) << p;
    for (const auto& p : forTheService) EXPECT_EQ(asked.count(p), p == "g++" ? 0u : 1u) << p;

    std::string all;
    for (const auto& p : asked) all += p + "\n";
    corvanta_test::writeFile(fake / "installed", all + "wrk\ng++\n");
    fs::remove(fake / "apt.log");
    r = run("install-deps.sh", {"test"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(fake / "apt.log")) << corvanta_test::readFile(fake / "apt.log");

    r = run("install-deps.sh", {});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "usage: install-deps.sh run|try|test\n");
}

// On a Debian 12 desktop with PipeWire, installing the PulseAudio daemon
// removes PipeWire's ALSA and client-library packages: the command says so,
// naming them and the package that would remove them, and installs nothing.
TEST_F(InstallDeps, APackageThatWouldRemoveOthersStopsTheInstall) {
    corvanta_test::writeFile(fake / "conflicts", "pulseaudio pipewire-alsa pipewire-audio-client-libraries\n");
    const corvanta_test::Run r = run("install-deps.sh", {"test"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("install-deps: installing pulseaudio would remove pipewire-alsa "
                         "pipewire-audio-client-libraries (they conflict with it)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing was installed"), std::string::npos) << r.err;
    for (const auto& line : aptCalls()) {
        const std::string call = " " + line + " ";
        if (call.find(" install ") != std::string::npos) {
            EXPECT_NE(call.find(" -s "), std::string::npos) << call;
        }
    }
    // Only the daemon is named: the other packages remove nothing.
    EXPECT_EQ(r.err.find("installing xvfb"), std::string::npos) << r.err;
}

}  // namespace
