#include "platform/screen_capture_stream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/pixel_buffer.h"
#include "platform/pulse_audio.h"
#include "platform/x11_capture.h"
#include "util/logger.h"

namespace platform {

namespace screen_capture_stream_detail {

// About 21 ms at 48 kHz: well inside the 20 ms-scale alignment the consumer keeps.
constexpr size_t kAudioFragmentFrames = 1024;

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

    // Owner thread only; torn down by stopCapture, never by the destructor
    // (which may run on PulseAudio's own thread).
    std::unique_ptr<PulseClient> pulse;
    std::unique_ptr<PulseRecordStream> monitor;

    void tick();
    void onAudio(const float* samples, size_t frames, int64_t end_ns);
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
    audio_queue->async([self, data, frames, channels, end_ns] {
        if (self->stopped || self->failed) return;
        AudioSampleBuffer buffer;
        buffer.sample_rate = self->config.sample_rate;
        buffer.channels = channels;
        buffer.is_float = true;
        buffer.non_interleaved = false;
        buffer.frames = frames;
        buffer.planes.push_back({data->data(), data->size() * sizeof(float)});
        buffer.end_ns = end_ns;
        self->audio_output->streamDidOutputAudio(buffer);
    });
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
    // The output's own sound only: its monitor by name, pinned, so that the
    // server never moves the stream to another source (the microphone) when
    // the output goes away. It then ends, and the picture goes on without it.
    PulseSourceInfo monitor;
    if (!st.pulse->defaultOutputMonitor(monitor, err)) {
        st.pulse.reset();
        return false;
    }
    std::weak_ptr<State> weak = state_;
    PulseRecordStream::Options options;
    options.fragment_frames = kAudioFragmentFrames;
    options.corked = true;
    options.pinned = true;
    options.ended = [name = monitor.name](const std::string& why) {
        LOG_WARN("system audio ended: the output behind " + name + " went away (" + why +
                 "); the recording goes on without its sound");
    };
    st.monitor = PulseRecordStream::open(
        *st.pulse, monitor.name, st.config.sample_rate, st.config.channel_count, options,
        [weak](const float* samples, size_t frames, int64_t end_ns) {
            if (auto self = weak.lock()) self->onAudio(samples, frames, end_ns);
        },
        err);
    if (!st.monitor) {
        st.pulse.reset();
        return false;
    }
    st.audio_output = std::move(output);
    st.audio_queue = std::move(queue);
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

bool ScreenCaptureStream::hasAudio() const { return state_->monitor != nullptr; }

bool ScreenCaptureStream::stopCapture(std::chrono::milliseconds timeout) {
    State& st = *state_;
    if (st.stopped.exchange(true)) return true;
    if (st.monitor) st.monitor->close();
    st.monitor.reset();
    st.pulse.reset();
    if (!st.screen_queue) return true;

    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::shared_ptr<State> self = state_;
    st.screen_queue->async([self, done] {
        if (self->grab_timer) self->grab_timer->cancel();
        self->grab_timer.reset();
        self->grabber.close();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    if (done->cv.wait_for(lock, timeout, [&] { return done->done; })) return true;
    LOG_EVENT(util::LogLevel::ERROR, "capture.stop.timeout",
              {{"queue", st.screen_queue->name()}, {"timeout_ms", std::to_string(timeout.count())}});
    return false;
}

}  // namespace platform
