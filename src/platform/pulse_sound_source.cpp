#include "platform/pulse_sound_source.h"

#include <algorithm>
#include <array>
#include <thread>

#include "platform/capture_timeline.h"
#include "platform/dispatch_queue.h"
#include "platform/pulse_audio.h"
#include "util/logger.h"

namespace platform {

namespace pulse_sound_source_detail {

// Server work waiting for its moment (a connection to try again, a device
// that changed) is looked at this often.
constexpr auto kTick = std::chrono::milliseconds(50);
// A lost server is asked again after this, then twice as long each time up
// to the most: a restarted server is back within that, and a server that is
// not there answers at once.
constexpr int64_t kFirstRetryNs = 100'000'000;
constexpr int64_t kMostRetryNs = 250'000'000;
// A device that changed (suspended, resumed) is watched for this long: a
// stream of it that flows but has given nothing but digital silence for
// the last kChangeLookNs is opened afresh.
constexpr int64_t kChangeWatchNs = 5'000'000'000;
constexpr int64_t kChangeLookNs = 250'000'000;
// Flowing: samples came this recently.
constexpr int64_t kChangeFlowNs = 100'000'000;
// A stream of a device that has just come is looked at the same way, and
// one opened afresh for it again, this many times more.
constexpr int kNewDeviceRetries = 2;
// A stream of a device that has just come that has handed over nothing at
// all this long after it was opened is opened afresh too (pipewire-pulse
// at times gives a stream opened the moment a source appears nothing).
constexpr int64_t kNewNothingNs = 500'000'000;
// The server's events held between two ticks: a device that comes brings
// its output, its monitor and the defaults, a volume dragged a change every
// few milliseconds; a storm beyond that is looked at afresh as a whole.
constexpr size_t kEventRoom = 256;
// After the server told of a device that came or went, of its defaults, or
// connected again, the source reads the server's devices and defaults
// afresh on every tick for this long: a server tells them in its own order
// (a new device that is already the default, with no word of the defaults;
// a default named a moment after its device came), and a session manager
// brings devices back a second or more after the server itself.
constexpr int64_t kSettleNs = 2'000'000'000;
// Each stream's timing is asked for this often besides the replies that
// come on their own, so that a flow that broke (a stall, a suspension) is
// placed by the server's count again within this.
constexpr int64_t kTimingEveryNs = 250'000'000;
// While it records nothing, a fresh connection is asked for the defaults
// this often, and after the first while less often.
constexpr int64_t kFreshLookNs = 500'000'000;
constexpr int64_t kFreshLookLaterNs = 2'000'000'000;
constexpr int64_t kFreshLookSlowerAfterNs = 10'000'000'000;
// The fallback output a server offers while it has no other (PulseAudio's
// module-always-sink and pipewire-pulse both name it so): silence, never
// the user's output, and its leaving is not the end of all sound.
constexpr const char* kFallbackOutput = "auto_null";

// pulse_sound_source_testing::holdEvents and quietServer.
std::atomic<bool> g_events_held{false};
std::atomic<bool> g_server_quiet{false};

}  // namespace pulse_sound_source_detail

using namespace pulse_sound_source_detail;
using capture_timeline_detail::ns_at;
using capture_timeline_detail::steady_now_ns;

struct PulseSoundSource::Open {
    uint64_t id = 0;
    std::string device;  // the output's name (Outputs) or the input's
    std::string source;  // what the stream records: the output's monitor, or the input
    uint32_t index = 0;  // the device's index on the server, for its change notices
    std::shared_ptr<PulseRecordStream> stream;
    uint64_t replaces = 0;  // the stream of the same device it takes over from once it delivers
    int64_t first_ns = 0;   // its first sample's time, once pulled
    bool closed = false;    // nothing more comes; dropped once emptied
};

// The server's events and its streams' ends on their way from the client's
// thread, which runs in real time and must neither allocate nor lock, to
// the follow queue: a fixed ring of plain records, each with when it came,
// which is what the handlers place a switch by. One that does not fit is
// not lost: the next tick looks at everything afresh.
//
// Threads: push and the connection's end from the client's thread (one
// client at a time: the next connects after the last one's thread has
// ended); pop and the flags' reading from the follow queue.
struct PulseSoundSource::Events {
    struct Told {
        PulseClient::Event event;
        int64_t at_ns = 0;
        uint64_t ended = 0;  // a stream the server ended (then not an event)
        int error = 0;       // the library's code for why
    };

