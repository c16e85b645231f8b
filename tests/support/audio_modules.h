#pragma once
// Modules loaded into the test's audio server (pactl) for as long as the
// object lives, and the default input set for as long as another lives; an
// output drained at a card's own pace; and a server of a test's own
// (PulseAudio or PipeWire), for a world the shared one cannot show.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace corvanta_test {

// When a fresh reader of `source` (parec, 0.2 s at a time) first hears
// something loud; nullopt when it does not within `within`.
inline std::optional<std::chrono::steady_clock::time_point> heardLoud(const std::string& source, const TempDir& dir,
                                                                      std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        const Run run = run_program("timeout", {"0.2", "parec", "-d", source, "--raw", "--format=s16le",
                                                "--channels=1", "--rate=48000", "--latency-msec=20"},
                                    dir);
        for (size_t i = 0; i + 1 < run.out.size(); i += 2) {
            int16_t v = 0;
            std::memcpy(&v, run.out.data() + i, sizeof v);
            if (std::abs(static_cast<int>(v)) > 4000) return std::chrono::steady_clock::now();
        }
    }
    return std::nullopt;
}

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

    // The server that held them is gone (it restarted): nothing is unloaded,
    // and tones it played go with their players.
    void forget() {
        ids_.clear();
        tones_.clear();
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
        return heardLoud(sink + ".monitor", dir_, std::chrono::seconds(15)).has_value();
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

// An audio server of the test's own, with only what `lines` load (lines of
// a PulseAudio configuration: "load-module ...", "set-default-sink ..."):
// the shared server (scripts/peers.sh) always has outputs, so a machine
// whose only output goes away needs its own, and a server that restarts
// must not take the next tests' with it. A PulseAudio daemon, or on the
// PipeWire twin PipeWire with WirePlumber and pipewire-pulse, as
// scripts/peers.sh starts them. PULSE_SERVER points to it for as long as
// the object lives, for the code under test and pactl alike.
class OwnAudioServer {
public:
    OwnAudioServer(const TempDir& dir, const std::vector<std::string>& lines)
        : dir_(dir), lines_(lines), pipewire_(onPipeWire()) {
        namespace fs = std::filesystem;
        const fs::path runtime = dir / "runtime", home = dir / "home";
        fs::create_directories(runtime);
        fs::create_directories(home);
        fs::permissions(runtime, fs::perms::owner_all);
        socket_ = pipewire_ ? (runtime / "pulse" / "native").string() : (runtime / "native").string();
        env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", ("unix:" + socket_).c_str());
        if (!pipewire_) {
            std::string config = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ + "\n";
            for (const auto& line : lines) config += line + "\n";
            writeFile(dir / "own-server.pa", config);
            ready_ = startPulseAudio();
            return;
        }
        // Only the devices the test makes: none of the host's cards, cameras
        // or Bluetooth devices.
        fs::create_directories(home / ".config/wireplumber/main.lua.d");
        fs::create_directories(home / ".config/wireplumber/bluetooth.lua.d");
        writeFile(home / ".config/wireplumber/main.lua.d/51-corvanta.lua",
                  "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
        writeFile(home / ".config/wireplumber/bluetooth.lua.d/51-corvanta.lua", "bluez_monitor.enabled = false\n");
        const std::string bus = "unix:path=" + (runtime / "bus").string();
        pipewire_env_ = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                         "XDG_RUNTIME_DIR=" + runtime.string(), "DBUS_SESSION_BUS_ADDRESS=" + bus, "DISPLAY",
                         "PULSE_SERVER"};
        graph_.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--address=" + bus, "--nofork",
                                     "--nopidfile", "--nosyslog"},
            pipewire_env_));
        if (!waitFor([&] { return fs::exists(runtime / "bus"); }, std::chrono::seconds(15))) return;
        graph_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/pipewire"}, pipewire_env_));
        if (!waitFor([&] { return fs::exists(runtime / "pipewire-0"); }, std::chrono::seconds(15))) return;
        graph_.push_back(
            std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/wireplumber"}, pipewire_env_));
        ready_ = startPipeWirePulse();
    }
    ~OwnAudioServer() {
        env_.reset();
        thaw();
        daemon_.reset();  // killed: nothing of it is kept
        while (!graph_.empty()) graph_.pop_back();
    }
    OwnAudioServer(const OwnAudioServer&) = delete;
    OwnAudioServer& operator=(const OwnAudioServer&) = delete;

    bool ready() const { return ready_; }

    // The server is killed, as in a crash, and started again, as a user or
    // the session does to cure a fault: the PulseAudio daemon, or on PipeWire
    // pipewire-pulse (PipeWire's graph and WirePlumber go on). Its clients'
    // connections end. What was loaded through it goes with it: `lines` are
    // loaded again, anything else is the test's to load. False when it does
    // not come back.
    bool restart() {
        daemon_.reset();
        frozen_ = false;
        ready_ = pipewire_ ? startPipeWirePulse() : startPulseAudio();
        return ready_;
    }

    // Stops the server its clients talk to (SIGSTOP: the PulseAudio daemon,
    // or pipewire-pulse), as a server that hangs: every connection stays
    // open and nothing is answered, and nothing says so. thaw() lets it go
    // on (SIGCONT).
    void freeze() {
        if (daemon_ && !frozen_) ::kill(daemon_->pid(), SIGSTOP);
        frozen_ = daemon_ != nullptr;
    }
    void thaw() {
        if (daemon_ && frozen_) ::kill(daemon_->pid(), SIGCONT);
        frozen_ = false;
    }

