// A child process for the crash test: records a window through the recording
// session (60 frames/s, system audio and the microphone) until it is killed.
// Prints "epoch <steady microseconds>" once the first screen frame is in.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "service/recording/recording_session.h"
#include "util/logger.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: recording_crash_writer <window id> <mp4> <log-dir>\n");
        return 2;
    }
    util::Logger::getInstance().setLogDirectory(argv[3]);
    corvanta::service::RecordingSession session;
    corvanta::service::RecordingSession::MicSettings mic;
    mic.enabled = true;
    session.set_mic_settings(mic);
    std::string err;
    if (!session.start(argv[2], app::video::CaptureKind::Window, std::strtoull(argv[1], nullptr, 10), err)) {
        std::fprintf(stderr, "recording_crash_writer: %s\n", err.c_str());
        return 1;
    }
    while (session.video_epoch_steady_us() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::printf("epoch %lld\n", static_cast<long long>(session.video_epoch_steady_us()));
    std::fflush(stdout);
    for (;;) ::pause();
}