    // False, leaving the ring as it was, when it is full.
    bool push(const Told& told) {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == kEventRoom) return false;
        ring_[tail % kEventRoom] = told;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    // The oldest waiting.
    bool pop(Told& out) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        out = ring_[head % kEventRoom];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    std::atomic<bool> overflowed{false};  // one or more did not fit
    std::atomic<int64_t> lost_at_ns{0};   // when the connection ended (0: it has not)

private:
    std::array<Told, kEventRoom> ring_{};
    // Counts since the start; each side writes its own, on its own line.
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) std::atomic<uint64_t> head_{0};
};

std::shared_ptr<PulseSoundSource> PulseSoundSource::open(const Config& config, std::string& err) {
    std::shared_ptr<PulseSoundSource> source(new PulseSoundSource());
    source->config_ = config;
    source->queue_ = std::make_shared<DispatchQueue>(config.follow_queue);
    source->events_ = std::make_shared<Events>();
    bool ok = false;
    source->queue_->sync([&] {
        if (!source->connect(err)) return;
        source->refresh(steady_now_ns());
        std::lock_guard<std::mutex> lock(source->mutex_);
        ok = config.kind == Kind::Outputs || source->wanted_ != 0;
        if (!ok) err = "PulseAudio: no input named '" + config.input + "'";
    });
    if (!ok) {
        source->close();
        return nullptr;
    }
    std::weak_ptr<PulseSoundSource> weak = source;
    source->timer_ = std::make_unique<DispatchTimer>(source->queue_, kTick, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    source->timer_->start();
    return source;
}

PulseSoundSource::~PulseSoundSource() { close(); }

bool PulseSoundSource::connect(std::string& err) {
    // Both on the client's thread, in real time while samples flow: they only
    // note what came, for the next tick. Neither holds the source (its last
    // holder would close it on that thread, which the close waits for).
    const std::shared_ptr<Events> events = events_;
    client_ = PulseClient::connect(config_.client_thread, err, /*capture=*/true, [events] {
        events->lost_at_ns.store(steady_now_ns(), std::memory_order_release);
    });
    if (!client_) return false;
    using Event = PulseClient::Event;
    const Event::Device mine = config_.kind == Kind::Outputs ? Event::Device::Output : Event::Device::Source;
    std::string watch_err;
    const bool watching = client_->watchEvents(
        [events, mine](const Event& e) {
            if (e.kind != Event::Kind::Defaults && e.device != mine) return;
            if (g_server_quiet.load(std::memory_order_relaxed)) return;
            if (!events->push({e, steady_now_ns()})) events->overflowed.store(true, std::memory_order_release);
        },
        watch_err);
    if (!watching) LOG_WARN(config_.label + ": " + watch_err + "; it stays with what it records now");
    retry_at_ns_ = 0;
    retry_step_ns_ = 0;
    settle_until_ns_ = steady_now_ns() + kSettleNs;
    return true;
}

void PulseSoundSource::lost(int64_t at_ns) {
    if (closed_ || !client_) return;
    LOG_WARN(config_.label + ": the connection to the audio server was lost; recording silence in its place "
             "and connecting again");
    std::vector<std::shared_ptr<Open>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open = streams_;
        wantLocked(0, at_ns, "");
    }
    // Before the client goes: a stream's close needs its client.
    for (const auto& o : open) closeStream(o->id);
    client_.reset();
    changes_.clear();
    retry_step_ns_ = kFirstRetryNs;
    retry_at_ns_ = at_ns + retry_step_ns_;
}

