#pragma once
// Microphone input through PulseAudio: the input devices (sources that are
// not the monitor of an output), the permission answer, and an input engine
// that hands 32-bit float buffers of a fixed size to a tap on its own thread.
//
// Without an audio server the device list is empty and an engine has no
// input format, as on a machine without any input device.
//
// Threads: the free functions are safe on any thread. An AudioInputEngine is
// driven from one thread at a time; its tap and its end notice run on the
// engine's thread "AudioInputTapData" (at normal priority; the one named
// "AudioInputTap" takes the samples in, in real time where allowed), and the
// engine's mutex guards both.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct AudioInputDevice {
    std::string id;           // the source name; what callers pass back to choose it
    std::string description;  // may be empty
    bool is_default = false;
    int32_t sample_rate = 0;
    int32_t channels = 0;
    uint32_t index = 0;       // the server's source index
};

// Input sources in the server's order; empty without a server.
std::vector<AudioInputDevice> list_audio_input_devices();
// The device with this id, if the server has it (monitors are not inputs).
std::optional<AudioInputDevice> find_audio_input_device(const std::string& id);

// Linux asks nobody for the microphone: the answer is Granted unless a test
// has set another.
enum class MicrophonePermission { Granted, Denied };
MicrophonePermission microphone_permission();
void set_microphone_permission_for_testing(std::optional<MicrophonePermission> answer);

struct AudioInputFormat {
    int32_t sample_rate = 0;  // 0: no usable input
    int32_t channels = 0;
};

class AudioInputEngine {
public:
    // Interleaved float samples in the input format, `frames` per call, and
    // the steady clock (nanoseconds) by which the last of them was captured
    // (when it arrived).
    using TapFn = std::function<void(const float* samples, size_t frames, const AudioInputFormat& format,
                                     int64_t end_ns)>;
    // The input went away while recording (the server ends the stream rather
    // than move it to another source); once, on the engine's thread.
    using EndedFn = std::function<void(const std::string& why)>;

    AudioInputEngine();
    ~AudioInputEngine();  // stop()
    AudioInputEngine(const AudioInputEngine&) = delete;
    AudioInputEngine& operator=(const AudioInputEngine&) = delete;

    // The input to record; empty for the default input. Takes effect for
    // inputFormat() and start(). False, with the default input selected, when
    // the server has no input of that id (as find_audio_input_device says).
    bool selectDevice(const std::string& id);
    // The selected input's native format; rate 0 when there is none (no
    // server, no such device, or the default source is only a monitor).
    AudioInputFormat inputFormat();
    void installTap(size_t bufferFrames, TapFn fn, EndedFn ended = nullptr);
    // After it returns neither the tap function nor the end notice is
    // running or will run.
    void removeTap();
    bool start(std::string& err);
    // Stops recording; safe when not started.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
