#include "app/video/screen_capturer.h"

#include <mutex>
#include <optional>
#include <vector>

#include "app/video/capture_pacer.h"
#include "platform/dispatch_queue.h"
#include "platform/screen_capture_stream.h"
#include "platform/sound_source.h"
#include "platform/x11_windows.h"
#include "util/logger.h"

namespace app::video {

namespace screen_capturer_detail {

// pts steps are 90000 / fps in whole units; above this the step would be 0.
constexpr int32_t kMaxFps = 90000;

// The stream's delegate: the pacer hears of a stream that stopped (it logs
// and keeps pacing), then the capturer's owner, until the stream is released.
class StopRelay final : public platform::CaptureStreamOutput {
public:
    StopRelay(std::shared_ptr<CapturePacer> pacer, std::function<void(const std::string&)> callback)
        : pacer_(std::move(pacer)), callback_(std::move(callback)) {}
    void streamDidOutputScreenFrame(platform::PixelBuffer*, platform::FrameStatus, int64_t) override {}
    void streamDidStopWithError(const std::string& description) override {
        pacer_->streamDidStopWithError(description);
        std::lock_guard<std::mutex> lock(mutex_);
        if (callback_) callback_(description);
        callback_ = nullptr;  // once
    }
    // After it returns the callback neither runs nor will.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = nullptr;
    }

private:
    std::shared_ptr<CapturePacer> pacer_;
    std::mutex mutex_;
    std::function<void(const std::string&)> callback_;
};

}  // namespace screen_capturer_detail

using namespace screen_capturer_detail;

struct ScreenCapturer::Impl {
    VideoCapturerConfig config;
    std::unique_ptr<platform::ScreenCaptureStream> stream;
    std::optional<platform::CaptureSource> filter;
    std::optional<platform::CaptureStreamConfig> stream_config;
    std::shared_ptr<CapturePacer> output;
    std::shared_ptr<platform::DispatchQueue> sample_queue;
    std::shared_ptr<StopRelay> relay;
    std::shared_ptr<platform::SoundSource> audio;
    std::function<void(const std::string&)> stop_cb;
    bool running = false;

    // Stops and releases the stream objects; filter and configuration stay.
    void releaseStream() {
        if (output) output->stopPacing();
        if (stream) stream->stopCapture(std::chrono::seconds(2));
        if (relay) relay->release();
        stream.reset();
        relay.reset();
        output.reset();
        sample_queue.reset();
        audio.reset();
        running = false;
    }
};

ScreenCapturer::ScreenCapturer() : impl_(std::make_unique<Impl>()) {}

ScreenCapturer::~ScreenCapturer() { stop(); }

bool ScreenCapturer::initialize(const VideoCapturerConfig& config, std::string& err) {
    if (config.fps > kMaxFps) {
        err = "ScreenCapturer: fps " + std::to_string(config.fps) + " is above " + std::to_string(kMaxFps) +
              " (the timestamp step would be 0)";
        return false;
    }
    Impl& im = *impl_;
    im.config = config;

    std::vector<platform::X11Window> windows;
    std::vector<platform::X11Screen> screens;
    std::string content_err;
    if (!platform::x11_list_windows(windows, content_err) || !platform::x11_list_screens(screens, content_err)) {
        err = "X display: nothing to capture (set DISPLAY to the X display of your desktop session, and let this "
              "user connect to it: its XAUTHORITY cookie, or xhost +SI:localuser:$USER)";
        if (!content_err.empty()) err += " [" + content_err + "]";
        return false;
    }

    platform::CaptureSource source;
    int32_t w = 0, h = 0;
    const bool is_window = config.kind == CaptureKind::Window;
    if (is_window) {
        const platform::X11Window* found = nullptr;
        for (const auto& win : windows) {
            if (win.id == config.target_id) {
                found = &win;
                break;
            }
        }
        if (!found) {
            err = "X display: window id " + std::to_string(config.target_id) + " not found or not on screen";
            return false;
        }
        w = config.width > 0 ? config.width : found->width;
        h = config.height > 0 ? config.height : found->height;
        source.kind = platform::CaptureSource::Kind::Window;
        source.window_id = found->id;
        LOG_INFO("ScreenCapturer (X11) window capture id=" + std::to_string(config.target_id));
    } else {
        if (screens.empty()) {
            err = "X display: no screen to capture";
            return false;
        }
        const platform::X11Screen* chosen = &screens.front();
        if (config.target_id != 0) {
            for (const auto& s : screens) {
                if (s.id == config.target_id) {
                    chosen = &s;
                    break;
                }
            }
        }
        w = config.width > 0 ? config.width : chosen->width;
        h = config.height > 0 ? config.height : chosen->height;
        source.kind = platform::CaptureSource::Kind::Display;
        source.x = chosen->x;
        source.y = chosen->y;
        source.width = chosen->width;
        source.height = chosen->height;
    }
    w &= ~1;
    h &= ~1;

    platform::CaptureStreamConfig sc;
    sc.width = w;
    sc.height = h;
    sc.minimum_frame_interval_ns = 1000000000LL / (config.fps >= 1 ? config.fps : 60);
    sc.queue_depth = 6;
    sc.shows_cursor = config.show_cursor;
    sc.captures_audio = config.capture_audio;
    sc.sample_rate = 48000;
    sc.channel_count = 2;

    im.filter = source;
    im.stream_config = sc;
    LOG_INFO("ScreenCapturer (X11) initialized " + std::string(is_window ? "window " : "display ") +
             std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(config.fps));
    return true;
}