void PulseSoundSource::refresh(int64_t at_ns) {
    if (closed_ || !client_) return;
    if (config_.kind == Kind::Outputs)
        refreshOutputs(at_ns);
    else
        refreshInput(at_ns);
}

void PulseSoundSource::lookAfresh(int64_t now) {
    if (config_.kind == Kind::Input && !config_.input.empty()) return;  // a named input is asked for by name
    if (now < fresh_look_ns_) return;
    fresh_look_ns_ = now + (now - missing_since_ns_ < kFreshLookSlowerAfterNs ? kFreshLookNs : kFreshLookLaterNs);
    std::string err, output, source;
    const std::unique_ptr<PulseClient> look = PulseClient::connect(config_.client_thread + "Look", err);
    if (!look || !look->defaults(output, source, err)) return;
    looked_default_ = config_.kind == Kind::Outputs ? output : source;
    refresh(now);
}

void PulseSoundSource::refreshOutputs(int64_t at_ns) {
    const std::string& fallback = looked_default_;
    std::vector<PulseOutputInfo> sinks;
    std::string default_sink, err;
    // A server that stops answering is lost: its notice follows.
    if (!client_->listOutputs(sinks, err)) return;
    std::erase_if(sinks, [](const PulseOutputInfo& sink) { return sink.name == kFallbackOutput; });
    for (const PulseOutputInfo& sink : sinks)
        if (sink.is_default) default_sink = sink.name;
    // This connection names no output it can record: the one a fresh
    // connection names, if this one has it.
    relying_on_look_ = false;
    if (default_sink.empty() && !fallback.empty())
        for (const PulseOutputInfo& sink : sinks)
            if (sink.name == fallback) default_sink = sink.name, relying_on_look_ = true;
    std::vector<std::shared_ptr<Open>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open = streams_;
    }
    for (const auto& o : open) {
        const bool there = std::any_of(sinks.begin(), sinks.end(), [&](const PulseOutputInfo& s) {
            return s.name == o->device && s.monitor == o->source;
        });
        if (!there && !o->closed) closeStream(o->id);
    }
    for (const PulseOutputInfo& sink : sinks) {
        if (sink.monitor.empty()) continue;
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& o : streams_) {
                if (o->device != sink.name || o->closed) continue;
                o->index = sink.index;
                have = true;
            }
        }
        if (have) continue;
        if (openStream(sink.name, sink.monitor, sink.index, 0, err) == 0)
            warnOnce("cannot record the output " + sink.name + " (" + err + ")");
    }
    // The newest of the default output's: one opened afresh takes over once
    // it delivers, the one before it stays the sound until then.
    std::shared_ptr<Open> wanted, flowing;
    bool switching = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& o : streams_) {
            if (o->closed || o->device != default_sink) continue;
            if (!wanted || o->id > wanted->id) wanted = o;
            if (o->first_ns != 0 && (!flowing || o->id > flowing->id)) flowing = o;
        }
        // From another output (not the first, not one reopened).
        switching = wanted && wanted->id != wanted_ && wanted_ != 0 && wanted_device_ != default_sink;
    }
    if (switching && flowing) {
        // The output the sound moves to may have gone idle or been
        // suspended while nothing played, and on PipeWire its monitor then
        // stays silent when the sound comes: a stream opened now records
        // it, the one of it that delivers stays the sound until then.
        LOG_INFO(config_.label + ": the sound moves to " + flowing->device + "; recording its monitor afresh");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wantLocked(flowing->id, at_ns, default_sink);
        }
        const uint64_t fresh = openStream(flowing->device, flowing->source, flowing->index, flowing->id, err);
        std::vector<uint64_t> superseded;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (fresh == 0 || findLocked(fresh) == nullptr) return;
            wantLocked(fresh, at_ns, default_sink);
            // One opened afresh before that has not delivered yet: were it
            // to later, it would end the stream that stands in.
            for (const auto& o : streams_)
                if (!o->closed && o->device == default_sink && o->id > flowing->id && o->id != fresh)
                    superseded.push_back(o->id);
        }
        for (const uint64_t id : superseded) closeStream(id);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The newest may not have delivered yet (nor ever will: a second reader
    // of an idle output's monitor on pipewire-pulse at times gets nothing):
    // until it does, one of the same output's that delivers is the sound,
    // not another output's.
    if (flowing && flowing != wanted && current_device_ != default_sink) wantLocked(flowing->id, at_ns, default_sink);
    wantLocked(wanted ? wanted->id : 0, at_ns, default_sink);
}

