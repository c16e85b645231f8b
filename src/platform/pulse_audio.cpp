#include "platform/pulse_audio.h"

#include <linux/futex.h>
#include <pulse/pulseaudio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "platform/audio_ring.h"
#include "platform/capture_timeline.h"
#include "platform/thread_name.h"
#include "platform/thread_priority.h"
#include "util/logger.h"
#include "util/thread_guard.h"

namespace platform {

namespace pulse_audio_detail {

// Every wait on the server is bounded: a server that stops answering must
// not hang capture start or stop.
constexpr pa_usec_t kTimeoutUs = 3 * PA_USEC_PER_SEC;

void signalMainloop(pa_threaded_mainloop* ml) { pa_threaded_mainloop_signal(ml, 0); }

struct Waiter {
    pa_threaded_mainloop* ml = nullptr;
    bool timed_out = false;
};

void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* w = static_cast<Waiter*>(userdata);
    w->timed_out = true;
    signalMainloop(w->ml);
}

// With the mainloop lock held: waits until done() or the time runs out.
template <typename Done>
bool waitFor(pa_threaded_mainloop* ml, pa_context* ctx, Done done) {
    if (done()) return true;
    Waiter w{ml};
    pa_time_event* ev = pa_context_rttime_new(ctx, pa_rtclock_now() + kTimeoutUs, &onTimeout, &w);
    while (!done() && !w.timed_out) pa_threaded_mainloop_wait(ml);
    if (ev) pa_threaded_mainloop_get_api(ml)->time_free(ev);
    return done();
}

bool waitOperation(pa_threaded_mainloop* ml, pa_context* ctx, pa_operation* op) {
    if (!op) return false;
    bool finished = waitFor(ml, ctx, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!finished) pa_operation_cancel(op);
    bool ok = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return ok;
}

std::string contextError(pa_context* ctx, const char* what) {
    return std::string("PulseAudio: ") + what + ": " + pa_strerror(pa_context_errno(ctx));
}

struct ThreadSetup {
    std::string name;
    bool capture = false;
};

void setUpThread(pa_mainloop_api*, void* userdata) {
    std::unique_ptr<ThreadSetup> setup(static_cast<ThreadSetup*>(userdata));
    name_current_thread(setup->name);
    if (!setup->capture) return;
    std::string why;
    static std::atomic<bool> told{false};
    if (!request_realtime(kCaptureRealtimePriority, why) && !told.exchange(true))
        LOG_INFO("audio capture runs at normal priority, so a busy machine may delay its samples: " + why);
}

PulseSourceInfo toInfo(const pa_source_info& i) {
    PulseSourceInfo info;
    info.name = i.name ? i.name : "";
    info.description = i.description ? i.description : "";
    info.index = i.index;
    info.is_monitor = i.monitor_of_sink != PA_INVALID_INDEX;
    info.sample_rate = static_cast<int32_t>(i.sample_spec.rate);
    info.channels = i.sample_spec.channels;
    return info;
}

struct SourceQuery {
    pa_threaded_mainloop* ml = nullptr;
    std::vector<PulseSourceInfo>* out = nullptr;
    std::string* default_source = nullptr;
};

void onServerInfo(pa_context*, const pa_server_info* i, void* userdata) {
    auto* q = static_cast<SourceQuery*>(userdata);
    if (i && q->default_source) *q->default_source = i->default_source_name ? i->default_source_name : "";
    signalMainloop(q->ml);
}

struct SinkQuery {
    pa_threaded_mainloop* ml = nullptr;
    std::string default_sink;
    std::string monitor;
};

void onServerSink(pa_context*, const pa_server_info* i, void* userdata) {
    auto* q = static_cast<SinkQuery*>(userdata);
    if (i && i->default_sink_name) q->default_sink = i->default_sink_name;
    signalMainloop(q->ml);
}

void onSinkInfo(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    auto* q = static_cast<SinkQuery*>(userdata);
    if (eol == 0 && i) {
        if (i->monitor_source_name) q->monitor = i->monitor_source_name;
        return;
    }
    signalMainloop(q->ml);
}

void onSourceInfo(pa_context*, const pa_source_info* i, int eol, void* userdata) {
    auto* q = static_cast<SourceQuery*>(userdata);
    if (eol == 0 && i) {
        q->out->push_back(toInfo(*i));
        return;
    }
    signalMainloop(q->ml);
}

struct Defaults {
    pa_threaded_mainloop* ml = nullptr;
    std::string output, source;
};

void onDefaults(pa_context*, const pa_server_info* i, void* userdata) {
    auto* q = static_cast<Defaults*>(userdata);
    if (i) {
        q->output = i->default_sink_name ? i->default_sink_name : "";
        q->source = i->default_source_name ? i->default_source_name : "";
    }
    signalMainloop(q->ml);
}

struct ServerName {
    pa_threaded_mainloop* ml = nullptr;
    std::string name;
};

void onServerName(pa_context*, const pa_server_info* i, void* userdata) {
    auto* q = static_cast<ServerName*>(userdata);
    if (i && i->server_name) q->name = i->server_name;
    signalMainloop(q->ml);
}

void onSuccess(pa_stream*, int, void* userdata) { signalMainloop(static_cast<pa_threaded_mainloop*>(userdata)); }

void onContextSuccess(pa_context*, int, void* userdata) {
    signalMainloop(static_cast<pa_threaded_mainloop*>(userdata));
}

void onServerEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index, void* userdata) {
    using Event = PulseClient::Event;
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    Event told;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        told.kind = Event::Kind::Defaults;
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        told.kind = type == PA_SUBSCRIPTION_EVENT_NEW      ? Event::Kind::Added
                    : type == PA_SUBSCRIPTION_EVENT_REMOVE ? Event::Kind::Removed
                                                           : Event::Kind::Changed;
        told.device = facility == PA_SUBSCRIPTION_EVENT_SINK ? Event::Device::Output : Event::Device::Source;
        told.index = index;
    } else {
        return;
    }
    // On the server's own thread, whose C frames an exception must not cross.
    util::runGuarded([&] { (*static_cast<PulseClient::EventFn*>(userdata))(told); }, "audio server event");
}