bool ScreenCapturer::start(FrameCallback callback, std::string& err) {
    Impl& im = *impl_;
    if (im.running) {
        err = "ScreenCapturer::start while already started";
        return false;
    }
    if (!im.filter || !im.stream_config) {
        err = "ScreenCapturer::start before initialize";
        return false;
    }
    // What an earlier failed start left behind goes first.
    im.releaseStream();

    im.output = std::make_shared<CapturePacer>(std::move(callback), im.config.fps);
    im.relay = std::make_shared<StopRelay>(im.output, im.stop_cb);
    im.stream = std::make_unique<platform::ScreenCaptureStream>(*im.filter, *im.stream_config, im.relay);
    im.sample_queue = std::make_shared<platform::DispatchQueue>("com.corvanta.sck.samples");
    std::string stream_err;
    if (!im.stream->addScreenOutput(im.output, im.sample_queue, stream_err)) {
        err = "addStreamOutput failed: " + (stream_err.empty() ? std::string("?") : stream_err);
        return false;
    }
    // Sound first: it takes a moment to flow, and the sound of the first
    // frame's time is recorded only when it flows by then.
    if (im.config.capture_audio) {
        stream_err.clear();
        if (im.stream->addSystemAudio(stream_err)) {
            im.audio = im.stream->systemAudio();
        } else {
            LOG_ERROR("addStreamOutput(audio) failed: " + (stream_err.empty() ? std::string("?") : stream_err) +
                      " \xE2\x80\x94 recording video only");
        }
    }
    stream_err.clear();
    if (!im.stream->startCapture(stream_err)) {
        err = "startCapture failed: " + stream_err;
        return false;
    }
    im.output->startPacing();
    im.running = true;
    LOG_INFO("ScreenCapturer (X11) started");
    return true;
}

void ScreenCapturer::stop() {
    Impl& im = *impl_;
    im.releaseStream();
    im.filter.reset();
    im.stream_config.reset();
}

void ScreenCapturer::pause() {
    if (impl_->output) impl_->output->pause();
}

void ScreenCapturer::resume() {
    if (impl_->output) impl_->output->resume();
}

std::shared_ptr<platform::SoundSource> ScreenCapturer::system_audio() const {
    return impl_->running ? impl_->audio : nullptr;
}

void ScreenCapturer::set_stop_callback(std::function<void(const std::string&)> callback) {
    impl_->stop_cb = std::move(callback);
}

int64_t ScreenCapturer::epoch_steady_us() const {
    return impl_->output ? impl_->output->epochSteadyUs() : 0;
}

bool ScreenCapturer::frame_size(int32_t& width, int32_t& height) const {
    if (!impl_->stream_config) return false;
    width = impl_->stream_config->width;
    height = impl_->stream_config->height;
    return true;
}

void ScreenCapturer::frame_stats(uint64_t& received, uint64_t& emitted, uint64_t& active_ns) const {
    received = emitted = active_ns = 0;
    if (impl_->output) impl_->output->frameStats(&received, &emitted, &active_ns);
}

}  // namespace app::video
