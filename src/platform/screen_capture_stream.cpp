#include "platform/screen_capture_stream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/capture_timeline.h"
#include "platform/pixel_buffer.h"
#include "platform/pulse_audio.h"
#include "platform/x11_capture.h"
#include "util/logger.h"

namespace platform {

namespace screen_capture_stream_detail {

// Well inside the 20 ms-scale alignment the consumer keeps.
constexpr size_t kAudioFragmentFrames = kSystemAudioFragmentFrames;
// An output that sends nothing for this long is taken as suspended (a
// headset reconnecting) and silence stands in for it: far beyond a busy
// machine's late delivery, and well inside the four seconds the microphone
// may run ahead of the system audio before its samples are dropped.
constexpr int64_t kQuietOutputNs = 1'000'000'000;
constexpr auto kQuietCheck = std::chrono::milliseconds(250);

}  // namespace screen_capture_stream_detail

struct ScreenCaptureStream::State : std::enable_shared_from_this<State> {
    CaptureSource source;
    CaptureStreamConfig config;
    std::shared_ptr<CaptureStreamOutput> delegate;
    std::shared_ptr<CaptureStreamOutput> screen_output;
    std::shared_ptr<DispatchQueue> screen_queue;
    std::shared_ptr<CaptureStreamOutput> audio_output;
    std::shared_ptr<DispatchQueue> audio_queue;

    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> failed{false};

    // Screen queue only.
    X11FrameGrabber grabber;
    std::unique_ptr<DispatchTimer> grab_timer;

    std::atomic<bool> audio_on{false};
    std::atomic<bool> following{false};
    std::atomic<bool> output_missing{false};
    std::atomic<bool> output_quiet{false};  // the stand-in runs for an output that sends nothing

    // Torn down by stopCapture, never by the destructor (which may run on
    // PulseAudio's own thread). The owner's until startCapture has started
    // following, then the follow queue's until stopCapture has waited for it.
    std::unique_ptr<PulseClient> pulse;
    std::unique_ptr<PulseRecordStream> monitor;
    std::string monitor_name;
    uint64_t monitor_generation = 0;  // which stream's end is news
    bool monitor_lost = false;
    std::shared_ptr<DispatchQueue> follow_queue;

    // Audio queue only.
    int64_t audio_end_ns = 0;  // where the last piece handed on ended
    std::unique_ptr<DispatchTimer> silence_timer;
    int64_t silence_from_ns = 0;
    int64_t silence_frames = 0;
    std::shared_ptr<std::vector<float>> silence_piece;  // zeros, handed on again and again
    std::unique_ptr<DispatchTimer> quiet_timer;
    int64_t heard_ns = 0;  // when the output's sound last came, or the watch began