struct OutputQuery {
    pa_threaded_mainloop* ml = nullptr;
    std::vector<PulseOutputInfo>* out = nullptr;
    std::string default_output;
};

void onOutputsServer(pa_context*, const pa_server_info* i, void* userdata) {
    auto* q = static_cast<OutputQuery*>(userdata);
    if (i && i->default_sink_name) q->default_output = i->default_sink_name;
    signalMainloop(q->ml);
}

void onSinkList(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    auto* q = static_cast<OutputQuery*>(userdata);
    if (eol != 0 || !i) {
        signalMainloop(q->ml);
        return;
    }
    PulseOutputInfo info;
    info.name = i->name ? i->name : "";
    info.monitor = i->monitor_source_name ? i->monitor_source_name : "";
    info.index = i->index;
    info.state = i->state == PA_SINK_SUSPENDED ? PulseOutputInfo::State::Suspended
                 : i->state == PA_SINK_RUNNING ? PulseOutputInfo::State::Running
                                               : PulseOutputInfo::State::Idle;
    info.is_default = info.name == q->default_output;
    info.latency_ns = static_cast<int64_t>(i->configured_latency) * 1000;
    info.volume.assign(i->volume.values, i->volume.values + i->volume.channels);
    info.muted = i->mute != 0;
    info.port = i->active_port && i->active_port->name ? i->active_port->name : "";
    q->out->push_back(std::move(info));
}

}  // namespace pulse_audio_detail

using namespace pulse_audio_detail;

