#include "platform/screen_capture_stream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/pixel_buffer.h"
#include "platform/pulse_audio.h"
#include "platform/pulse_sound_source.h"
#include "platform/x11_capture.h"
#include "platform/x11_connection.h"
#include "util/logger.h"

namespace platform {

struct ScreenCaptureStream::State : std::enable_shared_from_this<State> {
    CaptureSource source;
    CaptureStreamConfig config;
    std::shared_ptr<CaptureStreamOutput> delegate;
    std::shared_ptr<CaptureStreamOutput> screen_output;
    std::shared_ptr<DispatchQueue> screen_queue;

    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> failed{false};

    // Screen queue only.
    X11FrameGrabber grabber;
    std::unique_ptr<DispatchTimer> grab_timer;
    // The grabber's connection, set by the start (before it returns) for the
    // stop to bound a grab that waits on it.
    X11Connection::Handle grabbing;

    // The owner's.
    std::shared_ptr<PulseSoundSource> audio;

    void tick();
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
            // A grab the stop gave up on is no source that went away.
            if (delegate && !stopped) delegate->streamDidStopWithError(err);
            break;
    }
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

namespace {
constexpr auto kSystemAudioFirstWait = std::chrono::milliseconds(300);
}  // namespace

bool ScreenCaptureStream::addSystemAudio(std::string& err) {
    PulseSoundSource::Config config;
    config.kind = PulseSoundSource::Kind::Outputs;
    config.rate = state_->config.sample_rate;
    config.channels = state_->config.channel_count;
    // Pieces no larger than the mix takes, so that the output renders in blocks that small.
    config.fragment_frames = kSystemAudioFragmentFrames;
    config.client_thread = "SystemAudioCapture";
    config.follow_queue = "SystemAudioFollow";
    config.label = "system audio";
    state_->audio = PulseSoundSource::open(config, err);
    if (!state_->audio) return false;
    // The first frame's sound is recorded only when the output's flows by
    // then; an output that delivers nothing (suspended) holds the start no
    // longer than this.
    if (!state_->audio->waitForSamples(kSystemAudioFirstWait))
        LOG_INFO("system audio: the output has delivered nothing yet; capturing on");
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
    bool ok = false;
    std::shared_ptr<State> self = state_;
    st.screen_queue->sync([&] {
        ok = self->grabber.open(self->source, self->config.width, self->config.height, self->config.shows_cursor,
                                self->config.queue_depth, err);
        if (!ok) return;
        self->grabbing = self->grabber.connection();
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

std::shared_ptr<SoundSource> ScreenCaptureStream::systemAudio() const { return state_->audio; }

bool ScreenCaptureStream::stopCapture(std::chrono::milliseconds timeout) {
    State& st = *state_;
    if (st.stopped.exchange(true)) return true;
    st.audio.reset();  // recorded on for whoever mixes it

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
    if (st.screen_queue) {
        waits.emplace_back(st.screen_queue, finishOn(st.screen_queue, [self] {
                               if (self->grab_timer) self->grab_timer->cancel();
                               self->grab_timer.reset();
                               self->grabber.close();
                           }));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A grab waiting on an X server that is stopped or hung is given up
    // halfway through the time the stop has, so the queue's work still ends
    // in it (at once when the server is known not to answer).
    std::optional<X11Bound> grab_bound;
    if (st.grabbing) grab_bound.emplace(st.grabbing, "the capture's last frame", timeout / 2);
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
