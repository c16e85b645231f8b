#pragma once
// A capture stream of one window or one display, the stand-in for the
// platform's screen stream: X is polled (x11_capture) every minimum frame
// interval and a frame handed on when the picture changed since the last
// one (a frozen source sends nothing, as an idle platform stream would),
// and optionally the system audio (what the default
// output plays, read from its PulseAudio monitor, each buffer stamped with
// when it arrived), both handed to their output on the serial queue each was
// added with. Audio flows from just before the first grab, so the sound of
// the first frame's time is there. The system audio follows the default
// output: when the user switches it, the new one's monitor is recorded from
// then on; while there is none, or it sends nothing for a second (suspended),
// silence stands in for it at the real pace, so the sound track has no hole.
//
// Threads: the owner calls add*Output, startCapture and stopCapture from one
// thread at a time. X work runs on the screen output's queue; audio arrives
// on PulseAudio's thread and is queued to the audio output's queue, where
// the stand-in silence is made too. Re-reading the default output and
// re-opening its monitor run on a queue of their own ("SystemAudioFollow"),
// never on PulseAudio's thread, which must not wait for its own server. The
// stream's state is shared with the tasks it queues, so it may go before
// they have run.

#include <chrono>
#include <memory>
#include <string>

#include "platform/capture_types.h"
#include "platform/dispatch_queue.h"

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
    // Connects to the audio server and opens the monitor of the default
    // output (paused until startCapture). False with err without a server.
    bool addAudioOutput(std::shared_ptr<CaptureStreamOutput> output, std::shared_ptr<DispatchQueue> queue,
                        std::string& err);
    // Starts the audio, then opens the X side (on the screen queue) and
    // starts grabbing. Audio that cannot start is logged and left out.
    bool startCapture(std::string& err);
    // Whether the system audio is being recorded (after startCapture).
    bool hasAudio() const;
    // Whether the system audio is silence standing in for an output that
    // went away with no other to follow; false again once sound flows.
    bool audioOutputMissing() const;
    // Stops audio at once (waiting for a re-open of the monitor in progress)
    // and the queues' work within `timeout`. When it returns in time, nothing
    // more is handed to the outputs or opened; false when it timed out.
    bool stopCapture(std::chrono::milliseconds timeout);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