void PulseSoundSource::refreshInput(int64_t at_ns) {
    const std::string& fallback = looked_default_;
    PulseSourceInfo info;
    std::string err;
    bool have = client_->sourceInfo(config_.input, info, err);
    // The default input may be an output's monitor: then there is no microphone.
    have = have && !info.is_monitor && info.channels >= 1 && (config_.input.empty() || info.name == config_.input);
    // This connection names no input it can record: the one a fresh
    // connection names, asked for by name.
    relying_on_look_ = false;
    if (!have && config_.input.empty() && !fallback.empty()) {
        have = client_->sourceInfo(fallback, info, err) && info.name == fallback && !info.is_monitor &&
               info.channels >= 1;
        relying_on_look_ = have;
    }
    std::vector<std::shared_ptr<Open>> open;
    uint64_t current = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open = streams_;
        current = current_;
    }
    uint64_t keep = 0, replaced = 0;
    for (const auto& o : open) {
        if (o->closed) continue;
        if (have && o->device == info.name) {
            keep = std::max(keep, o->id);
        } else if (have) {
            // The default input changed: what plays now goes once the new one delivers.
            if (replaced == 0 || o->id == current) replaced = o->id;
        } else {
            closeStream(o->id);
        }
    }
    if (!have) {
        std::lock_guard<std::mutex> lock(mutex_);
        wantLocked(0, at_ns, "");
        return;
    }
    if (keep == 0) {
        keep = openStream(info.name, info.name, info.index, replaced, err);
        if (keep == 0) {
            warnOnce("cannot record " + info.name + " (" + err + ")");
            std::lock_guard<std::mutex> lock(mutex_);
            wantLocked(0, at_ns, "");
            return;
        }
    }
    uint64_t stand_in = 0;  // what plays until `keep` delivers
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Open* o = findLocked(keep)) {
            o->index = info.index;
            stand_in = o->replaces;
        }
        wantLocked(keep, at_ns, info.name);
    }
    // A stream opened for an input that was the default for a moment (it
    // went there and came back before that one delivered) is no one's.
    for (const auto& o : open)
        if (!o->closed && o->id != keep && o->id != stand_in) closeStream(o->id);
}

uint64_t PulseSoundSource::openStream(const std::string& device, const std::string& source, uint32_t index,
                                      uint64_t replaces, std::string& err) {
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = next_id_++;
    }
    PulseRecordStream::Options options;
    options.fragment_frames = config_.fragment_frames;
    // Its own device only: when that goes, the stream ends rather than
    // becoming whatever the server would move it to.
    options.pinned = true;
    // An output's monitor hands its samples over as they are rendered, ahead
    // of being heard; the stream stamps them with when the output plays them.
    options.monitor = config_.kind == Kind::Outputs;
    const std::shared_ptr<Events> events = events_;
    // After the server's events that came before it, in their order.
    options.ended = [events, id](int error) {
        Events::Told told;
        told.at_ns = steady_now_ns();
        told.ended = id;
        told.error = error;
        if (!events->push(told)) events->overflowed.store(true, std::memory_order_release);
    };
    std::unique_ptr<PulseRecordStream> stream =
        PulseRecordStream::open(*client_, source, config_.rate, config_.channels, options, nullptr, err);
    if (!stream) return 0;
    told_.clear();
    LOG_INFO(config_.label + ": recording " + source);
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& o : streams_) known = known || (!o->closed && o->device == device);
    }
    if (!known && config_.kind == Kind::Input && id > 1) {
        // An input that has just come (not the first look at it, whose
        // stream may take a while on either server): watched as one that
        // changed, and again for the stream opened afresh.
        std::erase_if(changes_, [&](const Change& c) { return c.index == index; });
        changes_.push_back(Change{false, index, steady_now_ns(), kNewDeviceRetries, true});
    }
    auto o = std::make_shared<Open>();
    o->id = id;
    o->device = device;
    o->source = source;
    o->index = index;
    o->stream = std::move(stream);
    o->replaces = replaces;
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(std::move(o));
    return id;
}

