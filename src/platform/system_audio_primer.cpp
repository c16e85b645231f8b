#include "platform/system_audio_primer.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "platform/capture_timeline.h"
#include "platform/dispatch_queue.h"
#include "platform/pulse_audio.h"
#include "util/logger.h"

namespace platform {

namespace system_audio_primer_detail {

// Only the pieces' length matters to the output; these are the recording's.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
// A lost server is asked again after this, twice as long after each refusal,
// up to the most.
constexpr int64_t kFirstReconnectNs = 100'000'000;
constexpr int64_t kMostReconnectNs = 1'000'000'000;
// A stream is opened on an output at most this often: one that could not
// be opened, ended while its output stayed, or may no longer hear it, waits
// until then. Never in a loop with the server.
constexpr int64_t kRetryOpenNs = 1'000'000'000;

using State = PulseOutputInfo::State;

// Why a stream opened on the output before the server told of a change of
// it may no longer hear it; null when it still does. `suspended`: the
// output was seen suspended since the stream opened (one suspended when it
// opened is woken by the stream itself). On PipeWire a stream opened before
// a suspension keeps flowing with silence only, and libpulse shows that
// suspension as nothing but a change: not a state (the output is running
// again by the time it can be asked), not what a user sets. An output
// settling in as the stream comes (one nobody read, one just plugged in)
// may show so too: that costs one more opening.
const char* heardNoMore(const PulseOutputInfo& before, const PulseOutputInfo& now, bool& suspended) {
    if (now.state == State::Suspended) {
        suspended = true;  // waited out
        return nullptr;
    }
    if (std::exchange(suspended, false)) return " afresh after it was suspended";
    if (before.state != now.state) return nullptr;  // running or idle: a player came or went, or it woke
    if (before.volume != now.volume || before.muted != now.muted || before.port != now.port) return nullptr;
    return " afresh after a change the server did not name (a suspension, on PipeWire)";
}

}  // namespace system_audio_primer_detail

// Everything here is the queue's.
struct SystemAudioPrimer::State : std::enable_shared_from_this<State> {
    // One output's stream.
    struct Held {
        std::string monitor;
        std::unique_ptr<PulseRecordStream> stream;
        uint64_t id = 0;  // which stream's end is news
        // As the server showed the output when the stream opened or it last
        // told of a change of it.
        PulseOutputInfo seen;
        bool suspended = false;  // seen suspended since it opened
        const char* stale = nullptr;  // why the stream may no longer hear the output
        bool told_failure = false;
        int64_t opened_ns = 0;
        int64_t retry_ns = 0;  // without a stream, or stale: opened (again) from then
    };

    std::shared_ptr<DispatchQueue> queue;
    int64_t hold_ns = 0;
    int64_t until_ns = 0;  // 0: no game runs
    std::unique_ptr<PulseClient> pulse;
    uint64_t connection = 0;  // which client's loss is news
    std::map<std::string, Held> held;  // by output name
    uint64_t streams = 0;
    int64_t reconnect_ns = 0;  // without a client: connected again from then
    int64_t reconnect_wait_ns = 0;
    bool told_refused = false;
    std::unique_ptr<DispatchTimer> timer;
    int64_t wake_ns = 0;  // a tick brought forward to then