private:
    bool answers() {
        return waitFor([&] { return run_program("pactl", {"info"}, dir_).exit_code == 0; }, std::chrono::seconds(15));
    }

    bool startPulseAudio() {
        const std::string home = (dir_ / "home").string(), runtime = (dir_ / "runtime").string();
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "-F", (dir_ / "own-server.pa").string(),
                                     "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                     "--use-pid-file=no", "--log-target=stderr", "--log-level=error"},
            std::vector<std::string>{"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime});
        return daemon_->started() && answers();
    }

    // pipewire-pulse has no configuration of ours: the lines go through pactl.
    bool startPipeWirePulse() {
        daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/pipewire-pulse"}, pipewire_env_);
        if (!daemon_->started() || !answers()) return false;
        for (const auto& line : lines_) {
            std::vector<std::string> args;
            std::istringstream words(line);
            for (std::string w; words >> w;) args.push_back(w);
            if (run_program("pactl", args, dir_).exit_code != 0) return false;
            // WirePlumber applies a default a moment later.
            if (args.size() == 2 && args[0].rfind("set-default-", 0) == 0) {
                const std::string get = "get-default-" + args[0].substr(12);
                if (!waitFor([&] {
                        std::string now = run_program("pactl", {get}, dir_).out;
                        while (!now.empty() && (now.back() == '\n' || now.back() == ' ')) now.pop_back();
                        return now == args[1];
                    }, std::chrono::seconds(15)))
                    return false;
            }
        }
        return true;
    }

    const TempDir& dir_;
    std::vector<std::string> lines_;
    bool pipewire_ = false;
    std::string socket_;
    std::vector<std::string> pipewire_env_;
    std::vector<std::unique_ptr<ChildProcess>> graph_;  // PipeWire's bus, graph and session manager
    std::unique_ptr<ChildProcess> daemon_;  // the server clients talk to
    std::unique_ptr<ScopedEnv> env_;
    bool ready_ = false;
    bool frozen_ = false;
};

// An output whose card runs `ppm` off the system clock: a PulseAudio pipe
// sink, drained here at the card's rate, which sets the pace the server
// renders at.
class DrainedPipeSink {
public:
    DrainedPipeSink(AudioModules& modules, const TempDir& dir, double ppm)
        : fifo_((dir / "drained-sink.fifo").string()),
          name_("corvanta_test_drift_" + std::to_string(::getpid())),
          rate_(48000.0 * (1.0 + ppm * 1e-6)) {
        if (!modules.load("module-pipe-sink sink_name=" + name_ + " file=" + fifo_ +
                          " format=s16le rate=48000 channels=2"))
            return;
        fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd_ >= 0) drain_ = std::thread([this] { run(); });
    }
    ~DrainedPipeSink() {
        stop_ = true;
        if (drain_.joinable()) drain_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    DrainedPipeSink(const DrainedPipeSink&) = delete;
    DrainedPipeSink& operator=(const DrainedPipeSink&) = delete;
    bool ready() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }

private:
    void run() {
        // A card takes its samples on its own clock, whatever else the machine runs.
        sched_param param{};
        param.sched_priority = 5;
        sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
        std::vector<char> buffer(1 << 16);
        const auto start = std::chrono::steady_clock::now();
        uint64_t taken = 0;  // frames
        while (!stop_) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto due = static_cast<uint64_t>(elapsed * rate_);
            while (taken < due) {
                const size_t want = std::min<uint64_t>((due - taken) * 4, buffer.size());
                const ssize_t got = ::read(fd_, buffer.data(), want);
                if (got <= 0) break;  // the server has not rendered more yet
                taken += static_cast<uint64_t>(got) / 4;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string fifo_, name_;
    double rate_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread drain_;
};

}  // namespace corvanta_test
