#pragma once
// The hooks through which the API reaches recording: the recorder status with
// its automatic pause and resume, start, stop (and the registration of the
// finished recording for upload), pause, resume, the overlay's game snapshot
// and the deletion of a local recording.
//
// Threads: every hook runs on an HTTP worker, several at once; the shutdown
// path runs on the shutdown thread or the signal watcher. `lifecycle_mutex_`
// serialises start, stop and the shutdown stop, so a start refused because a
// recording runs never touches that recording; pause, resume and the status
// rule go straight to the session, whose own locks order them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/host/game_monitor.h"
#include "service/http/hook_records.h"
#include "service/http/http_server.h"
#include "service/recording/recorder_error.h"
#include "service/recording/recording_session.h"

namespace corvanta {
class SQLiteState;
}

namespace corvanta::service {

namespace http_service_detail {

// The service's own microphone setting, in memory only.
struct MicConfig {
    std::string deviceId;  // empty: the default input
    bool enabled = false;
    bool muted = false;
    int32_t aacBitrateBps = 128000;
};

// Values shared by several hooks, each with the lock that guards it; a hook
// holds a lock only to copy or replace the value.
struct SharedSettings {
    std::mutex recordingsDirMutex;
    std::string recordingsDir;  // UTF-8; created before each recording
    std::mutex micMutex;
    MicConfig mic;
    std::mutex settingsMutex;  // both records below
    RecorderWarningSettings warnings;
    HotkeySettings hotkeys;
};

// Window-system questions of the status and overlay hooks; every member set.
struct WindowQueries {
    std::function<bool(uint64_t windowId, int32_t& x, int32_t& y, int32_t& width, int32_t& height)> windowBounds;
    std::function<int32_t()> frontmostPid;
};
WindowQueries systemWindowQueries();

// The status's frame counters and rates from a running recording's
// progress. The rates are measured on the recording's own clock (pauses left
// out) from the last look at least a second earlier, or from the start when
// there is none yet, so they follow the last second or so of recording.
//
// Threads: not safe on its own; the hooks call it under their lock.
class ProgressRates {
public:
    RecorderStatus::Stats update(const RecordingSession::Progress& now);
    void reset() { marks_.clear(); }

private:
    struct Mark {
        uint64_t active_ns = 0;
        uint64_t frames = 0;
        uint64_t bytes = 0;
    };
    std::deque<Mark> marks_;  // oldest first, at least 100 ms of recording apart
};

class RecordingHooks {
public:
    struct Deps {
        std::shared_ptr<RecordingSession> session;
        std::shared_ptr<GameMonitor> monitor;
        std::shared_ptr<corvanta::SQLiteState> state;  // may be closed
        std::shared_ptr<SharedSettings> settings;
        std::function<std::string()> ownerId;  // the signed-in user's id; empty when nobody
        std::function<void()> wakeUploader;    // empty while no uploader runs
        // Told whether a recording runs after every start, stop and status
        // look (the uploader holds back meanwhile); empty while no uploader runs.
        std::function<void(bool)> recordingActive;
        WindowQueries windows;
    };

    explicit RecordingHooks(Deps deps);

    RecorderStatus status();
    std::optional<RecorderError> start();
    bool stop(std::string& reason);
    bool pause(std::string& reason);
    bool resume(std::string& reason);
    HttpServer::OverlayGameSnapshot overlaySnapshot();
    bool deleteLocal(const std::string& recordingSession, const std::string& sessionDbId, bool filesOnly,
                     const std::string& gameName, std::string& error);
    // Shutdown (POST /shutdown, SIGTERM, SIGINT): a running recording, or one
    // that ended on its own and was never stopped, is finished and registered
    // exactly as the stop route would.
    void stopForShutdown();

    bool testTargetRecording() const { return test_target_recording_.load(); }

private:
    bool stopLocked(std::string& reason);
    // A recording that ended on its own (window gone, file unwritable) keeps
    // its file until a stop; a start or the shutdown that comes first
    // finishes and registers it, so what it recorded still reaches the upload.
    void finishEndedRecordingLocked();
    void reportRecordingActive();
    // The stopped recording as a session with pending files; nothing when the
    // store is closed or the session row cannot be made.
    void registerRecording(const std::string& outputPath);

    Deps deps_;
    std::mutex lifecycle_mutex_;
    std::mutex progress_mutex_;  // progress_
    ProgressRates progress_;
    std::atomic<bool> test_target_recording_{false};
};

// recorderStatusProvider, recordStartHandler, recordStopHandler,
// recordPauseHandler, recordResumeHandler, localDeleteHandler and
// overlayGameSnapshotProvider over the hooks object.
void installRecordingHooks(HttpServer& server, const std::shared_ptr<RecordingHooks>& hooks);

}  // namespace http_service_detail

}  // namespace corvanta::service
