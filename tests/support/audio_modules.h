#pragma once
// Modules loaded into the test's audio server (pactl) for as long as the
// object lives, and the default input set for as long as another lives; and
// a server of a test's own (PulseAudio or PipeWire), for a world the shared
// one cannot show.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace corvanta_test {

class AudioModules {
public:
    explicit AudioModules(const TempDir& dir) : dir_(dir) {}
    ~AudioModules() {
        while (!ids_.empty()) unloadNewest();
    }
    AudioModules(const AudioModules&) = delete;
    AudioModules& operator=(const AudioModules&) = delete;

    // "module-name arg=value ..."; false when the server refused it.
    bool load(const std::string& line) {
        std::vector<std::string> args = {"load-module"};
        std::istringstream words(line);
        for (std::string w; words >> w;) args.push_back(w);
        const Run run = run_program("pactl", args, dir_);
        std::string id = run.out;
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        if ((run.exit_code != 0 || id.empty()) && line.rfind("module-sine ", 0) == 0) return playTone(args);
        if (run.exit_code != 0 || id.empty()) return false;
        ids_.push_back(id);
        if (line.rfind("module-pipe-source", 0) == 0) pipeSourcesInRealTime();
        return true;
    }
    // Unloads the newest module now (its source or sink goes away).
    bool unloadNewest() {
        if (ids_.empty()) return false;
        if (ids_.back().empty()) {  // a tone: its stream goes with its player
            tones_.pop_back();
            ids_.pop_back();
            return true;
        }
        const Run run = run_program("pactl", {"unload-module", ids_.back()}, dir_);
        ids_.pop_back();
        return run.exit_code == 0;
    }

private:
    // PipeWire's pipewire-pulse has no module-sine: a client plays the same
    // tone into the sink, paced by the server (scripts/play-tone.sh, which
    // scripts/peers.sh plays the microphone's with).
    bool playTone(const std::vector<std::string>& args) {
        std::string sink, frequency = "440";
        for (const auto& a : args) {
            if (a.rfind("sink=", 0) == 0) sink = a.substr(5);
            if (a.rfind("frequency=", 0) == 0) frequency = a.substr(10);
        }
        if (sink.empty() || frequency.find_first_not_of("0123456789.") != std::string::npos) return false;
        if (run_program("pactl", {"get-sink-volume", sink}, dir_).exit_code != 0) return false;
        auto player = std::make_unique<ChildProcess>(
            std::vector<std::string>{std::string(CORVANTA_SOURCE_DIR) + "/scripts/play-tone.sh", sink, frequency});
        if (!player->started()) return false;
        tones_.push_back(std::move(player));
        ids_.push_back("");
        return toneHeard(sink);
    }

    // module-sine sounds from the moment it is loaded; the player takes a
    // moment to connect and fill its stream (seconds on a PipeWire just
    // started, beside a busy machine). Until the sink carries the tone, the
    // device it feeds has nothing to give.
    bool toneHeard(const std::string& sink) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            const Run run = run_program("timeout", {"0.2", "parec", "-d", sink + ".monitor", "--raw", "--format=s16le",
                                                    "--channels=1", "--rate=48000", "--latency-msec=20"},
                                        dir_);
            for (size_t i = 0; i + 1 < run.out.size(); i += 2) {
                int16_t v = 0;
                std::memcpy(&v, run.out.data() + i, sizeof v);
                if (std::abs(static_cast<int>(v)) > 4000) return true;
            }
        }
        return false;
    }

    // A server reads a capture device on a real-time thread (PulseAudio's
    // ALSA source asks for one); its pipe source does not, and a busy machine
    // then made the test's device overrun before anything recorded it. The
    // private daemon (scripts/peers.sh) is the one started with the
    // configuration beside its socket's directory. Where real time is
    // refused nothing changes.
    static void pipeSourcesInRealTime() {
        namespace fs = std::filesystem;
        const char* server = std::getenv("PULSE_SERVER");
        const std::string socket = server && std::string(server).rfind("unix:", 0) == 0 ? server + 5 : "";
        if (socket.empty()) return;
        const std::string config = (fs::path(socket).parent_path().parent_path() / "pulse.pa").string();
        std::error_code ec;
        for (const auto& proc : fs::directory_iterator("/proc", ec)) {
            std::ifstream cmd(proc.path() / "cmdline");
            std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
            if (args.rfind("pulseaudio", 0) != 0 || args.find(config) == std::string::npos) continue;
            for (const auto& task : fs::directory_iterator(proc.path() / "task", ec)) {
                std::ifstream comm(task.path() / "comm");
                std::string name;
                std::getline(comm, name);
                if (name != "pipe-source") continue;
                sched_param param{};
                param.sched_priority = 5;
                ::sched_setscheduler(std::atoi(task.path().filename().c_str()), SCHED_RR, &param);
            }
        }
    }

    const TempDir& dir_;
    std::vector<std::string> ids_;  // module ids; empty for a tone's player
    std::vector<std::unique_ptr<ChildProcess>> tones_;
};

// The server's default input or output, put back afterwards.
class DefaultDevice {
public:
    DefaultDevice(const std::string& kind, const std::string& name, const TempDir& dir) : kind_(kind), dir_(dir) {
        const Run info = run_program("pactl", {"get-default-" + kind_}, dir_);
        old_ = info.out;
        while (!old_.empty() && (old_.back() == '\n' || old_.back() == ' ')) old_.pop_back();
        run_program("pactl", {"set-default-" + kind_, name}, dir_);
    }
    ~DefaultDevice() {
        if (!old_.empty()) run_program("pactl", {"set-default-" + kind_, old_}, dir_);
    }
    DefaultDevice(const DefaultDevice&) = delete;
    DefaultDevice& operator=(const DefaultDevice&) = delete;

private:
    std::string kind_;
    const TempDir& dir_;
    std::string old_;
};

