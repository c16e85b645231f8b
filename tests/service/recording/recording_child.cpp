// A child process for the tests that stop the whole recorder (SIGSTOP, as a
// stalled machine stops the service): records a window through the
// recording session (system audio, and the default microphone with
// "--mic") until its standard input ends, then stops the recording.
// Prints "epoch <steady microseconds>" once the first screen frame is in,
// and "stopped" once the file is finished.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "service/recording/recording_session.h"
#include "util/logger.h"

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "--mic") != 0)) {
        std::fprintf(stderr, "usage: recording_child <window id> <mp4> <log-dir> [--mic]\n");
        return 2;
    }
    util::Logger::getInstance().setLogDirectory(argv[3]);
    corvanta::service::RecordingSession session;
    corvanta::service::RecordingSession::MicSettings mic;
    mic.enabled = argc == 5;
    session.set_mic_settings(mic);
    std::string err;
    if (!session.start(argv[2], app::video::CaptureKind::Window, std::strtoull(argv[1], nullptr, 10), err)) {
        std::fprintf(stderr, "recording_child: %s\n", err.c_str());
        return 1;
    }
    while (session.video_epoch_steady_us() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::printf("epoch %lld\n", static_cast<long long>(session.video_epoch_steady_us()));
    std::fflush(stdout);
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    if (!session.stop(err)) {
        std::fprintf(stderr, "recording_child: %s\n", err.c_str());
        return 1;
    }
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
}