    void tick();
    void onAudio(const float* samples, size_t frames, int64_t end_ns);
    void deliverAudio(const std::shared_ptr<std::vector<float>>& data, size_t frames, int64_t end_ns);
    bool openMonitor(const std::string& name, bool corked, std::string& err);
    bool startFollowing(std::string& err);
    // `ended`: the generation of a monitor stream the server ended, or 0.
    void follow(uint64_t ended);
    void startSilence();
    void tickSilence();
    void stopSilence();
    void startQuietWatch();
    void checkQuiet();
};

void ScreenCaptureStream::State::tick() {
    if (stopped || failed) return;
    PixelBufferRef frame;
    std::string err;
    int64_t captured_ns = 0;
    switch (grabber.grab(frame, err, &captured_ns)) {
        case X11FrameGrabber::Result::Frame:
            screen_output->streamDidOutputScreenFrame(frame.get(), FrameStatus::Complete, captured_ns);
            break;
        case X11FrameGrabber::Result::Unchanged:  // the output keeps showing the frame it holds
        case X11FrameGrabber::Result::Skipped:
            break;
        case X11FrameGrabber::Result::Gone:
            failed = true;
            if (grab_timer) grab_timer->cancel();
            grabber.close();
            if (delegate) delegate->streamDidStopWithError(err);
            break;
    }
}

void ScreenCaptureStream::State::onAudio(const float* samples, size_t frames, int64_t end_ns) {
    if (stopped || failed) return;
    const int channels = config.channel_count;
    auto data = std::make_shared<std::vector<float>>(samples, samples + frames * static_cast<size_t>(channels));
    std::shared_ptr<State> self = shared_from_this();
    audio_queue->async([self, data, frames, end_ns] {
        if (self->stopped || self->failed) return;
        // Sound again: the stand-in ends where it meets it.
        if (self->silence_timer) self->stopSilence();
        const bool was_quiet = self->output_quiet.exchange(false);
        if (self->output_missing.exchange(false) || was_quiet) LOG_INFO("system audio: sound flows again");
        self->heard_ns = end_ns;
        self->deliverAudio(data, frames, end_ns);
    });
}

void ScreenCaptureStream::State::deliverAudio(const std::shared_ptr<std::vector<float>>& data, size_t frames,
                                              int64_t end_ns) {
    AudioSampleBuffer buffer;
    buffer.sample_rate = config.sample_rate;
    buffer.channels = config.channel_count;
    buffer.is_float = true;
    buffer.non_interleaved = false;
    buffer.frames = frames;
    buffer.planes.push_back({data->data(), data->size() * sizeof(float)});
    buffer.end_ns = end_ns;
    audio_end_ns = end_ns;
    audio_output->streamDidOutputAudio(buffer);
}

bool ScreenCaptureStream::State::openMonitor(const std::string& name, bool corked, std::string& err) {
    using namespace screen_capture_stream_detail;
    // The output's own sound only: its monitor by name, pinned, so that the
    // server never moves the stream to another source (the microphone) when
    // the output goes away. It then ends, and the follower looks again.
    std::weak_ptr<State> weak = weak_from_this();
    const uint64_t generation = ++monitor_generation;
    PulseRecordStream::Options options;
    options.fragment_frames = kAudioFragmentFrames;
    options.corked = corked;
    options.pinned = true;
    options.ended = [weak, name, generation](const std::string& why) {
        LOG_WARN("system audio: the output behind " + name + " went away (" + why + ")");
        auto self = weak.lock();
        if (!self || self->stopped) return;
        self->follow_queue->async([self, generation] { self->follow(generation); });
    };
    monitor = PulseRecordStream::open(
        *pulse, name, config.sample_rate, config.channel_count, options,
        [weak](const float* samples, size_t frames, int64_t end_ns) {
            if (auto self = weak.lock()) self->onAudio(samples, frames, end_ns);
        },
        err);
    monitor_name = monitor ? name : std::string();
    monitor_lost = false;
    return monitor != nullptr;
}

bool ScreenCaptureStream::State::startFollowing(std::string& err) {
    following = true;
    std::weak_ptr<State> weak = weak_from_this();
    // On PulseAudio's thread: only queues the look.
    const bool ok = pulse->watchOutputs(
        [weak] {
            auto self = weak.lock();
            if (!self || self->stopped) return;
            self->follow_queue->async([self] { self->follow(0); });
        },
        err);
    // What changed before the watch began.
    std::shared_ptr<State> self = shared_from_this();
    follow_queue->async([self] { self->follow(0); });
    return ok;
}

void ScreenCaptureStream::State::follow(uint64_t ended) {
    // Before the capture starts the monitor is the owner's; the look at
    // the start catches what changed until then.
    if (stopped || !following) return;
    if (ended != 0 && ended == monitor_generation) monitor_lost = true;
    PulseSourceInfo next;
    std::string err;
    const bool have = pulse->defaultOutputMonitor(next, err);
    if (stopped) return;
    if (have && monitor && !monitor_lost && next.name == monitor_name) return;
    if (!have && !monitor) return;  // still nothing to follow: the silence goes on
    const std::string from = monitor_name;
    if (monitor) monitor->close();
    monitor.reset();
    monitor_name.clear();
    // From where the sound stopped until the next output's sound flows.
    std::shared_ptr<State> self = shared_from_this();
    audio_queue->async([self] { self->startSilence(); });
    if (have && openMonitor(next.name, /*corked=*/false, err)) {
        if (from.empty())
            LOG_INFO("system audio: an output is back; recording " + next.name);
        else
            LOG_INFO("system audio: the default output changed; recording " + next.name + " instead of " + from);
        return;
    }
    // Said on the audio queue, after the last sound of the old output that
    // waits there, which would otherwise take it back.
    audio_queue->async([self] { self->output_missing = true; });
    LOG_WARN("system audio: no output to follow after " + (from.empty() ? std::string("the last one") : from) + " (" +
             err + "); recording silence in its place until one appears");
}

void ScreenCaptureStream::State::startSilence() {
    using namespace screen_capture_stream_detail;
    if (stopped || failed || silence_timer) return;
    silence_from_ns = audio_end_ns > 0 ? audio_end_ns : capture_timeline_detail::steady_now_ns();
    silence_frames = 0;
    if (!silence_piece)
        silence_piece = std::make_shared<std::vector<float>>(
            kAudioFragmentFrames * static_cast<size_t>(config.channel_count), 0.0f);
    std::weak_ptr<State> weak = weak_from_this();
    silence_timer = std::make_unique<DispatchTimer>(
        audio_queue,
        std::chrono::nanoseconds(
            capture_timeline_detail::ns_at(static_cast<int64_t>(kAudioFragmentFrames), config.sample_rate)),
        [weak] {
            if (auto self = weak.lock()) self->tickSilence();
        });
    silence_timer->start();
    tickSilence();
}

void ScreenCaptureStream::State::tickSilence() {
    using namespace screen_capture_stream_detail;
    if (stopped || failed) return;
    // Each piece as it would have come, once its time has passed, and timed
    // by its count from where the sound stopped, so no tick's lateness moves it.
    const auto piece = static_cast<int64_t>(kAudioFragmentFrames);
    const int64_t now = capture_timeline_detail::steady_now_ns();
    while (true) {
        const int64_t end_ns =
            silence_from_ns + capture_timeline_detail::ns_at(silence_frames + piece, config.sample_rate);
        if (end_ns > now) break;
        deliverAudio(silence_piece, kAudioFragmentFrames, end_ns);
        silence_frames += piece;
    }
}

void ScreenCaptureStream::State::stopSilence() {
    if (!silence_timer) return;
    silence_timer->cancel();
    silence_timer.reset();
}

void ScreenCaptureStream::State::startQuietWatch() {
    using namespace screen_capture_stream_detail;
    if (stopped || failed || quiet_timer) return;
    heard_ns = capture_timeline_detail::steady_now_ns();
    std::weak_ptr<State> weak = weak_from_this();
    quiet_timer = std::make_unique<DispatchTimer>(audio_queue, kQuietCheck, [weak] {
        if (auto self = weak.lock()) self->checkQuiet();
    });
    quiet_timer->start();
}

void ScreenCaptureStream::State::checkQuiet() {
    using namespace screen_capture_stream_detail;
    // A suspended output keeps its monitor open and sends nothing: without
    // a stand-in the sound track would stop, and the microphone with it.
    if (stopped || failed || silence_timer) return;
    if (capture_timeline_detail::steady_now_ns() - heard_ns < kQuietOutputNs) return;
    output_quiet = true;
    LOG_WARN("system audio: nothing from the output for " + std::to_string(kQuietOutputNs / 1'000'000) +
             " ms (suspended?); recording silence in its place until it sounds again");
    startSilence();
}

ScreenCaptureStream::ScreenCaptureStream(const CaptureSource& source, const CaptureStreamConfig& config,
                                         std::shared_ptr<CaptureStreamOutput> delegate)
    : state_(std::make_shared<State>()) {
    state_->source = source;
    state_->config = config;
    state_->delegate = std::move(delegate);
}

ScreenCaptureStream::~ScreenCaptureStream() { stopCapture(std::chrono::seconds(2)); }

bool ScreenCaptureStream::addScreenOutput(std::shared_ptr<CaptureStreamOutput> output,
                                          std::shared_ptr<DispatchQueue> queue, std::string& err) {
    if (!output || !queue) {
        err = "no output or queue";
        return false;
    }
    state_->screen_output = std::move(output);
    state_->screen_queue = std::move(queue);
    return true;
}

bool ScreenCaptureStream::addAudioOutput(std::shared_ptr<CaptureStreamOutput> output,
                                         std::shared_ptr<DispatchQueue> queue, std::string& err) {
    using namespace screen_capture_stream_detail;
    if (!output || !queue) {
        err = "no output or queue";
        return false;
    }
    State& st = *state_;
    st.pulse = PulseClient::connect("SystemAudioCapture", err, /*capture=*/true);
    if (!st.pulse) return false;
    PulseSourceInfo monitor;
    if (!st.pulse->defaultOutputMonitor(monitor, err)) {
        st.pulse.reset();
        return false;
    }
    st.audio_output = std::move(output);
    st.audio_queue = std::move(queue);
    st.follow_queue = std::make_shared<DispatchQueue>("SystemAudioFollow");
    if (!st.openMonitor(monitor.name, /*corked=*/true, err)) {
        st.pulse.reset();
        st.follow_queue.reset();
        st.audio_output.reset();
        st.audio_queue.reset();
        return false;
    }
    return true;
}

bool ScreenCaptureStream::startCapture(std::string& err) {
    State& st = *state_;
    if (!st.screen_output) {
        err = "no screen output was added";
        return false;
    }
    if (st.started || st.stopped) {
        err = "the stream was already started";
        return false;
    }
    // Sound first: it takes a moment to flow, and the sound of the first
    // frame's time is recorded only when it flows by then.
    if (st.monitor) {
        std::string audio_err;
        if (!st.monitor->uncork(audio_err)) {
            LOG_EVENT(util::LogLevel::ERROR, "capture.system_audio.failed", {{"error", audio_err}});
            st.monitor->close();
            st.monitor.reset();
            st.pulse.reset();
        } else {
            st.audio_on = true;
            std::shared_ptr<State> watched = state_;
            st.audio_queue->async([watched] { watched->startQuietWatch(); });
            const std::string name = st.monitor_name;
            // Without the watch the sound stays with this output.
            if (!st.startFollowing(audio_err)) LOG_WARN("system audio: " + audio_err + "; it stays with " + name);
        }
    }
    bool ok = false;
    std::shared_ptr<State> self = state_;
    st.screen_queue->sync([&] {
        ok = self->grabber.open(self->source, self->config.width, self->config.height, self->config.shows_cursor,
                                self->config.queue_depth, err);
        if (!ok) return;
        std::weak_ptr<State> weak = self;
        self->grab_timer = std::make_unique<DispatchTimer>(
            self->screen_queue, std::chrono::nanoseconds(self->config.minimum_frame_interval_ns), [weak] {
                if (auto s = weak.lock()) s->tick();
            });
        self->grab_timer->start();
    });
    if (!ok) return false;
    st.started = true;
    return true;
}

bool ScreenCaptureStream::hasAudio() const { return state_->audio_on; }

bool ScreenCaptureStream::audioOutputMissing() const { return state_->output_missing; }

bool ScreenCaptureStream::stopCapture(std::chrono::milliseconds timeout) {
    State& st = *state_;
    if (st.stopped.exchange(true)) return true;
    // A re-open in progress finishes first (each of its server calls is
    // bounded); the ones queued after it see `stopped`.
    if (st.follow_queue) st.follow_queue->sync([] {});
    if (st.monitor) st.monitor->close();
    st.monitor.reset();
    st.pulse.reset();  // no more server events
    st.follow_queue.reset();

    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<State> self = state_;
    // Runs `work` on `queue` after what is queued there, and says when it has.
    auto finishOn = [](const std::shared_ptr<DispatchQueue>& queue, std::function<void()> work) {
        auto done = std::make_shared<Done>();
        queue->async([work = std::move(work), done] {
            work();
            std::lock_guard<std::mutex> lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        });
        return done;
    };
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::shared_ptr<Done>>> waits;
    if (st.audio_queue) {
        waits.emplace_back(st.audio_queue, finishOn(st.audio_queue, [self] {
                               if (self->quiet_timer) self->quiet_timer->cancel();
                               self->quiet_timer.reset();
                               self->stopSilence();
                           }));
    }
    if (st.screen_queue) {
        waits.emplace_back(st.screen_queue, finishOn(st.screen_queue, [self] {
                               if (self->grab_timer) self->grab_timer->cancel();
                               self->grab_timer.reset();
                               self->grabber.close();
                           }));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& [queue, done] : waits) {
        Done& d = *done;  // clang 14 cannot capture a structured binding
        std::unique_lock<std::mutex> lock(d.mutex);
        if (d.cv.wait_until(lock, deadline, [&d] { return d.done; })) continue;
        LOG_EVENT(util::LogLevel::ERROR, "capture.stop.timeout",
                  {{"queue", queue->name()}, {"timeout_ms", std::to_string(timeout.count())}});
        return false;
    }
    return true;
}

}  // namespace platform
