#include "service/recording/mic_capturer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/audio_resampler.h"
#include "platform/capture_timeline.h"
#include "platform/pulse_input.h"
#include "util/logger.h"

namespace corvanta::service {

namespace mic_capturer_detail {

int16_t float_to_int16_truncated(float v) {
    if (std::isnan(v)) return 0;
    if (v > 1.0f) return 32767;
    return static_cast<int16_t>(std::max(v, -1.0f) * 32767.0f);
}

std::vector<int16_t> resample_to_int16(platform::AudioResampler& resampler, const float* samples, size_t frames,
                                       int input_rate) {
    const size_t channels = static_cast<size_t>(resampler.outChannels());
    const size_t capacity =
        static_cast<size_t>(static_cast<double>(frames) * resampler.outRate() / input_rate) + 16;
    std::vector<float> converted(capacity * channels);
    std::vector<float*> planes(channels);
    for (size_t c = 0; c < channels; ++c) planes[c] = converted.data() + c * capacity;
    const long produced = resampler.convert(samples, frames, planes.data(), capacity);
    if (produced <= 0) return {};
    const size_t n = static_cast<size_t>(produced);
    std::vector<int16_t> pcm(n * channels);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < channels; ++c) pcm[i * channels + c] = float_to_int16_truncated(planes[c][i]);
    return pcm;
}

bool request_mic_permission() {
    return platform::microphone_permission() == platform::MicrophonePermission::Granted;
}

// The engine hands over buffers of this many frames: about as often as the
// system audio comes (1024 frames), so the two line up within a buffer.
constexpr size_t kTapFrames = 1024;
// An input that has been idle (or an audio server just started) may take a
// second or two to deliver its first buffer; until then there is nothing to
// record, so start waits for it, up to this long.
constexpr auto kFirstBufferWait = std::chrono::seconds(3);

}  // namespace mic_capturer_detail

using namespace mic_capturer_detail;

std::vector<MicInputDevice> list_mic_input_devices() {
    std::vector<MicInputDevice> out;
    for (const auto& d : platform::list_audio_input_devices()) {
        MicInputDevice m;
        m.uid = d.id;
        m.name = !d.description.empty() ? d.description : !d.id.empty() ? d.id : "Unknown input";
        m.is_default = d.is_default;
        m.nominal_sample_rate = d.sample_rate;
        m.input_channels = d.channels;
        out.push_back(std::move(m));
    }
    return out;
}

uint32_t audio_device_id_for_uid(const std::string& uid) {
    if (uid.empty()) return 0;
    auto device = platform::find_audio_input_device(uid);
    return device ? device->index + 1 : 0;
}

struct MicCapturer::Impl {
    std::unique_ptr<platform::AudioInputEngine> engine;
    std::unique_ptr<platform::AudioResampler> converter;
    bool tap_installed = false;
    int32_t target_rate = 48000;
    int32_t target_channels = 2;
    app::video::TimedPcmCallback callback;
    std::function<void(const std::string&)> lost;
    std::atomic<bool> running{false};
    std::mutex delivered_mutex;
    std::condition_variable delivered_cv;
    bool delivered = false;  // the callback has had samples since start

    // Engine's tap thread, once per input buffer.
    void process(const float* samples, size_t frames, const platform::AudioInputFormat& format, int64_t end_ns) {
        if (!running || frames == 0 || !converter || format.sample_rate < 1) return;
        const std::vector<int16_t> pcm = resample_to_int16(*converter, samples, frames, format.sample_rate);
        if (pcm.empty()) return;
        const size_t n = pcm.size() / static_cast<size_t>(target_channels);
        const int64_t first_ns =
            end_ns - platform::capture_timeline_detail::ns_at(static_cast<int64_t>(n), target_rate);
        if (callback) callback(pcm.data(), n, target_rate, target_channels, first_ns);
        std::lock_guard<std::mutex> lock(delivered_mutex);
        if (!delivered) {
            delivered = true;
            delivered_cv.notify_all();
        }
    }

