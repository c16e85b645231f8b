#pragma once
// A sound source on the PulseAudio server (or pipewire-pulse) that comes
// back whenever it breaks: the system audio (the monitor of the default
// output) or a microphone (an input by name, or the default input; never
// an output's monitor). Every stream is pinned to its device, so the
// server never hands over another in its place.
//
// - Outputs: the monitor of every output is kept open, and the default
//   output's is the source's sound: a switch of the default, or an
//   unplugged output whose streams the server moves to another, takes the
//   next one's monitor already flowing. A new output is opened when it
//   appears.
// - Input: the named input, or the default input while it is no monitor;
//   when it goes away the source is missing until it is back.
// - A device that changes (suspended and resumed) and then hands over
//   nothing but digital silence although it flows is opened afresh:
//   pipewire-pulse leaves a stream open through a suspension silent for
//   good. So is an input that has just come (up to three times), also when
//   its stream hands over nothing at all for half a second: a stream opened
//   on a source pipewire-pulse has only just made may stay silent or empty
//   while the next one opened on it has the sound. The old stream stays the
//   sound until the new one delivers.
// - The connection lost (the server restarted): connected again, at most a
//   quarter of a second apart, and everything opened again.
// - The server's state, not one look per event: while the source records
//   nothing, and for two seconds after the server told of a device that
//   came or went, of its defaults, or connected, it reads the devices and
//   defaults afresh on every tick (a server tells in its own order, or not
//   at all, and a session manager brings devices back a second or more
//   after the server). An input that changed is looked at too (a new
//   default input may come with no word of the defaults). While it records
//   nothing it also asks a fresh connection for the defaults, every half
//   second (every two after ten seconds), and records what that one names
//   where its own names nothing it can record, looking again while it
//   does: pipewire-pulse keeps a view of them per connection, and a
//   long-lived one may name a device that went away (or a monitor) for
//   seconds after another was made the default. The fallback
//   output a server offers while it has none (`auto_null`) is no output.
//
// Threads: open, start, close and current from one owner thread at a time;
// the SoundSource calls from the mix's thread; server work runs on a queue
// of the source's own (`follow_queue`), never on the client's thread, which
// must not wait for its own server, and which runs in real time: the
// server's events, its streams' ends and the connection's end reach the
// queue through a fixed ring (`Events`), without locks or allocation, and
// are handled on its next tick. `mutex_` guards the streams' list, the
// switches and the wanted stream; nothing holds it while it waits on the
// server.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound_source.h"

namespace platform {

class DispatchQueue;
class DispatchTimer;
class PulseClient;
class PulseRecordStream;

class PulseSoundSource final : public SoundSource, public std::enable_shared_from_this<PulseSoundSource> {
public:
    enum class Kind { Outputs, Input };
    struct Config {
        Kind kind = Kind::Outputs;
        std::string input;  // Input: the source's name; empty: the default input
        int rate = 48000;
        int channels = 2;
        size_t fragment_frames = 1024;
        std::string client_thread;  // the client's thread ("SystemAudioCapture")
        std::string follow_queue;   // the queue's ("SystemAudioFollow")
        std::string label;          // starts its log lines ("system audio")
    };

    // Connects and starts recording what there is; null with err when no
    // server answers, or (Input) there is no such input.
    static std::shared_ptr<PulseSoundSource> open(const Config& config, std::string& err);
    ~PulseSoundSource() override;  // close()
    PulseSoundSource(const PulseSoundSource&) = delete;
    PulseSoundSource& operator=(const PulseSoundSource&) = delete;

    // Until the stream recorded now has delivered samples (for an output's
    // monitor, and then for as long as the output renders ahead), at most
    // `timeout`; whether one has.
    bool waitForSamples(std::chrono::milliseconds timeout);
    // Closes everything (waiting for server work in progress); what had
    // arrived can still be pulled.
    void close();
    // The device whose sound the source records now ("" while missing).
    std::string current();

    bool pull(std::vector<float>& samples, Delivery& out) override;
    void takeSwitches(std::vector<Switch>& out) override;
    bool missing() const override;

    struct Open;
    struct Events;

private:
    PulseSoundSource() = default;

    // The follow queue's.
    bool connect(std::string& err);
    void lost(int64_t at_ns);
    void refresh(int64_t at_ns);
    void refreshOutputs(int64_t at_ns);
    void refreshInput(int64_t at_ns);
    // While missing, or recording what only a fresh connection named, now
    // and then: the defaults as a fresh connection sees them.
    void lookAfresh(int64_t now);
    uint64_t openStream(const std::string& device, const std::string& source, uint32_t index, uint64_t replaces,
                        std::string& err);
    void ended(uint64_t id, int64_t at_ns, int error);
    void warnOnce(const std::string& what);
    void changed(bool sink, uint32_t index, int64_t at_ns);
    void tick();
    // The server's events and streams' ends that the client's thread has
    // handed over, in order.
    void takeEvents();
    void closeStream(uint64_t id);
    // Under mutex_: the stream the source's sound should be, from when.
    void wantLocked(uint64_t id, int64_t since_ns, const std::string& device);
    Open* findLocked(uint64_t id);

    Config config_;
    std::shared_ptr<DispatchQueue> queue_;
    std::unique_ptr<DispatchTimer> timer_;
    std::shared_ptr<Events> events_;  // shared with the client's thread

    // The follow queue's.
    std::unique_ptr<PulseClient> client_;
    bool closed_ = false;
    int64_t retry_at_ns_ = 0;  // when to connect again (0: connected)
    int64_t retry_step_ns_ = 0;
    int64_t settle_until_ns_ = 0;  // looks at the server afresh on every tick until then
    int64_t timing_asked_ns_ = 0;  // when the streams last asked for the server's timing
    int64_t missing_since_ns_ = 0; // when it last began to record nothing (0: it records)
    int64_t fresh_look_ns_ = 0;    // when a fresh connection is asked next
    // The default a fresh connection named last, used where this
    // connection names none it can record; and whether it is in use.
    std::string looked_default_;
    bool relying_on_look_ = false;
    std::string told_;             // the last failure told, until a stream opens
    struct Change {
        bool sink = false;
        uint32_t index = 0;
        int64_t at_ns = 0;
        int retries = 0;     // times a stream of it opened afresh is looked at again
        bool fresh = false;  // the device has just come
    };
    std::vector<Change> changes_;  // devices that changed or came, to be looked at once they have flowed

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Open>> streams_;
    std::vector<Switch> switches_;
    uint64_t next_id_ = 1;
    uint64_t current_ = 0;  // the sound since the last switch
    uint64_t wanted_ = 0;   // the sound once it has delivered (0: none)
    int64_t wanted_since_ns_ = 0;
    std::string wanted_device_;
    std::string current_device_;
    size_t next_pull_ = 0;
    std::atomic<bool> missing_{true};
    std::atomic<bool> delivered_{false};
};

namespace pulse_sound_source_testing {
// While held, every source's queue does nothing on its ticks: it leaves the
// server's events where the client's thread put them and looks at nothing,
// as a queue held up on a busy machine would.
void holdEvents(bool held);
// While set, every source hears none of the server's events about its
// devices and defaults, as from a server that does not tell.
void quietServer(bool quiet);
// How many events the ring between them holds.
size_t eventRoom();
}  // namespace pulse_sound_source_testing

}  // namespace platform