struct DefaultSource : DefaultDevice {
    DefaultSource(const std::string& name, const TempDir& dir) : DefaultDevice("source", name, dir) {}
};

struct DefaultSink : DefaultDevice {
    DefaultSink(const std::string& name, const TempDir& dir) : DefaultDevice("sink", name, dir) {}
};

// A PulseAudio daemon of the test's own, with only what `lines` load (after
// its socket): the shared server (scripts/peers.sh) always has outputs, so a
// machine whose only output goes away needs its own, and a test that stops
// its server must not take the others' away. PULSE_SERVER points to it for
// as long as the object lives, for the code under test and pactl alike.
class OwnAudioServer {
public:
    OwnAudioServer(const TempDir& dir, const std::vector<std::string>& lines)
        : dir_(dir), socket_((dir / "runtime" / "native").string()) {
        std::filesystem::create_directories(dir / "runtime");
        std::filesystem::create_directories(dir / "home");
        std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
        std::string config = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ + "\n";
        for (const auto& line : lines) config += line + "\n";
        writeFile(dir / "own-server.pa", config);
        env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", ("unix:" + socket_).c_str());
        ready_ = start();
    }
    ~OwnAudioServer() {
        env_.reset();
        daemon_.reset();  // killed: nothing of it is kept
    }
    OwnAudioServer(const OwnAudioServer&) = delete;
    OwnAudioServer& operator=(const OwnAudioServer&) = delete;

    bool ready() const { return ready_; }
    // Killed (as a crash ends it) and started again, loading what it loaded
    // at first: true once it answers.
    bool restart() {
        daemon_.reset();
        return ready_ = start();
    }

private:
    bool start() {
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "-F", (dir_ / "own-server.pa").string(),
                                     "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                     "--use-pid-file=no", "--log-target=stderr", "--log-level=error"},
            std::vector<std::string>{"HOME=" + (dir_ / "home").string(),
                                     "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()});
        return daemon_->started() &&
               waitFor([&] { return run_program("pactl", {"info"}, dir_).exit_code == 0; }, std::chrono::seconds(15));
    }

    const TempDir& dir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ScopedEnv> env_;
    bool ready_ = false;
};

// A PipeWire of the test's own, started as scripts/peers.sh starts the
// shared one (its own session bus, WirePlumber with none of the host's
// devices, pipewire-pulse), with no devices until the test loads them:
// for a test that restarts pipewire-pulse, which takes every module loaded
// through it along. PULSE_SERVER points to it for as long as the object
// lives.
class OwnPipeWire {
public:
    explicit OwnPipeWire(const TempDir& dir) : dir_(dir), run_(dir / "pw-runtime"), home_(dir / "pw-home") {
        namespace fs = std::filesystem;
        fs::create_directories(run_);
        fs::permissions(run_, fs::perms::owner_all);
        fs::create_directories(home_ / ".config" / "wireplumber" / "main.lua.d");
        fs::create_directories(home_ / ".config" / "wireplumber" / "bluetooth.lua.d");
        writeFile(home_ / ".config" / "wireplumber" / "main.lua.d" / "51-corvanta.lua",
                  "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
        writeFile(home_ / ".config" / "wireplumber" / "bluetooth.lua.d" / "51-corvanta.lua",
                  "bluez_monitor.enabled = false\n");
        env_ = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                "XDG_RUNTIME_DIR=" + run_.string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run_ / "bus").string(),
                "DISPLAY", "PULSE_SERVER"};
        server_ = std::make_unique<ScopedEnv>("PULSE_SERVER", ("unix:" + (run_ / "pulse" / "native").string()).c_str());
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--address=unix:path=" + (run_ / "bus").string(),
                                     "--nofork", "--nopidfile", "--nosyslog"},
            env_);
        if (!waitFor([&] { return fs::exists(run_ / "bus"); }, std::chrono::seconds(15))) return;
        pipewire_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/pipewire"}, env_);
        if (!waitFor([&] { return fs::exists(run_ / "pipewire-0"); }, std::chrono::seconds(15))) return;
        wireplumber_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/wireplumber"}, env_);
        ready_ = startPulse();
    }
    ~OwnPipeWire() {
        server_.reset();
        pulse_.reset();
        wireplumber_.reset();
        pipewire_.reset();
        bus_.reset();
    }
    OwnPipeWire(const OwnPipeWire&) = delete;
    OwnPipeWire& operator=(const OwnPipeWire&) = delete;

    bool ready() const { return ready_; }
    // pipewire-pulse killed (as a crash ends it) and started again: true
    // once it answers. What was loaded through it is gone.
    bool restartPulse() {
        pulse_.reset();
        return ready_ = startPulse();
    }

private:
    bool startPulse() {
        pulse_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/pipewire-pulse"}, env_);
        return pulse_->started() &&
               waitFor([&] { return run_program("pactl", {"info"}, dir_).exit_code == 0; }, std::chrono::seconds(15));
    }

    const TempDir& dir_;
    std::filesystem::path run_, home_;
    std::vector<std::string> env_;
    std::unique_ptr<ScopedEnv> server_;
    std::unique_ptr<ChildProcess> bus_, pipewire_, wireplumber_, pulse_;
    bool ready_ = false;
};

}  // namespace corvanta_test
