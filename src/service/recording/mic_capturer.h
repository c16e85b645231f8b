#pragma once
// The microphone as a sound source at the caller's rate and channel count
// (converted by the audio server), from the default input or a device
// chosen by its id, that comes back when the input goes away and returns,
// or the audio server restarts (platform::PulseSoundSource); and the list of
// input devices the user can choose from.
//
// Threads: start and stop come from one thread at a time (the caller
// serialises them); the source is drained by one thread of the caller's
// (the recording's mix).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class PulseSoundSource;
class SoundSource;
}  // namespace platform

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
    // uid, or one no input has, records the default input. A second start
    // while running is refused. Returns once the input has delivered its
    // first samples (or after a few seconds without), so that what comes
    // next has the microphone in it. Only that input is recorded: while it
    // is gone (or, for the default input, while the default is no input)
    // the source is missing, never another device, such as an output's
    // monitor.
    bool start(int sample_rate, int channels, const std::string& device_uid, std::string& err);
    // The running microphone's samples; null when not started.
    std::shared_ptr<platform::SoundSource> source() const;
    // Safe when not started and more than once; what had arrived can still
    // be taken from the source.
    void stop();

private:
    std::shared_ptr<platform::PulseSoundSource> source_;
};

namespace mic_capturer_detail {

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