std::unique_ptr<PulseClient> PulseClient::connect(const std::string& threadName, std::string& err, bool capture,
                                                  LostFn lost) {
    std::unique_ptr<PulseClient> client(new PulseClient());
    client->thread_name_ = threadName;
    client->lost_ = std::move(lost);
    client->mainloop_ = pa_threaded_mainloop_new();
    if (!client->mainloop_) {
        err = "PulseAudio: cannot create the event loop";
        return nullptr;
    }
    pa_threaded_mainloop_set_name(client->mainloop_, threadName.c_str());
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(client->mainloop_);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "corvanta-core");
    client->context_ = pa_context_new_with_proplist(api, "corvanta-core", props);
    pa_proplist_free(props);
    if (!client->context_) {
        err = "PulseAudio: cannot create a context";
        return nullptr;
    }
    pa_context_set_state_callback(
        client->context_,
        [](pa_context* ctx, void* userdata) {
            auto* self = static_cast<PulseClient*>(userdata);
            signalMainloop(self->mainloop_);
            if (!self->ready_ || PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) || !self->lost_) return;
            const LostFn lost = std::move(self->lost_);
            self->lost_ = nullptr;
            lost();
        },
        client.get());
    if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        err = contextError(client->context_, "cannot connect");
        return nullptr;
    }
    pa_mainloop_api_once(api, &setUpThread, new ThreadSetup{threadName, capture});
    if (pa_threaded_mainloop_start(client->mainloop_) < 0) {
        err = "PulseAudio: cannot start the event loop";
        return nullptr;
    }
    pa_threaded_mainloop_lock(client->mainloop_);
    pa_context* ctx = client->context_;
    bool settled = waitFor(client->mainloop_, ctx, [ctx] {
        pa_context_state_t s = pa_context_get_state(ctx);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    bool ready = pa_context_get_state(ctx) == PA_CONTEXT_READY;
    client->ready_ = ready;  // from here on an end is told
    if (!ready) err = settled ? contextError(ctx, "cannot connect") : "PulseAudio: the server did not answer";
    if (ready) {
        // pipewire-pulse names itself "PulseAudio (on PipeWire x.y.z)".
        ServerName q{client->mainloop_, {}};
        waitOperation(client->mainloop_, ctx, pa_context_get_server_info(ctx, &onServerName, &q));
        client->pipewire_ = q.name.find("PipeWire") != std::string::npos;
    }
    pa_threaded_mainloop_unlock(client->mainloop_);
    if (!ready) return nullptr;
    return client;
}

PulseClient::~PulseClient() {
    if (!mainloop_) return;
    pa_threaded_mainloop_lock(mainloop_);
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
}

bool PulseClient::listSources(std::vector<PulseSourceInfo>& out, std::string& defaultSource, std::string& err) {
    out.clear();
    defaultSource.clear();
    SourceQuery q{mainloop_, &out, &defaultSource};
    pa_threaded_mainloop_lock(mainloop_);
    bool ok = waitOperation(mainloop_, context_, pa_context_get_server_info(context_, &onServerInfo, &q)) &&
              waitOperation(mainloop_, context_, pa_context_get_source_info_list(context_, &onSourceInfo, &q));
    if (!ok) err = contextError(context_, "cannot list sources");
    pa_threaded_mainloop_unlock(mainloop_);
    return ok;
}

bool PulseClient::sourceInfo(const std::string& name, PulseSourceInfo& out, std::string& err) {
    std::vector<PulseSourceInfo> found;
    std::string default_source;
    SourceQuery q{mainloop_, &found, &default_source};
    pa_threaded_mainloop_lock(mainloop_);
    std::string wanted = name;
    bool ok = true;
    if (wanted.empty()) {
        ok = waitOperation(mainloop_, context_, pa_context_get_server_info(context_, &onServerInfo, &q));
        wanted = default_source;
    }
    if (ok && !wanted.empty()) {
        waitOperation(mainloop_, context_,
                      pa_context_get_source_info_by_name(context_, wanted.c_str(), &onSourceInfo, &q));
    }
    pa_threaded_mainloop_unlock(mainloop_);
    if (found.empty()) {
        err = wanted.empty() ? "PulseAudio: no default source" : "PulseAudio: no source named '" + wanted + "'";
        return false;
    }
    out = found.front();
    return true;
}

bool PulseClient::defaultOutputMonitor(PulseSourceInfo& out, std::string& err) {
    SinkQuery q{mainloop_, {}, {}};
    pa_threaded_mainloop_lock(mainloop_);
    bool ok = waitOperation(mainloop_, context_, pa_context_get_server_info(context_, &onServerSink, &q));
    if (ok && !q.default_sink.empty()) {
        ok = waitOperation(mainloop_, context_,
                           pa_context_get_sink_info_by_name(context_, q.default_sink.c_str(), &onSinkInfo, &q));
    }
    pa_threaded_mainloop_unlock(mainloop_);
    if (!ok) {
        err = q.default_sink.empty() ? "PulseAudio: no default output"
                                     : "PulseAudio: the default output '" + q.default_sink + "' cannot be read";
        return false;
    }
    if (q.monitor.empty()) {
        err = q.default_sink.empty() ? "PulseAudio: no default output"
                                     : "PulseAudio: the default output '" + q.default_sink + "' has no monitor";
        return false;
    }
    if (!sourceInfo(q.monitor, out, err)) return false;
    if (!out.is_monitor) {
        err = "PulseAudio: '" + q.monitor + "' is not the monitor of an output";
        return false;
    }
    return true;
}

bool PulseClient::listOutputs(std::vector<PulseOutputInfo>& out, std::string& err) {
    out.clear();
    OutputQuery q{mainloop_, &out, {}};
    pa_threaded_mainloop_lock(mainloop_);
    const bool ok = waitOperation(mainloop_, context_, pa_context_get_server_info(context_, &onOutputsServer, &q)) &&
                    waitOperation(mainloop_, context_, pa_context_get_sink_info_list(context_, &onSinkList, &q));
    if (!ok) err = contextError(context_, "cannot list outputs");
    pa_threaded_mainloop_unlock(mainloop_);
    return ok;
}

bool PulseClient::defaults(std::string& output, std::string& source, std::string& err) {
    Defaults q{mainloop_, {}, {}};
    pa_threaded_mainloop_lock(mainloop_);
    const bool ok = waitOperation(mainloop_, context_, pa_context_get_server_info(context_, &onDefaults, &q));
    if (!ok) err = contextError(context_, "cannot read the defaults");
    pa_threaded_mainloop_unlock(mainloop_);
    output = q.output;
    source = q.source;
    return ok;
}

bool PulseClient::watchEvents(EventFn fn, std::string& err) {
    pa_threaded_mainloop_lock(mainloop_);
    events_ = std::make_unique<EventFn>(std::move(fn));
    pa_context_set_subscribe_callback(context_, &onServerEvent, events_.get());
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SOURCE);
    const bool ok = waitOperation(mainloop_, context_, pa_context_subscribe(context_, mask, &onContextSuccess, mainloop_));
    if (!ok) {
        err = contextError(context_, "cannot watch the server");
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    }
    pa_threaded_mainloop_unlock(mainloop_);
    return ok;
}