void PulseSoundSource::warnOnce(const std::string& what) {
    // Looked at on every tick while missing: the same failure is told once.
    if (what == told_) return;
    told_ = what;
    LOG_WARN(config_.label + ": " + what);
}

void PulseSoundSource::ended(uint64_t id, int64_t at_ns, int error) {
    std::string device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Open* o = findLocked(id)) device = o->device;
    }
    if (!device.empty())
        LOG_WARN(config_.label + ": " + device + " went away (" + PulseRecordStream::errorText(error) + ")");
    closeStream(id);
    settle_until_ns_ = std::max(settle_until_ns_, at_ns + kSettleNs);
    refresh(at_ns);
}

void PulseSoundSource::changed(bool sink, uint32_t index, int64_t at_ns) {
    if (closed_) return;
    // Its latency may have changed with it: the streams on it ask the server's timing afresh.
    std::vector<std::shared_ptr<Open>> on_it;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& o : streams_)
            if (!o->closed && o->index == index) on_it.push_back(o);
    }
    for (const auto& o : on_it) o->stream->refreshTiming();
    for (Change& c : changes_) {
        if (c.sink == sink && c.index == index) {
            c.at_ns = at_ns;  // the latest change is the one to look after
            return;
        }
    }
    changes_.push_back(Change{sink, index, at_ns});
}

void PulseSoundSource::takeEvents() {
    using Event = PulseClient::Event;
    Events::Told told;
    int64_t input_changed_at = 0;
    while (events_->pop(told)) {
        if (told.ended != 0) {
            ended(told.ended, told.at_ns, told.error);
        } else if (told.event.kind == Event::Kind::Changed) {
            changed(told.event.device == Event::Device::Output, told.event.index, told.at_ns);
            // A source that changed may be the one that is the default now
            // (pipewire-pulse tells of a new default input so, with no word
            // of the defaults): looked at once for the tick's changes.
            if (config_.kind == Kind::Input && input_changed_at == 0) input_changed_at = told.at_ns;
        } else {
            settle_until_ns_ = std::max(settle_until_ns_, told.at_ns + kSettleNs);
            refresh(told.at_ns);
        }
    }
    if (input_changed_at != 0) refresh(input_changed_at);
}

