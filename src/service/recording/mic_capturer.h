#pragma once
// The microphone as interleaved 16-bit PCM at the caller's rate and channel
// count, from the default input or a device chosen by its id, and the list
// of input devices the user can choose from.
//
// Threads: start and stop come from one thread at a time (the caller
// serialises them). The PCM callback and the loss notice run on the input
// engine's thread "AudioInputTapData" without any lock of ours; the consumer
// synchronises. When stop returns neither is running or will run again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/video/screen_capturer.h"

namespace platform {
class AudioResampler;
}

namespace corvanta::service {

struct MicInputDevice {
    std::string uid;   // the audio server's source name; passed back to choose the device
    std::string name;  // never empty
    bool is_default = false;
    int32_t nominal_sample_rate = 0;
    int32_t input_channels = 0;
};

// Input devices in the server's order; monitors of outputs are not inputs.
// Empty without an audio server or without inputs.
std::vector<MicInputDevice> list_mic_input_devices();

// A non-zero id for the device with this uid (the server's source index
// plus one), or 0 when the uid is empty or no input has it.
uint32_t audio_device_id_for_uid(const std::string& uid);

class MicCapturer {
public:
    MicCapturer();
    ~MicCapturer();  // stop()
    MicCapturer(const MicCapturer&) = delete;
    MicCapturer& operator=(const MicCapturer&) = delete;

    // sample_rate below 1 means 48000, channels below 1 means 2; an empty
    // uid records the default input. A second start while running is refused.
    // Returns once the input has delivered its first samples (or after a few
    // seconds without), so that what comes next has the microphone in it.
    // The input is recorded from that source only: when the source goes away
    // nothing more comes (no other source, such as an output's monitor,
    // takes its place), and `lost` is told why, once.
    bool start(int sample_rate, int channels, const std::string& device_uid, app::video::PcmCallback callback,
               std::string& err);
    // The same, each buffer with the steady clock (nanoseconds) at its first
    // sample: when its last sample arrived, less its length.
    bool start(int sample_rate, int channels, const std::string& device_uid, app::video::TimedPcmCallback callback,
               std::string& err, std::function<void(const std::string&)> lost = nullptr);
    // Safe when not started and more than once.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

namespace mic_capturer_detail {

// 32767 above 1, else max(v, -1) x 32767 truncated toward zero; NaN gives 0.
int16_t float_to_int16_truncated(float v);

// One interleaved input buffer at `input_rate` through the resampler, as
// interleaved 16-bit samples (float_to_int16_truncated) at its output rate
// and channel count; empty when it gave nothing.
std::vector<int16_t> resample_to_int16(platform::AudioResampler& resampler, const float* samples, size_t frames,
                                       int input_rate);

// True when the process may use the microphone.
bool request_mic_permission();

inline constexpr const char* kPermissionDenied =
    "Microphone permission denied: this user may not use the PulseAudio server. Run Corvanta in the desktop "
    "session that owns the server (for a system-wide server, add the user to the pulse-access group).";
// No server, or a server without an input source (a monitor is no input).
inline constexpr const char* kNoUsableInput =
    "No usable microphone input format: no PulseAudio server, or no input source on it (pactl list sources "
    "short lists them; the monitor of an output is no input)";

}  // namespace mic_capturer_detail

}  // namespace corvanta::service