    // Engine's tap thread: the input's source went away.
    void ended(const std::string& why) {
        if (!running) return;
        LOG_WARN("mac-mic: the input went away (" + why + "); nothing more is recorded from it");
        if (lost) lost(why);
    }
};

MicCapturer::MicCapturer() : impl_(std::make_shared<Impl>()) {}

MicCapturer::~MicCapturer() { stop(); }

bool MicCapturer::start(int sample_rate, int channels, const std::string& device_uid,
                        app::video::PcmCallback callback, std::string& err) {
    app::video::TimedPcmCallback timed;
    if (callback) {
        timed = [callback = std::move(callback)](const int16_t* samples, size_t frames, int rate, int count, int64_t) {
            callback(samples, frames, rate, count);
        };
    }
    return start(sample_rate, channels, device_uid, std::move(timed), err);
}

bool MicCapturer::start(int sample_rate, int channels, const std::string& device_uid,
                        app::video::TimedPcmCallback callback, std::string& err,
                        std::function<void(const std::string&)> lost) {
    if (impl_->running) {
        err = "Microphone capture is already running";
        return false;
    }
    stop();  // whatever an earlier failed start left behind
    if (!request_mic_permission()) {
        err = kPermissionDenied;
        return false;
    }
    Impl& im = *impl_;
    im.target_rate = sample_rate >= 1 ? sample_rate : 48000;
    im.target_channels = channels >= 1 ? channels : 2;
    im.callback = std::move(callback);
    im.lost = std::move(lost);
    im.engine = std::make_unique<platform::AudioInputEngine>();

    if (!device_uid.empty()) {
        if (im.engine->selectDevice(device_uid)) {
            LOG_INFO("mac-mic: using input device UID '" + device_uid + "'");
        } else {
            LOG_WARN("mac-mic: input device UID '" + device_uid + "' not found \xE2\x80\x94 using default input");
        }
    }

    platform::AudioInputFormat format = im.engine->inputFormat();
    if (format.sample_rate <= 0 || format.channels <= 0) {
        err = kNoUsableInput;
        return false;
    }
    im.converter = std::make_unique<platform::AudioResampler>();
    std::string convert_err;
    if (!im.converter->configure(format.sample_rate, format.channels, im.target_rate, im.target_channels,
                                 convert_err)) {
        im.converter.reset();
        err = "Could not create mic format converter";
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(im.delivered_mutex);
        im.delivered = false;
    }
    im.running = true;
    std::shared_ptr<Impl> shared = impl_;
    im.engine->installTap(
        kTapFrames,
        [shared](const float* samples, size_t frames, const platform::AudioInputFormat& fmt, int64_t end_ns) {
            shared->process(samples, frames, fmt, end_ns);
        },
        [shared](const std::string& why) { shared->ended(why); });
    im.tap_installed = true;

    std::string engine_err;
    if (!im.engine->start(engine_err)) {
        im.engine->removeTap();
        im.tap_installed = false;
        im.running = false;
        err = "Microphone engine failed to start: " + (engine_err.empty() ? std::string("unknown") : engine_err);
        return false;
    }
    LOG_INFO("mac-mic: capturing -> " + std::to_string(im.target_rate) + "Hz " + std::to_string(im.target_channels) +
             "ch (for mix)");
    std::unique_lock<std::mutex> lock(im.delivered_mutex);
    if (!im.delivered_cv.wait_for(lock, kFirstBufferWait, [&] { return im.delivered; }))
        LOG_WARN("mac-mic: the input has delivered nothing yet; capturing on");
    return true;
}

void MicCapturer::stop() {
    Impl& im = *impl_;
    im.running = false;
    if (im.engine) {
        // removeTap waits for a tap call in progress, so the callback and the
        // converter can go safely afterwards.
        if (im.tap_installed) im.engine->removeTap();
        im.tap_installed = false;
        im.engine->stop();
        im.engine.reset();
    }
    im.converter.reset();
    im.callback = nullptr;
    im.lost = nullptr;
}

}  // namespace corvanta::service