bool PulseClient::watchOutputs(OutputsChangedFn fn, std::string& err) {
    return watchEvents(
        [fn = std::move(fn)](const Event& told) {
            // An output's own changes (volume, running or idle) come often
            // and never make another one the default; sources are not outputs.
            if (told.kind == Event::Kind::Defaults ||
                (told.device == Event::Device::Output && told.kind != Event::Kind::Changed))
                fn();
        },
        err);
}

// Shared by the stream, the client's thread and the stream's own thread,
// which holds it for as long as it runs.
struct PulseRecordStream::Callbacks {
    DataFn fn;
    EndedFn ended;
    pa_threaded_mainloop* ml = nullptr;
    size_t frame_bytes = 0;
    int rate = 0;
    std::string thread_name;
    bool monitor = false;        // an output's monitor: stamped with when it plays
    bool server_timed = false;   // the server's timing replies place the samples
    // Client's thread, or under the client's lock.
    bool closed = false;
    int64_t last_arrival_ns = 0;  // the last delivery's arrival
    int64_t flow_since_ns = 0;    // when the current unbroken flow of deliveries began
    bool ready = false;  // open has seen the stream ready; an end from here on is told

    // What the client's thread hands over to the stream's own thread, or to
    // whoever pulls.
    std::unique_ptr<AudioRing> ring;
    bool overflowed = false;  // client's thread: the last delivery found the ring full
    bool lost = false;        // client's thread: samples went since the last delivery that fit
    std::atomic<uint64_t> dropped{0};  // frames that found the ring full
    std::atomic<int64_t> last_data_ns{0};
    std::atomic<int64_t> last_sound_ns{0};
    std::atomic<int64_t> last_end_ns{0};
    std::atomic<bool> server_ended{false};
    std::atomic<int> end_error{0};
    std::atomic<bool> stopping{false};  // no DataFn or end notice from now on
    // Bumped after each hand-over; the stream's thread sleeps on it (futex).
    std::atomic<uint32_t> wakes{0};
    std::atomic<bool> sleeping{false};

    std::vector<float> delivery;  // stream's thread: the delivery being handed on
    std::thread consumer;
};

