#pragma once
// PulseAudio client plumbing shared by system audio and the microphone: a
// connection with its own event thread, source queries, and record streams
// that deliver 32-bit float samples.
//
// Threads: a PulseClient's calls may come from any thread. Its own named
// thread (in real time for a capture) only takes a record stream's samples
// in, and runs server-event callbacks with the client's lock held (they must
// not wait for the server). A stream with a DataFn hands its samples on, and
// its end, from a thread of its own at normal priority, named after the
// client's with "Data" added, without the client's lock; one without is
// pulled by its owner's thread, and its end is told on the client's thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_ring.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace platform {

// An output (a sink) as the server shows it.
struct PulseOutputInfo {
    enum class State { Running, Idle, Suspended };
    std::string name;
    std::string monitor;  // its monitor source's name; "" when it has none
    uint32_t index = 0;
    State state = State::Idle;
    bool is_default = false;  // the server's default output
    // How far ahead of being heard it renders what it plays: the latency it
    // is configured to now (its clients' lowest wish).
    int64_t latency_ns = 0;
    // What a user sets on it: a change of these says why the server told of
    // a change.
    std::vector<uint32_t> volume;
    bool muted = false;
    std::string port;
};

struct PulseSourceInfo {
    std::string name;         // the server's source name, stable across restarts
    std::string description;  // what the user sees
    uint32_t index = 0;
    bool is_monitor = false;  // the monitor of an output, not an input
    int32_t sample_rate = 0;
    int32_t channels = 0;
};

class PulseClient {
public:
    // Connects to the user's server ($PULSE_SERVER is honoured; a daemon is
    // never spawned). Null with err when no server answers within the time.
    // `capture`: the client's thread takes a capture's samples in and asks
    // for real-time scheduling (platform::request_realtime); where that is
    // refused it runs as any other, said once in the log.
    // `lost`: the connection ended after it was made (the server quit,
    // crashed or was restarted); once, on the client's thread, which must not
    // wait there. The client is of no further use then.
    using LostFn = std::function<void()>;
    static std::unique_ptr<PulseClient> connect(const std::string& threadName, std::string& err,
                                                bool capture = false, LostFn lost = {});
    ~PulseClient();
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    // Every source, in the server's order, and the default source's name.
    bool listSources(std::vector<PulseSourceInfo>& out, std::string& defaultSource, std::string& err);
    // One source by name; the empty name is the default source.
    bool sourceInfo(const std::string& name, PulseSourceInfo& out, std::string& err);
    // The monitor of the default output, found by name: never an input.
    // ("@DEFAULT_MONITOR@" is not that on every server: pipewire-pulse
    // resolves it to the default source, the microphone.)
    bool defaultOutputMonitor(PulseSourceInfo& out, std::string& err);
    // Every output, in the server's order.
    bool listOutputs(std::vector<PulseOutputInfo>& out, std::string& err);
    // The server's default output and default source, by name, as this
    // connection sees them. (pipewire-pulse keeps a view per connection,
    // and a long-lived one may go on naming a device that went away as the
    // default for seconds after another one came and was made it: a fresh
    // connection sees the server's state.)
    bool defaults(std::string& output, std::string& source, std::string& err);

    // What the server told of its outputs, its sources (inputs and monitors)
    // and its defaults. Changed comes for anything of the device's own: its
    // volume, whether it runs, a suspension.
    struct Event {
        enum class Kind { Added, Removed, Changed, Defaults };
        enum class Device { Output, Source };
        Kind kind = Kind::Changed;
        Device device = Device::Output;  // Output for Defaults
        uint32_t index = 0;              // the device's; 0 for Defaults
    };
    using EventFn = std::function<void(const Event&)>;
    // Subscribes to those events for the client's lifetime; runs on the
    // client's thread and must not wait for the server. This and
    // watchOutputs replace each other.
    bool watchEvents(EventFn fn, std::string& err);

    // Something that may change the default output happened: the server's
    // defaults changed, or an output came or went. Runs on the client's
    // thread; it must not wait for the server (hand the work to another).
    using OutputsChangedFn = std::function<void()>;
    // Subscribes to those events for the client's lifetime; a second call
    // replaces the first's `fn`.
    bool watchOutputs(OutputsChangedFn fn, std::string& err);

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }
    const std::string& threadName() const { return thread_name_; }
    // pipewire-pulse rather than PulseAudio: its streams' timing replies
    // pair the write index of its last graph cycle with the time of the
    // reply (up to a cycle later), so a record stream there is placed by
    // when its samples arrive, less the latency the server reports.
    bool onPipeWire() const { return pipewire_; }

