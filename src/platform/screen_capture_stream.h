#pragma once
// A capture stream of one window or one display, the stand-in for the
// platform's screen stream: X is polled (x11_capture) every minimum frame
// interval and a frame handed on when the picture changed since the last
// one (a frozen source sends nothing, as an idle platform stream would),
// on the serial queue the output was added with; and optionally the system
// audio (what the default output plays, from its PulseAudio monitor), a
// source that the sound's mix drains itself (PulseSoundSource: it follows
// the default output and comes back when it breaks). The system audio is
// recorded from when it is added, so the sound of the first frame's time is
// there.
//
// Threads: the owner calls addScreenOutput, addSystemAudio, startCapture and
// stopCapture from one thread at a time. X work runs on the screen output's
// queue. The stream's state is shared with the tasks it queues, so it may go
// before they have run.

#include <chrono>
#include <memory>
#include <string>

#include "platform/capture_types.h"
#include "platform/dispatch_queue.h"
#include "platform/sound_source.h"

namespace platform {

class ScreenCaptureStream {
public:
    // `delegate` receives streamDidStopWithError when the source goes away.
    ScreenCaptureStream(const CaptureSource& source, const CaptureStreamConfig& config,
                        std::shared_ptr<CaptureStreamOutput> delegate);
    ~ScreenCaptureStream();  // stopCapture(2 s)
    ScreenCaptureStream(const ScreenCaptureStream&) = delete;
    ScreenCaptureStream& operator=(const ScreenCaptureStream&) = delete;

    bool addScreenOutput(std::shared_ptr<CaptureStreamOutput> output, std::shared_ptr<DispatchQueue> queue,
                         std::string& err);
    // Connects to the audio server and records the system audio from now
    // on. False with err without a server.
    bool addSystemAudio(std::string& err);
    // Opens the X side (on the screen queue) and starts grabbing.
    bool startCapture(std::string& err);
    // The system audio, for whoever mixes it (null without). It goes on
    // after stopCapture until its last holder lets it go.
    std::shared_ptr<SoundSource> systemAudio() const;
    // Stops the queue's work within `timeout`: a grab that waits on an X
    // server that does not answer is given up after half of it. When it
    // returns in time, nothing more is handed to the output; false when it
    // timed out.
    bool stopCapture(std::chrono::milliseconds timeout);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
