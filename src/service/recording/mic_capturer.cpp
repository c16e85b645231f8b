#include "service/recording/mic_capturer.h"

#include <chrono>

#include "platform/pulse_input.h"
#include "platform/pulse_sound_source.h"
#include "util/logger.h"

namespace corvanta::service {

namespace mic_capturer_detail {

bool request_mic_permission() {
    return platform::microphone_permission() == platform::MicrophonePermission::Granted;
}

// The server hands over pieces of this many frames, as with the system audio.
constexpr size_t kFragmentFrames = 1024;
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

MicCapturer::MicCapturer() = default;

MicCapturer::~MicCapturer() { stop(); }

bool MicCapturer::start(int sample_rate, int channels, const std::string& device_uid, std::string& err) {
    if (source_) {
        err = "Microphone capture is already running";
        return false;
    }
    if (!request_mic_permission()) {
        err = kPermissionDenied;
        return false;
    }
    platform::PulseSoundSource::Config config;
    config.kind = platform::PulseSoundSource::Kind::Input;
    config.rate = sample_rate >= 1 ? sample_rate : 48000;
    config.channels = channels >= 1 ? channels : 2;
    config.fragment_frames = kFragmentFrames;
    config.client_thread = "AudioInputTap";
    config.follow_queue = "MicrophoneFollow";
    config.label = "mac-mic";
    if (!device_uid.empty()) {
        if (platform::find_audio_input_device(device_uid)) {
            config.input = device_uid;
            LOG_INFO("mac-mic: using input device UID '" + device_uid + "'");
        } else {
            LOG_WARN("mac-mic: input device UID '" + device_uid + "' not found \xE2\x80\x94 using default input");
        }
    }
    std::string open_err;
    source_ = platform::PulseSoundSource::open(config, open_err);
    if (!source_) {
        LOG_EVENT(util::LogLevel::WARN, "audio.input.unavailable", {{"error", open_err}});
        err = kNoUsableInput;
        return false;
    }
    LOG_INFO("mac-mic: capturing -> " + std::to_string(config.rate) + "Hz " + std::to_string(config.channels) +
             "ch (for mix)");
    if (!source_->waitForSamples(kFirstBufferWait)) LOG_WARN("mac-mic: the input has delivered nothing yet; capturing on");
    return true;
}

std::shared_ptr<platform::SoundSource> MicCapturer::source() const { return source_; }

void MicCapturer::stop() {
    if (!source_) return;
    source_->close();
    source_.reset();
}

}  // namespace corvanta::service