private:
    PulseClient() = default;
    std::string thread_name_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::unique_ptr<EventFn> events_;
    // The client's thread, or under its lock.
    LostFn lost_;
    bool ready_ = false;
    bool pipewire_ = false;
};

// The pieces the system audio asks its output's monitor for (about 21 ms
// at 48 kHz): the recording and the primer ask alike, so that the output
// renders in blocks no larger than the recording takes.
constexpr size_t kSystemAudioFragmentFrames = 1024;

class PulseRecordStream {
public:
    // Interleaved float samples and the steady clock (nanoseconds) by which
    // the last of them had been captured, or for an output's monitor, by
    // when the output plays it (see Stamp). Runs on the stream's thread, in
    // the order they arrived; when it falls seconds behind, the newest are
    // dropped and the log says how many.
    using DataFn = std::function<void(const float* samples, size_t frames, int64_t end_ns)>;
    // The server ended the stream (its source went away); once, never after
    // close. With a DataFn on the stream's thread after the samples that
    // came before; without, on the client's thread, which runs in real
    // time: it must not wait for the server, allocate or lock. `error`: the
    // library's code for why (see errorText).
    using EndedFn = std::function<void(int error)>;
    using Stamp = AudioRing::Stamp;

    struct Options {
        size_t fragment_frames = 0;  // preferred delivery size; 0: the server's
        bool corked = false;         // delivers nothing until uncork
        // The server may not move the stream to another source (it ends it
        // when its own goes away): a microphone must not become whatever the
        // default source turns into, such as an output's monitor.
        bool pinned = false;
        // It records an output's monitor: its samples are stamped with when
        // the output plays them, not when they were rendered.
        bool monitor = false;
        EndedFn ended;
    };

    // Records `source` ("" for the default source; an output's monitor by
    // name, see PulseClient::defaultOutputMonitor) at `rate` and `channels`,
    // converted by the server when they differ from the source's. Without
    // `fn` the owner pulls the deliveries.
    //
    // Each delivery's stamp (end_ns) comes from the server's own timing
    // where it gives one (PulseAudio): the stream asks for timing updates,
    // and a reply says how much the server had queued for the stream by
    // when, how long the source holds what it captured and, for a monitor,
    // how long the output holds what it rendered before playing it; each
    // frame lies where that count puts it on the steady clock, an input's
    // no later than it arrived. A monitor's samples are left unread
    // until such a reply comes, up to 300 ms into each flow of deliveries. On
    // pipewire-pulse (see PulseClient::onPipeWire), or with no reply during
    // the current flow by then, a delivery ends when it arrived on the
    // client's thread (what was readable at once counts as arriving
    // together): the graph hands a record stream each piece right after the
    // cycle that completed it; less the source latency pipewire-pulse
    // reports, and for a monitor plus the output's (0.3.65 reports none for
    // null sinks, remapped sources and pipe sources). Its arrival is in
    // arrival_ns either way.
    static std::unique_ptr<PulseRecordStream> open(PulseClient& client, const std::string& source, int rate,
                                                   int channels, const Options& options, DataFn fn,
                                                   std::string& err);

    // Without a DataFn, from one thread at a time: the oldest delivery not
    // yet taken into `samples` (resized to fit); false when none waits. A
    // delivery after samples the ring had no room for says so, and the
    // log says how many went. Also after close, for what had arrived.
    bool pull(std::vector<float>& samples, size_t& frames, Stamp& stamp);
    // Whether deliveries wait to be pulled.
    bool pending() const;
    // Any thread: when samples last arrived, and when the last of them that
    // was not digital silence did (steady clock; 0: never).
    int64_t lastDataNs() const;
    int64_t lastSoundNs() const;
    // Whether the server has ended it.
    bool ended() const;
    // Any thread: the stamp (end_ns) of the newest delivery; 0: none yet.
    int64_t lastEndNs() const;
    // Asks the server for its timing now, as when the device changed (its
    // latency with it); the replies come on their own otherwise, at most
    // 1.5 s apart. Not on the client's thread.
    void refreshTiming();
    // What an EndedFn's `error` means, in words.
    static const char* errorText(int error);
    ~PulseRecordStream();  // close()
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    bool uncork(std::string& err);
    // After it returns no DataFn runs or will run (called from a DataFn or
    // the end notice it only stops further ones). Called on the client's
    // thread it waits for a DataFn in progress, which must then not wait for
    // the client's lock.
    void close();

    struct Callbacks;

private:
    PulseRecordStream() = default;
    PulseClient* client_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::shared_ptr<Callbacks> callbacks_;
};

}  // namespace platform
