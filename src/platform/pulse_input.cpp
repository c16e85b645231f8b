#include "platform/pulse_input.h"

#include <mutex>

#include "platform/capture_timeline.h"
#include "platform/pulse_audio.h"
#include "util/logger.h"

namespace platform {

namespace pulse_input_detail {

constexpr const char* kTapThread = "AudioInputTap";

std::mutex g_permission_mutex;
std::optional<MicrophonePermission> g_permission_override;

}  // namespace pulse_input_detail

using namespace pulse_input_detail;

std::vector<AudioInputDevice> list_audio_input_devices() {
    std::vector<AudioInputDevice> devices;
    std::string err;
    auto client = PulseClient::connect("AudioDeviceQuery", err);
    if (!client) return devices;
    std::vector<PulseSourceInfo> sources;
    std::string default_source;
    if (!client->listSources(sources, default_source, err)) return devices;
    for (const auto& s : sources) {
        if (s.is_monitor || s.channels < 1) continue;
        AudioInputDevice d;
        d.id = s.name;
        d.description = s.description;
        d.is_default = s.name == default_source;
        d.sample_rate = s.sample_rate;
        d.channels = s.channels;
        d.index = s.index;
        devices.push_back(std::move(d));
    }
    return devices;
}

std::optional<AudioInputDevice> find_audio_input_device(const std::string& id) {
    if (id.empty()) return std::nullopt;
    for (auto& d : list_audio_input_devices())
        if (d.id == id) return d;
    return std::nullopt;
}

MicrophonePermission microphone_permission() {
    std::lock_guard<std::mutex> lock(g_permission_mutex);
    return g_permission_override.value_or(MicrophonePermission::Granted);
}

void set_microphone_permission_for_testing(std::optional<MicrophonePermission> answer) {
    std::lock_guard<std::mutex> lock(g_permission_mutex);
    g_permission_override = answer;
}

struct AudioInputEngine::Impl {
    std::string device;
    std::unique_ptr<PulseClient> client;
    std::unique_ptr<PulseRecordStream> stream;
    AudioInputFormat format;
    std::string source;  // resolved source name of `format`

    std::mutex tap_mutex;  // held while the tap or the end notice runs, so removeTap waits for them
    TapFn tap;
    EndedFn ended;
    size_t tap_frames = 4096;
    std::vector<float> pending;  // samples until a whole tap buffer (tap thread only)

    bool ensureClient(std::string& err) {
        if (!client) client = PulseClient::connect(kTapThread, err, /*capture=*/true);
        return client != nullptr;
    }

    // `end_ns`: when the last of these frames arrived.
    void deliver(const float* samples, size_t frames, int64_t end_ns) {
        std::lock_guard<std::mutex> lock(tap_mutex);
        if (!tap || format.channels < 1) return;
        const size_t ch = static_cast<size_t>(format.channels);
        pending.insert(pending.end(), samples, samples + frames * ch);
        const size_t whole = pending.size() / (tap_frames * ch);
        // Frames still pending after a tap buffer came after it.
        size_t after = pending.size() / ch;
        for (size_t i = 0; i < whole; ++i) {
            after -= tap_frames;
            const int64_t buffer_end =
                end_ns - capture_timeline_detail::ns_at(static_cast<int64_t>(after), format.sample_rate);
            tap(pending.data() + i * tap_frames * ch, tap_frames, format, buffer_end);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole * tap_frames * ch));
    }

    void end(const std::string& why) {
        std::lock_guard<std::mutex> lock(tap_mutex);
        if (ended) ended(why);
        ended = nullptr;
    }
};

AudioInputEngine::AudioInputEngine() : impl_(std::make_shared<Impl>()) {}

AudioInputEngine::~AudioInputEngine() { stop(); }

bool AudioInputEngine::selectDevice(const std::string& id) {
    impl_->device.clear();
    impl_->format = {};
    impl_->source.clear();
    if (id.empty()) return true;
    // Asked on the engine's own connection, which inputFormat() and start()
    // go on to use. The server also resolves indices and "@DEFAULT_...@"
    // names; only the source's own name counts as its id.
    std::string err;
    PulseSourceInfo info;
    if (!impl_->ensureClient(err) || !impl_->client->sourceInfo(id, info, err) || info.name != id ||
        info.is_monitor || info.channels < 1)
        return false;
    impl_->device = id;
    if (info.sample_rate > 0) {
        impl_->format = {info.sample_rate, info.channels};
        impl_->source = info.name;
    }
    return true;
}

AudioInputFormat AudioInputEngine::inputFormat() {
    if (impl_->format.sample_rate > 0) return impl_->format;
    std::string err;
    if (!impl_->ensureClient(err)) {
        LOG_EVENT(util::LogLevel::WARN, "audio.input.unavailable", {{"error", err}});
        return {};
    }
    PulseSourceInfo info;
    if (!impl_->client->sourceInfo(impl_->device, info, err)) {
        LOG_EVENT(util::LogLevel::WARN, "audio.input.unavailable", {{"error", err}});
        return {};
    }
    // A default source that is only an output's monitor means no microphone:
    // recording it would put the system audio in twice.
    if (info.is_monitor || info.sample_rate < 1 || info.channels < 1) return {};
    impl_->format = {info.sample_rate, info.channels};
    impl_->source = info.name;
    return impl_->format;
}

void AudioInputEngine::installTap(size_t bufferFrames, TapFn fn, EndedFn ended) {
    std::lock_guard<std::mutex> lock(impl_->tap_mutex);
    impl_->tap = std::move(fn);
    impl_->ended = std::move(ended);
    impl_->tap_frames = bufferFrames > 0 ? bufferFrames : 4096;
    impl_->pending.clear();
}

void AudioInputEngine::removeTap() {
    std::lock_guard<std::mutex> lock(impl_->tap_mutex);
    impl_->tap = nullptr;
    impl_->ended = nullptr;
    impl_->pending.clear();
}

bool AudioInputEngine::start(std::string& err) {
    if (impl_->stream) {
        err = "the input engine is already running";
        return false;
    }
    AudioInputFormat fmt = inputFormat();
    if (fmt.sample_rate < 1) {
        err = "no usable input device";
        return false;
    }
    std::weak_ptr<Impl> weak = impl_;
    PulseRecordStream::Options options;
    options.fragment_frames = impl_->tap_frames;
    options.pinned = true;
    options.ended = [weak](int error) {
        if (auto impl = weak.lock()) impl->end(PulseRecordStream::errorText(error));
    };
    impl_->stream = PulseRecordStream::open(
        *impl_->client, impl_->source, fmt.sample_rate, fmt.channels, options,
        [weak](const float* samples, size_t frames, int64_t end_ns) {
            if (auto impl = weak.lock()) impl->deliver(samples, frames, end_ns);
        },
        err);
    return impl_->stream != nullptr;
}

void AudioInputEngine::stop() {
    if (impl_->stream) impl_->stream->close();
    impl_->stream.reset();
    impl_->client.reset();
    impl_->format = {};
    std::lock_guard<std::mutex> lock(impl_->tap_mutex);
    impl_->pending.clear();
}

}  // namespace platform
