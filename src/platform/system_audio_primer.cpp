#include "platform/system_audio_primer.h"

#include "platform/capture_timeline.h"
#include "platform/dispatch_queue.h"
#include "platform/pulse_audio.h"
#include "util/logger.h"

namespace platform {

namespace system_audio_primer_detail {

// Only the pieces' length matters to the output; these are the recording's.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
// A server that is not there is asked again at most this often.
constexpr int64_t kRetryNs = 5'000'000'000;

}  // namespace system_audio_primer_detail

struct SystemAudioPrimer::State : std::enable_shared_from_this<State> {
    std::shared_ptr<DispatchQueue> queue;  // everything below is the queue's
    int64_t hold_ns = 0;
    int64_t until_ns = 0;
    int64_t failed_at_ns = 0;
    bool failed = false;
    std::unique_ptr<PulseClient> pulse;
    std::unique_ptr<PulseRecordStream> stream;
    std::string name;
    uint64_t generation = 0;  // which stream's end is news
    std::unique_ptr<DispatchTimer> expiry;

    void open();
    void follow(uint64_t ended);
    void close();
};

void SystemAudioPrimer::State::open() {
    using namespace system_audio_primer_detail;
    const int64_t now = capture_timeline_detail::steady_now_ns();
    if (failed && now - failed_at_ns < kRetryNs) return;
    std::string err;
    if (!pulse) {
        pulse = PulseClient::connect("SystemAudioPrimer", err);
        std::weak_ptr<State> weak = weak_from_this();
        std::string watch_err;
        // On the client's thread: only queues the look.
        if (pulse && !pulse->watchOutputs(
                         [weak] {
                             if (auto self = weak.lock()) self->queue->async([self] { self->follow(0); });
                         },
                         watch_err))
            LOG_WARN("system audio primer: " + watch_err + "; it stays with the output it opened");
    }
    PulseSourceInfo monitor;
    if (pulse && pulse->defaultOutputMonitor(monitor, err)) {
        std::weak_ptr<State> weak = weak_from_this();
        const uint64_t id = ++generation;
        PulseRecordStream::Options options;
        options.fragment_frames = kSystemAudioFragmentFrames;
        options.pinned = true;
        options.ended = [weak, id](const std::string&) {
            if (auto self = weak.lock()) self->queue->async([self, id] { self->follow(id); });
        };
        stream = PulseRecordStream::open(
            *pulse, monitor.name, kRate, kChannels, options, [](const float*, size_t, int64_t) {}, err);
    }
    if (stream) {
        name = monitor.name;
        failed = false;
        LOG_INFO("system audio primer: keeping " + name + " flowing while the game runs");
        return;
    }
    // Said once until it works again; the recording says its own. The next
    // try connects afresh, in case the server went away.
    if (!failed) LOG_INFO("system audio primer: " + err);
    failed = true;
    failed_at_ns = now;
    pulse.reset();
}

void SystemAudioPrimer::State::follow(uint64_t ended) {
    if (!pulse || until_ns == 0) return;
    if (ended != 0 && ended != generation) return;
    PulseSourceInfo next;
    std::string err;
    const bool have = pulse->defaultOutputMonitor(next, err);
    if (stream && ended == 0 && have && next.name == name) return;
    if (stream) stream->close();
    stream.reset();
    name.clear();
    failed = false;
    if (have) open();
}

void SystemAudioPrimer::State::close() {
    until_ns = 0;
    if (expiry) expiry->cancel();
    expiry.reset();
    if (stream) {
        stream->close();
        LOG_INFO("system audio primer: no game runs; " + name + " is left to itself");
    }
    stream.reset();
    name.clear();
    pulse.reset();
    failed = false;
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
        const bool was = st->until_ns != 0;
        st->until_ns = capture_timeline_detail::steady_now_ns() + st->hold_ns;
        if (!st->stream) st->open();
        if (was) return;
        std::weak_ptr<State> weak = st;
        const auto period = std::chrono::nanoseconds(std::max<int64_t>(st->hold_ns / 4, 1'000'000));
        st->expiry = std::make_unique<DispatchTimer>(st->queue, period, [weak] {
            auto self = weak.lock();
            if (self && self->until_ns != 0 && capture_timeline_detail::steady_now_ns() >= self->until_ns)
                self->close();
        });
        st->expiry->start();
    });
}

void SystemAudioPrimer::release() {
    std::shared_ptr<State> st = state_;
    st->queue->async([st] { st->close(); });
}

std::string SystemAudioPrimer::monitor() {
    std::string out;
    std::shared_ptr<State> st = state_;
    st->queue->sync([&] { out = st->name; });
    return out;
}

}  // namespace platform