void PulseSoundSource::tick() {
    // A queue held up (pulse_sound_source_testing::holdEvents) does nothing.
    if (closed_ || g_events_held.load(std::memory_order_relaxed)) return;
    // What the client's thread noted since the last tick, as it came: the
    // events before the connection's end first. Each is handled by when it
    // came, and the mix runs far enough behind for a switch placed then.
    const int64_t lost_at = events_->lost_at_ns.exchange(0, std::memory_order_acquire);
    takeEvents();
    const bool overflowed = events_->overflowed.exchange(false, std::memory_order_acquire);
    const int64_t now = steady_now_ns();
    if (lost_at != 0) {
        lost(lost_at);
    } else if (overflowed) {
        // What did not fit is in a fresh look at everything.
        LOG_INFO(config_.label + ": more server events came at once than it holds; looking at everything afresh");
        std::vector<std::shared_ptr<Open>> open;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open = streams_;
        }
        for (const auto& o : open)
            if (!o->closed && o->stream->ended()) closeStream(o->id);
        refresh(now);
    }
    if (!client_) {
        if (now < retry_at_ns_) return;
        std::string err;
        if (!connect(err)) {
            retry_step_ns_ = std::min(retry_step_ns_ * 2, kMostRetryNs);
            retry_at_ns_ = now + retry_step_ns_;
            return;
        }
        LOG_INFO(config_.label + ": connected to the audio server again");
        refresh(now);
        return;
    }
    // While it records nothing, or the server has just told of devices or
    // defaults, it looks again: whatever the order the server, its devices
    // and its defaults come back in, and whether or not it tells.
    if (missing_ || now < settle_until_ns_) refresh(now);
    if (missing_ || relying_on_look_) {
        if (missing_since_ns_ == 0) missing_since_ns_ = now;
        lookAfresh(now);
    } else {
        missing_since_ns_ = 0;
        fresh_look_ns_ = 0;
    }
    if (now - timing_asked_ns_ >= kTimingEveryNs) {
        timing_asked_ns_ = now;
        std::vector<std::shared_ptr<Open>> open;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open = streams_;
        }
        for (const auto& o : open)
            if (!o->closed) o->stream->refreshTiming();
    }
    std::vector<Change> left;
    for (const Change& c : changes_) {
        if (now - c.at_ns < kChangeLookNs) {
            left.push_back(c);
            continue;
        }
        if (now - c.at_ns > kChangeWatchNs) continue;
        std::shared_ptr<Open> open;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& o : streams_)
                if (!o->closed && o->index == c.index && (!open || o->id > open->id)) open = o;
        }
        if (!open) continue;
        // Flowing, and nothing but digital silence for a while: a stream
        // that the change left silent for good (pipewire-pulse, after a
        // suspension). Not flowing (PulseAudio, suspended) it is left be,
        // unless the device has just come and its stream never gave anything.
        const bool flowing = now - open->stream->lastDataNs() < kChangeFlowNs;
        const bool silent = now - open->stream->lastSoundNs() >= kChangeLookNs;
        const bool nothing = c.fresh && open->stream->lastDataNs() == 0 && now - c.at_ns >= kNewNothingNs;
        if ((!flowing || !silent) && !nothing) {
            left.push_back(c);
            continue;
        }
        LOG_INFO(config_.label + ": " + open->device +
                 (nothing ? " has handed over nothing since it came; opening it afresh"
                          : " hands over only silence since it changed (suspended?); opening it afresh"));
        std::string err;
        const uint64_t fresh = openStream(open->device, open->source, open->index, open->id, err);
        if (fresh == 0) {
            LOG_WARN(config_.label + ": cannot record " + open->device + " afresh (" + err + ")");
            continue;
        }
        if (c.retries > 0) left.push_back(Change{c.sink, c.index, now, c.retries - 1, c.fresh});
        std::lock_guard<std::mutex> lock(mutex_);
        if (wanted_ == open->id) wantLocked(fresh, now, open->device);
    }
    changes_ = std::move(left);
}

void PulseSoundSource::closeStream(uint64_t id) {
    std::shared_ptr<Open> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& o : streams_)
            if (o->id == id) open = o;
        if (!open || open->closed) return;
        open->closed = true;
    }
    // Outside the lock: it waits for the server's thread.
    open->stream->close();
}