    void connect(int64_t now);
    void lost(uint64_t which);
    void update(std::optional<uint32_t> changed);
    void open(Held& held, const PulseOutputInfo& output, int64_t now, const char* why);
    void ended(const std::string& output, uint64_t id);
    void tick();
    void wakeAt(int64_t at_ns, int64_t now);
    void close();
};

void SystemAudioPrimer::State::connect(int64_t now) {
    using namespace system_audio_primer_detail;
    std::weak_ptr<State> weak = weak_from_this();
    const uint64_t which = ++connection;
    std::string err;
    // Both on the client's thread: they only queue the work.
    auto client = PulseClient::connect("SystemAudioPrimer", err, false, [weak, which] {
        if (auto self = weak.lock()) self->queue->async([self, which] { self->lost(which); });
    });
    if (client && !client->watchEvents(
                      [weak](const PulseClient::Event& told) {
                          using Event = PulseClient::Event;
                          if (told.device == Event::Device::Source) return;  // outputs and defaults only
                          if (auto self = weak.lock()) {
                              std::optional<uint32_t> changed;
                              if (told.kind == Event::Kind::Changed) changed = told.index;
                              self->queue->async([self, changed] { self->update(changed); });
                          }
                      },
                      err))
        client.reset();
    if (!client) {
        // Said once until it works again; the recording says its own.
        if (!told_refused) LOG_INFO("system audio primer: " + err + "; trying again");
        told_refused = true;
        reconnect_wait_ns = std::clamp(reconnect_wait_ns * 2, kFirstReconnectNs, kMostReconnectNs);
        reconnect_ns = now + reconnect_wait_ns;
        wakeAt(reconnect_ns, now);
        return;
    }
    if (told_refused) LOG_INFO("system audio primer: the sound server answers again");
    told_refused = false;
    reconnect_ns = 0;
    reconnect_wait_ns = 0;
    pulse = std::move(client);
    update(std::nullopt);
}

void SystemAudioPrimer::State::lost(uint64_t which) {
    using namespace system_audio_primer_detail;
    if (which != connection || !pulse) return;
    LOG_WARN("system audio primer: the connection to the sound server was lost; connecting again");
    held.clear();  // the streams went with it
    pulse.reset();
    if (until_ns == 0) return;
    const int64_t now = capture_timeline_detail::steady_now_ns();
    reconnect_wait_ns = kFirstReconnectNs;
    reconnect_ns = now + reconnect_wait_ns;
    wakeAt(reconnect_ns, now);
}

// Holds every output there is; `changed`: the output the server told of a
// change of its own.
void SystemAudioPrimer::State::update(std::optional<uint32_t> changed) {
    using namespace system_audio_primer_detail;
    if (!pulse || until_ns == 0) return;
    std::vector<PulseOutputInfo> outputs;
    std::string err;
    if (!pulse->listOutputs(outputs, err)) return;  // a lost server tells on its own
    const int64_t now = capture_timeline_detail::steady_now_ns();
    for (auto it = held.begin(); it != held.end();) {
        const bool there =
            std::any_of(outputs.begin(), outputs.end(), [&](const PulseOutputInfo& o) { return o.name == it->first; });
        if (!there && it->second.stream) LOG_INFO("system audio primer: " + it->first + " went away");
        it = there ? std::next(it) : held.erase(it);
    }
    for (const PulseOutputInfo& output : outputs) {
        if (output.monitor.empty()) continue;
        Held& h = held[output.name];
        // Only against what it was before this change: another output's
        // news says nothing of this one.
        if (h.stream && changed && *changed == output.index) {
            const PulseOutputInfo before = std::exchange(h.seen, output);
            if (const char* why = heardNoMore(before, output, h.suspended)) {
                h.stale = why;
                h.retry_ns = std::max(h.retry_ns, h.opened_ns + kRetryOpenNs);
                wakeAt(h.retry_ns, now);
            }
        }
        if (h.stream && !h.stale && h.monitor == output.monitor) continue;
        if (now >= h.retry_ns) open(h, output, now, h.stale ? h.stale : h.monitor.empty() ? "" : " again");
    }
}

void SystemAudioPrimer::State::open(Held& h, const PulseOutputInfo& output, int64_t now, const char* why) {
    using namespace system_audio_primer_detail;
    // Only an output's monitor: never an input.
    PulseSourceInfo source;
    std::string err;
    std::unique_ptr<PulseRecordStream> stream;
    const uint64_t id = ++streams;
    if (pulse->sourceInfo(output.monitor, source, err)) {
        if (source.is_monitor) {
            std::weak_ptr<State> weak = weak_from_this();
            PulseRecordStream::Options options;
            options.fragment_frames = kSystemAudioFragmentFrames;
            options.pinned = true;
            options.ended = [weak, name = output.name, id](int) {
                if (auto self = weak.lock()) self->queue->async([self, name, id] { self->ended(name, id); });
            };
            stream = PulseRecordStream::open(
                *pulse, source.name, kRate, kChannels, options, [](const float*, size_t, int64_t) {}, err);
        } else {
            err = "'" + output.monitor + "' is not the monitor of an output";
        }
    }
    if (!stream) {
        // Said once until it works again; tried again later. A stale
        // stream is kept meanwhile: it may still hold the output's small
        // blocks.
        if (!std::exchange(h.told_failure, true)) LOG_INFO("system audio primer: " + output.name + ": " + err);
        h.retry_ns = now + kRetryOpenNs;
        wakeAt(h.retry_ns, now);
        return;
    }
    // The new stream is open before the old one closes: the output keeps
    // its small blocks throughout.
    h.stream = std::move(stream);
    h.monitor = output.monitor;
    h.seen = output;
    h.suspended = false;
    h.stale = nullptr;
    h.told_failure = false;
    h.id = id;
    h.opened_ns = capture_timeline_detail::steady_now_ns();
    h.retry_ns = h.opened_ns + kRetryOpenNs;
    LOG_INFO(std::string("system audio primer: keeping ") + output.name + " flowing" + why);
}

// The server ended a stream: its output went away (the update that follows
// lets it go), or the stream alone was ended (opened again, not at once).
void SystemAudioPrimer::State::ended(const std::string& output, uint64_t id) {
    using namespace system_audio_primer_detail;
    auto it = held.find(output);
    if (it == held.end() || it->second.id != id || !it->second.stream) return;
    const int64_t now = capture_timeline_detail::steady_now_ns();
    it->second.stream.reset();
    it->second.retry_ns = std::max(now, it->second.opened_ns + kRetryOpenNs);
    wakeAt(it->second.retry_ns, now);
    update(std::nullopt);
}

void SystemAudioPrimer::State::tick() {
    const int64_t now = capture_timeline_detail::steady_now_ns();
    wake_ns = 0;
    if (until_ns != 0 && now >= until_ns) {
        close();
        return;
    }
    if (!pulse && reconnect_ns != 0 && now >= reconnect_ns) {
        connect(now);
        return;
    }
    if (pulse && std::any_of(held.begin(), held.end(), [&](const auto& h) {
            return (!h.second.stream || h.second.stale) && now >= h.second.retry_ns;
        }))
        update(std::nullopt);
}

// The timer ticks every quarter of the hold, a second at most; a reconnect
// or a retry due sooner brings the next tick forward.
void SystemAudioPrimer::State::wakeAt(int64_t at_ns, int64_t now) {
    if (!timer || (wake_ns > now && wake_ns <= at_ns)) return;
    wake_ns = at_ns;
    timer->reschedule(std::chrono::nanoseconds(std::max<int64_t>(at_ns - now, 0)));
}

void SystemAudioPrimer::State::close() {
    until_ns = 0;
    if (timer) timer->cancel();
    timer.reset();
    if (!held.empty()) LOG_INFO("system audio primer: no game runs; the outputs are left to themselves");
    held.clear();
    pulse.reset();
    reconnect_ns = 0;
    reconnect_wait_ns = 0;
    told_refused = false;
    wake_ns = 0;
}

SystemAudioPrimer::SystemAudioPrimer(std::chrono::milliseconds hold) : state_(std::make_shared<State>()) {
    state_->queue = std::make_shared<DispatchQueue>("SystemAudioPrimer");
    state_->hold_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(hold).count();
}

SystemAudioPrimer::~SystemAudioPrimer() {
    std::shared_ptr<State> st = state_;
    st->queue->sync([st] { st->close(); });
}

void SystemAudioPrimer::prime() {
    std::shared_ptr<State> st = state_;
    st->queue->async([st] {
        const int64_t now = capture_timeline_detail::steady_now_ns();
        const bool was = st->until_ns != 0;
        st->until_ns = now + st->hold_ns;
        if (was) return;
        std::weak_ptr<State> weak = st;
        const auto period = std::chrono::nanoseconds(std::clamp<int64_t>(st->hold_ns / 4, 1'000'000, 1'000'000'000));
        st->timer = std::make_unique<DispatchTimer>(st->queue, period, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
        st->timer->start();
        st->connect(now);
    });
}

void SystemAudioPrimer::release() {
    std::shared_ptr<State> st = state_;
    st->queue->async([st] { st->close(); });
}

std::vector<std::string> SystemAudioPrimer::monitors() {
    std::vector<std::string> out;
    std::shared_ptr<State> st = state_;
    st->queue->sync([&] {
        for (const auto& [name, h] : st->held)
            if (h.stream) out.push_back(h.monitor);
    });
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace platform