namespace pulse_audio_detail {

// What the stream's thread can be behind by before the newest samples are
// dropped: a consumer held up this long has stalled, not lagged.
constexpr int kRingSeconds = 3;
// Deliveries come in server fragments, rarely under a few milliseconds; the
// ring makes room for far smaller ones on average.
constexpr int kRingFramesPerDelivery = 32;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

uint32_t* futexWord(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// Never blocks: the client's thread may run in real time, and waiting on
// anything a normal thread holds would make it wait for that thread.
void wakeConsumer(PulseRecordStream::Callbacks& cb) {
    cb.wakes.fetch_add(1, std::memory_order_seq_cst);
    if (cb.sleeping.load(std::memory_order_seq_cst))
        syscall(SYS_futex, futexWord(cb.wakes), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Until a wake after `seen` (or a spurious one: callers look again).
void sleepUntilWoken(PulseRecordStream::Callbacks& cb, uint32_t seen) {
    cb.sleeping.store(true, std::memory_order_seq_cst);
    if (cb.wakes.load(std::memory_order_seq_cst) == seen)
        syscall(SYS_futex, futexWord(cb.wakes), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    cb.sleeping.store(false, std::memory_order_relaxed);
}

// Says how many frames found the ring full, once they are known.
void tellDropped(PulseRecordStream::Callbacks& cb) {
    if (const uint64_t lost = cb.dropped.exchange(0, std::memory_order_relaxed)) {
        LOG_EVENT(util::LogLevel::WARN, "audio.capture.dropped",
                  {{"stream", cb.thread_name},
                   {"frames", std::to_string(lost)},
                   {"ms", std::to_string(lost * 1000 / static_cast<uint64_t>(cb.rate))},
                   {"reason", "the samples were not taken out in time"}});
    }
}

// The stream's own thread, at normal priority: hands the deliveries on in
// order, then the end notice, until the stream is closed.
void consume(const std::shared_ptr<PulseRecordStream::Callbacks>& cb) {
    name_current_thread(cb->thread_name);
    bool told_end = false;
    for (;;) {
        const uint32_t seen = cb->wakes.load(std::memory_order_acquire);
        // Seen before draining: the samples that came before the end come out first.
        const bool ending = cb->server_ended.load(std::memory_order_acquire);
        size_t frames = 0;
        AudioRing::Stamp stamp;
        while (!cb->stopping.load(std::memory_order_acquire) && cb->ring->pop(cb->delivery.data(), frames, stamp))
            cb->fn(cb->delivery.data(), frames, stamp.end_ns);
        if (cb->stopping.load(std::memory_order_acquire)) return;
        tellDropped(*cb);
        if (ending && !told_end) {
            told_end = true;
            if (cb->ended) cb->ended(cb->end_error.load(std::memory_order_relaxed));
            continue;
        }
        sleepUntilWoken(*cb, seen);
    }
}

// What of `frames` of interleaved samples is not digital silence.
bool sounds(const float* samples, size_t count) {
    if (!samples) return false;
    for (size_t i = 0; i < count; ++i)
        if (samples[i] != 0.0f) return true;
    return false;
}

// Deliveries further apart than this break the flow: a timing reply from
// before it says nothing of what comes after (a source that stalled, or
// hands over seconds at once, or an output suspended).
constexpr int64_t kFlowGapNs = 200'000'000;
// A monitor's samples are left unread for at most this long after
// its flow began, until a timing reply places them (the library asks on its
// own 10 ms after the stream is ready, and the sound source every 250 ms).
constexpr int64_t kMostHeldNs = 300'000'000;
// A server's placement further than this from the arrival is not believed
// (a wall clock that was set, a reply from before a change).
constexpr int64_t kMostServerOffsetNs = 1'000'000'000;

// Client's thread, maybe in real time: where the server's last timing reply
// puts the frame the stream reads next (steady clock: captured, or for a
// monitor played), given that the reply came during the current flow;
// false when there is none to go by. Reads what the library already holds:
// no allocation, no lock.
bool serverPlace(const pa_timing_info& ti, const PulseRecordStream::Callbacks& cb, int64_t now, int64_t& next_ns) {
    if (ti.write_index_corrupt || ti.read_index_corrupt) return false;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t wall_now = static_cast<int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
    const int64_t replied_wall = static_cast<int64_t>(ti.timestamp.tv_sec) * 1'000'000'000 +
                                 static_cast<int64_t>(ti.timestamp.tv_usec) * 1000;
    const int64_t replied = now - (wall_now - replied_wall);
    if (replied < cb.flow_since_ns || replied > now) return false;
    // When the server replied, it had queued for the stream up to its write
    // index, the source held what it had captured since for source_usec
    // (with what was on its way to the queue), and a monitor's output holds
    // what it rendered for sink_usec before playing it. The frames between
    // the write index and the one read next follow at the stream's rate.
    const int64_t frames_ahead = (ti.write_index - ti.read_index) / static_cast<int64_t>(cb.frame_bytes);
    next_ns = replied - capture_timeline_detail::ns_at(frames_ahead, cb.rate) -
              static_cast<int64_t>(ti.source_usec) * 1000 +
              (cb.monitor ? static_cast<int64_t>(ti.sink_usec) * 1000 : 0);
    return true;
}

// pipewire-pulse: how much earlier than they arrive a delivery's samples
// were captured (or, for a monitor, later played), as far as the server
// says: its source latency (the graph's, with what its stream holds) and
// the monitored output's.
int64_t reportedShift(const pa_timing_info& ti, const PulseRecordStream::Callbacks& cb) {
    return -static_cast<int64_t>(ti.source_usec) * 1000 + (cb.monitor ? static_cast<int64_t>(ti.sink_usec) * 1000 : 0);
}

// Client's thread, maybe in real time: copies what arrived into the ring,
// and nothing else (no allocation, no lock a normal thread holds).
void onRead(pa_stream* s, size_t, void* userdata) {
    auto* cb = static_cast<PulseRecordStream::Callbacks*>(userdata);
    while (!cb->closed) {
        const size_t readable = pa_stream_readable_size(s);
        if (readable == static_cast<size_t>(-1) || readable < cb->frame_bytes) return;
        // Everything readable now had been captured by now: its last frame
        // ends here, the frames before it one after another.
        const int64_t now = capture_timeline_detail::steady_now_ns();
        if (cb->last_arrival_ns == 0 || now - cb->last_arrival_ns > kFlowGapNs) cb->flow_since_ns = now;
        cb->last_arrival_ns = now;
        const int64_t readable_frames = static_cast<int64_t>(readable / cb->frame_bytes);
        const pa_timing_info* ti = pa_stream_get_timing_info(s);
        int64_t next_ns = 0, shift = 0;
        bool placed = ti && cb->server_timed && serverPlace(*ti, *cb, now, next_ns);
        // By its arrival a monitor's sound lies early by all the output holds
        // (a third of a second on a pipe): a clock anchored there would take
        // what follows for samples lost. So it waits for the server's word
        // (onTiming drains it then), unless that is long in coming.
        if (!placed && cb->monitor && cb->server_timed && now - cb->flow_since_ns < kMostHeldNs) return;
        if (ti && !cb->server_timed) shift = reportedShift(*ti, *cb);
        if (shift < -kMostServerOffsetNs || shift > kMostServerOffsetNs) shift = 0;
        if (placed) {
            // Believed within bounds: an input's frames were captured by the
            // time they arrived.
            const int64_t end = next_ns + capture_timeline_detail::ns_at(readable_frames, cb->rate);
            placed = end > now - kMostServerOffsetNs && end < now + kMostServerOffsetNs;
        }
        int64_t behind = readable_frames;
        int64_t taken_frames = 0;
        size_t taken = 0;
        while (taken < readable) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            const size_t frames = bytes / cb->frame_bytes;
            behind = std::max<int64_t>(behind - static_cast<int64_t>(frames), 0);
            taken_frames += static_cast<int64_t>(frames);
            const int64_t arrived_end = now - capture_timeline_detail::ns_at(behind, cb->rate);
            int64_t end_ns = arrived_end + shift;
            if (placed) {
                end_ns = next_ns + capture_timeline_detail::ns_at(taken_frames, cb->rate);
                if (!cb->monitor) end_ns = std::min(end_ns, arrived_end);
            }
            if (frames > 0) {
                // After an overflow nothing goes in until the consumer has
                // emptied half the ring: one gap, not scraps between gaps.
                // No data is a hole: the source lost samples; it reads as silence.
                const auto* samples = static_cast<const float*>(data);
                const bool room =
                    !cb->overflowed || cb->ring->queuedFrames() <= cb->ring->capacityFrames() / 2;
                cb->overflowed = !room || !cb->ring->push(samples, frames, {end_ns, now, cb->lost});
                if (cb->overflowed) {
                    cb->dropped.fetch_add(frames, std::memory_order_relaxed);
                    cb->lost = true;
                } else {
                    cb->lost = false;
                    cb->last_data_ns.store(now, std::memory_order_relaxed);
                    cb->last_end_ns.store(end_ns, std::memory_order_relaxed);
                    if (sounds(samples, bytes / sizeof(float))) cb->last_sound_ns.store(now, std::memory_order_relaxed);
                    wakeConsumer(*cb);
                }
            }
            pa_stream_drop(s);
            taken += bytes;
        }
    }
}

// Client's thread: a timing reply came; what waited for one is placed now.
void onTiming(pa_stream* s, void* userdata) { onRead(s, 0, userdata); }

void onState(pa_stream* s, void* userdata) {
    auto* cb = static_cast<PulseRecordStream::Callbacks*>(userdata);
    signalMainloop(cb->ml);
    if (!cb->ready || cb->closed || PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return;
    cb->closed = true;  // nothing more comes; told once
    const int error = pa_context_errno(pa_stream_get_context(s));
    cb->end_error.store(error, std::memory_order_relaxed);
    cb->server_ended.store(true, std::memory_order_release);
    if (!cb->fn) {
        // On the server's own thread, whose C frames an exception must not cross.
        if (cb->ended) util::runGuarded([&] { cb->ended(error); }, "audio stream end");
        return;
    }
    wakeConsumer(*cb);
}

// After it returns the stream's thread runs no DataFn or end notice; on that
// thread itself, none after the one in progress.
void stopConsumer(PulseRecordStream::Callbacks& cb) {
    cb.stopping.store(true, std::memory_order_release);
    cb.wakes.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, futexWord(cb.wakes), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    if (!cb.consumer.joinable()) return;
    if (cb.consumer.get_id() == std::this_thread::get_id())
        cb.consumer.detach();  // it ends when the callback returns, holding what it needs
    else
        cb.consumer.join();
}

struct DeferredClose {
    pa_stream* stream;
    std::shared_ptr<PulseRecordStream::Callbacks> callbacks;
};

void finishClose(pa_mainloop_api*, void* userdata) {
    auto* dc = static_cast<DeferredClose*>(userdata);
    pa_stream_disconnect(dc->stream);
    pa_stream_unref(dc->stream);
    delete dc;
}

}  // namespace pulse_audio_detail

std::unique_ptr<PulseRecordStream> PulseRecordStream::open(PulseClient& client, const std::string& source, int rate,
                                                           int channels, const Options& options, DataFn fn,
                                                           std::string& err) {
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32NE;
    format.rate = rate > 0 ? static_cast<uint32_t>(rate) : 0;
    format.channels = channels > 0 && channels <= static_cast<int>(PA_CHANNELS_MAX) ? static_cast<uint8_t>(channels) : 0;
    if (!pa_sample_spec_valid(&format)) {
        err = "PulseAudio: invalid format " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels";
        return nullptr;
    }
    std::unique_ptr<PulseRecordStream> rs(new PulseRecordStream());
    rs->client_ = &client;
    rs->callbacks_ = std::make_shared<Callbacks>();
    Callbacks& cb = *rs->callbacks_;
    cb.fn = std::move(fn);
    cb.ended = options.ended;
    cb.ml = client.mainloop();
    cb.frame_bytes = pa_frame_size(&format);
    cb.rate = rate;
    cb.thread_name = client.threadName() + "Data";
    cb.monitor = options.monitor;
    cb.server_timed = !client.onPipeWire();
    // Everything the client's thread hands over goes here, allocated now.
    const size_t ring_frames = static_cast<size_t>(rate) * kRingSeconds;
    cb.ring = std::make_unique<AudioRing>(ring_frames, static_cast<size_t>(channels),
                                          ring_frames / kRingFramesPerDelivery);
    if (cb.fn) cb.delivery.resize(ring_frames * static_cast<size_t>(channels));

    pa_threaded_mainloop* ml = client.mainloop();
    pa_context* ctx = client.context();
    pa_threaded_mainloop_lock(ml);
    rs->stream_ = pa_stream_new(ctx, "corvanta capture", &format, nullptr);
    if (!rs->stream_) {
        err = contextError(ctx, "cannot create a record stream");
        pa_threaded_mainloop_unlock(ml);
        return nullptr;
    }
    pa_stream_set_state_callback(rs->stream_, &onState, rs->callbacks_.get());
    pa_stream_set_read_callback(rs->stream_, &onRead, rs->callbacks_.get());
    if (cb.monitor && cb.server_timed)
        pa_stream_set_latency_update_callback(rs->stream_, &onTiming, rs->callbacks_.get());
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof(attr));  // server defaults for everything not set
    if (options.fragment_frames > 0)
        attr.fragsize = static_cast<uint32_t>(options.fragment_frames * rs->callbacks_->frame_bytes);
    // The server's timing comes on its own (at most 1.5 s apart), and when asked.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                (options.corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS) |
                                                (options.pinned ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
    bool ready = false;
    if (pa_stream_connect_record(rs->stream_, source.empty() ? nullptr : source.c_str(), &attr, flags) == 0) {
        pa_stream* s = rs->stream_;
        waitFor(ml, ctx, [s] {
            pa_stream_state_t st = pa_stream_get_state(s);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        });
        ready = pa_stream_get_state(s) == PA_STREAM_READY;
    }
    rs->callbacks_->ready = ready;
    if (!ready) err = contextError(ctx, ("cannot record from " + (source.empty() ? std::string("the default source") : "'" + source + "'")).c_str());
    pa_threaded_mainloop_unlock(ml);
    if (!ready) return nullptr;  // the destructor disconnects
    if (!rs->callbacks_->fn) return rs;  // pulled by its owner
    std::shared_ptr<Callbacks> shared = rs->callbacks_;
    try {
        rs->callbacks_->consumer = util::startThread(shared->thread_name, [shared] { consume(shared); });
    } catch (const std::system_error& e) {
        err = std::string("cannot start the record stream's thread: ") + e.what();
        return nullptr;  // the destructor disconnects
    }
    return rs;
}

PulseRecordStream::~PulseRecordStream() { close(); }

bool PulseRecordStream::pull(std::vector<float>& samples, size_t& frames, Stamp& stamp) {
    // The ring outlives close(): what had arrived can still be taken.
    AudioRing* ring = callbacks_ ? callbacks_->ring.get() : nullptr;
    if (!ring) return false;
    if (samples.size() < ring->capacityFrames() * ring->channels())
        samples.resize(ring->capacityFrames() * ring->channels());
    const bool got = ring->pop(samples.data(), frames, stamp);
    if (got && stamp.after_loss && callbacks_) tellDropped(*callbacks_);
    return got;
}

int64_t PulseRecordStream::lastEndNs() const {
    return callbacks_ ? callbacks_->last_end_ns.load(std::memory_order_relaxed) : 0;
}

void PulseRecordStream::refreshTiming() {
    if (!stream_) return;
    pa_threaded_mainloop* ml = client_->mainloop();
    pa_threaded_mainloop_lock(ml);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY)
        if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(ml);
}

bool PulseRecordStream::pending() const { return callbacks_ && callbacks_->ring && !callbacks_->ring->empty(); }

int64_t PulseRecordStream::lastDataNs() const {
    return callbacks_ ? callbacks_->last_data_ns.load(std::memory_order_relaxed) : 0;
}

int64_t PulseRecordStream::lastSoundNs() const {
    return callbacks_ ? callbacks_->last_sound_ns.load(std::memory_order_relaxed) : 0;
}

const char* PulseRecordStream::errorText(int error) {
    const char* text = pa_strerror(error);  // null for a code it does not know
    return text ? text : "unknown error";
}

bool PulseRecordStream::ended() const {
    return callbacks_ && callbacks_->server_ended.load(std::memory_order_acquire);
}

bool PulseRecordStream::uncork(std::string& err) {
    if (!stream_) {
        err = "PulseAudio: the stream is closed";
        return false;
    }
    pa_threaded_mainloop* ml = client_->mainloop();
    pa_threaded_mainloop_lock(ml);
    bool ok = waitOperation(ml, client_->context(), pa_stream_cork(stream_, 0, &onSuccess, ml));
    if (!ok) err = contextError(client_->context(), "cannot start the record stream");
    pa_threaded_mainloop_unlock(ml);
    return ok;
}

void PulseRecordStream::close() {
    if (!stream_) return;
    pa_threaded_mainloop* ml = client_->mainloop();
    if (pa_threaded_mainloop_in_thread(ml)) {
        // Inside a callback of this client: finish once the callback returned.
        callbacks_->closed = true;
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_mainloop_api_once(pa_threaded_mainloop_get_api(ml), &finishClose, new DeferredClose{stream_, callbacks_});
    } else {
        pa_threaded_mainloop_lock(ml);
        callbacks_->closed = true;
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_threaded_mainloop_unlock(ml);
    }
    stream_ = nullptr;
    if (!callbacks_->fn) return;  // its ring stays for what is still to be pulled
    stopConsumer(*callbacks_);
    callbacks_.reset();
}

}  // namespace platform