void PulseSoundSource::wantLocked(uint64_t id, int64_t since_ns, const std::string& device) {
    if (id == wanted_) return;
    const bool was_missing = wanted_ == 0;
    wanted_ = id;
    wanted_since_ns_ = since_ns;
    wanted_device_ = device;
    missing_ = id == 0;
    if (id == 0) {
        if (current_ != 0) {
            switches_.push_back(Switch{since_ns, 0});
            LOG_WARN(config_.label + ": nothing to record after " + current_device_ +
                     "; recording silence in its place until it is back");
        }
        current_ = 0;
        current_device_.clear();
        return;
    }
    Open* open = findLocked(id);
    if (open && open->first_ns != 0) {
        // Flowing already: the sound is its from now on.
        if (!current_device_.empty() && current_device_ != device)
            LOG_INFO(config_.label + ": the default changed; recording " + device + " instead of " + current_device_);
        switches_.push_back(Switch{since_ns, id});
        current_ = id;
        current_device_ = device;
    } else if (was_missing && !switches_.empty()) {
        LOG_INFO(config_.label + ": " + device + " is there again; recording it");
    }
}

PulseSoundSource::Open* PulseSoundSource::findLocked(uint64_t id) {
    for (const auto& o : streams_)
        if (o->id == id) return o.get();
    return nullptr;
}

bool PulseSoundSource::waitForSamples(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    const int64_t asked = steady_now_ns();
    bool delivered = false;
    for (;;) {
        int64_t end = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& o : streams_)
                if (o->id == wanted_ && o->stream->lastDataNs() != 0) end = o->stream->lastEndNs();
        }
        // An output's sound is heard a while after it was rendered: what is
        // heard from now on has been recorded once a delivery ends now.
        delivered = delivered || end != 0;
        if (end != 0 && (config_.kind == Kind::Input || end >= asked)) return true;
        if (std::chrono::steady_clock::now() >= until) return delivered;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void PulseSoundSource::close() {
    if (!queue_) return;
    queue_->sync([this] {
        if (closed_) return;
        closed_ = true;
        if (timer_) timer_->cancel();
        std::vector<std::shared_ptr<Open>> open;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open = streams_;
        }
        for (const auto& o : open) closeStream(o->id);
        client_.reset();
    });
}

std::string PulseSoundSource::current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_device_;
}

bool PulseSoundSource::pull(std::vector<float>& samples, Delivery& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = streams_.size();
    bool found = false;
    for (size_t k = 0; k < n && !found; ++k) {
        const size_t i = (next_pull_ + k) % n;
        Open& o = *streams_[i];
        size_t frames = 0;
        AudioRing::Stamp stamp;
        if (!o.stream->pull(samples, frames, stamp)) continue;
        next_pull_ = i + 1;
        found = true;
        out = Delivery{o.id, frames, stamp};
        if (o.first_ns != 0) break;
        o.first_ns = stamp.end_ns - ns_at(static_cast<int64_t>(frames), config_.rate);
        delivered_ = true;
        if (o.replaces != 0 && o.replaces != wanted_) {
            // The fresh stream delivers: the one it takes over from goes.
            const uint64_t old = o.replaces;
            o.replaces = 0;
            std::weak_ptr<PulseSoundSource> weak = weak_from_this();
            queue_->async([weak, old] {
                if (auto self = weak.lock()) self->closeStream(old);
            });
        }
        if (wanted_ == o.id && current_ != o.id) {
            if (current_ == 0 && !switches_.empty())
                LOG_INFO(config_.label + ": " + o.device + " flows again");
            switches_.push_back(Switch{std::max(wanted_since_ns_, o.first_ns), o.id});
            current_ = o.id;
            current_device_ = o.device;
        }
    }
    // Streams that have ended and given all they had go.
    std::erase_if(streams_, [](const std::shared_ptr<Open>& o) { return o->closed && !o->stream->pending(); });
    return found;
}

void PulseSoundSource::takeSwitches(std::vector<Switch>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out.insert(out.end(), switches_.begin(), switches_.end());
    switches_.clear();
}

bool PulseSoundSource::missing() const { return missing_; }

namespace pulse_sound_source_testing {
void holdEvents(bool held) { g_events_held = held; }
void quietServer(bool quiet) { g_server_quiet = quiet; }
size_t eventRoom() { return kEventRoom; }
}  // namespace pulse_sound_source_testing

}  // namespace platform
