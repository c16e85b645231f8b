#include "service/host/recording_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "app/encode/hybrid_mp4_muxer.h"
#include "service/host/env_report.h"
#include "service/host/http_service.h"
#include "service/host/recording_files.h"
#include "service/host/trash_folders.h"
#include "service/recording/process_queries.h"
#include "service/recording/recording_metadata_enricher.h"
#include "service/recording/recording_session.h"
#include "service/store/sqlite_state.h"
#include "util/fd_io.h"
#include "util/logger.h"
#include "util/path_sanitize.h"
#include "util/thread_guard.h"

namespace corvanta::service::http_service_detail {

namespace {

// The timestamped name, or the first "-2", "-3"... variant whose MP4 and
// sidecars are all still unused: two recordings started within one second
// must not share a file (the second would overwrite the first after it was
// queued for upload), nor may a new one overwrite the sidecars of an earlier
// one that never wrote its MP4.
std::string freshOutputPath(const std::string& folder) {
    const std::filesystem::path base = util::onePath(folder) / timestamp_name();
    auto taken = [](const std::filesystem::path& mp4) {
        std::error_code ec;
        for (const std::string& file : recordingFiles(mp4.string()))
            if (std::filesystem::exists(file, ec)) return true;
        return false;
    };
    std::filesystem::path candidate = base;
    for (int n = 2; taken(candidate) && n < 1000; ++n) {
        candidate = base;
        candidate.replace_filename(base.stem().string() + "-" + std::to_string(n) + base.extension().string());
    }
    return candidate.string();
}

int64_t wallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// When a file of ours began, as its name tells it (local time, to the
// second); 0 when the name does not say.
int64_t nameTimeMs(const std::string& name) {
    std::tm local{};
    if (name.size() < 24 || ::strptime(name.c_str(), "corvanta-%Y%m%d-%H%M%S", &local) == nullptr) return 0;
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    return t == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(t) * 1000;
}

// A recording's own start and end from its video file: the file's birth
// (its first frame), else the time in its name, else its last change; and
// its last change (its last frame).
void fileTimesMs(const std::string& path, int64_t& startedMs, int64_t& endedMs) {
    startedMs = endedMs = 0;
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) return;
    endedMs = static_cast<int64_t>(info.stx_mtime.tv_sec) * 1000 + info.stx_mtime.tv_nsec / 1000000;
    if ((info.stx_mask & STATX_BTIME) != 0 && info.stx_btime.tv_sec > 0)
        startedMs = static_cast<int64_t>(info.stx_btime.tv_sec) * 1000 + info.stx_btime.tv_nsec / 1000000;
    if (startedMs == 0) startedMs = nameTimeMs(std::filesystem::path(path).filename().string());
    if (startedMs == 0 || startedMs > endedMs) startedMs = endedMs;
}

RecorderError refusal(ErrorCode code, const std::string& detail) {
    ErrorContext context;
    context.detail = detail;
    return make_error(code, std::move(context));
}

// Seconds with one decimal, for people.
std::string seconds(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(ns) / 1e9);
    return text;
}

std::string gibibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return text;
}

}  // namespace

RecorderStatus::Stats ProgressRates::update(const RecordingSession::Progress& now) {
    constexpr uint64_t kWindowNs = 1'000'000'000;
    constexpr uint64_t kMarkSpacingNs = 100'000'000;
    RecorderStatus::Stats stats;
    stats.framesCaptured = now.frames_captured;
    stats.framesEncoded = now.frames_written;
    // Points of the frame-rate grid that passed without a frame (the capture
    // fell behind); a frame on its way to the encoder is not one of them.
    stats.framesDropped = now.grid_points > now.frames_captured ? now.grid_points - now.frames_captured : 0;

    // A clock that went back belongs to a newer recording.
    if (!marks_.empty() && now.active_ns < marks_.back().active_ns) marks_.clear();
    Mark from;  // the start
    while (marks_.size() > 1 && marks_[1].active_ns + kWindowNs <= now.active_ns) marks_.pop_front();
    if (!marks_.empty() && marks_.front().active_ns + kWindowNs <= now.active_ns) from = marks_.front();
    if (now.active_ns > from.active_ns && now.frames_captured >= from.frames && now.bytes_written >= from.bytes) {
        const double seconds = static_cast<double>(now.active_ns - from.active_ns) / 1e9;
        stats.currentFps = static_cast<double>(now.frames_captured - from.frames) / seconds;
        stats.currentBitrate = static_cast<double>(now.bytes_written - from.bytes) * 8.0 / seconds;
    }
    if (marks_.empty() || now.active_ns >= marks_.back().active_ns + kMarkSpacingNs)
        marks_.push_back(Mark{now.active_ns, now.frames_captured, now.bytes_written});
    return stats;
}

WindowQueries systemWindowQueries() {
    WindowQueries queries;
    queries.windowBounds = [](uint64_t id, int32_t& x, int32_t& y, int32_t& w, int32_t& h) {
        return window_bounds_for_id(id, x, y, w, h);
    };
    queries.frontmostPid = [] { return frontmost_app_pid(); };
    queries.windowOnScreen = [](uint64_t id) {
        for (const WindowInfo& w : list_windows())
            if (w.window_id == id) return true;
        return false;
    };
    queries.displayReadable = [] { return screen_recording_granted(); };
    return queries;
}

RecordingHooks::RecordingHooks(Deps deps) : deps_(std::move(deps)) {}

RecordingHooks::~RecordingHooks() {
    stopFocusWatch();
    stopLooking();
}

RecorderStatus RecordingHooks::status() {
    RecordingSession& session = *deps_.session;
    RecorderStatus status;
    status.isRecording = session.is_recording();
    status.videoOnly = status.isRecording && !session.records_audio();
    status.systemAudioOutputMissing = status.isRecording && session.system_audio_output_missing();
    status.currentRecordingPath = session.output_path();
    status.stats.durationMs = static_cast<uint64_t>(session.duration_ms());
    status.lastTerminalError = session.last_terminal_error();
    if (!status.lastTerminalError) {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        status.lastTerminalError = file_deleted_error_;
    }

    // What the game monitor last found, and how long ago: asking the X
    // server here would hold the answer for as long as the server takes.
    const GameMonitor::Detection detection = deps_.monitor->current();
    status.gameDetected = detection.found;
    status.currentGame = detection.name;
    status.gameSlug = detection.slug;
    if (detection.ageMs >= 0) status.detectionAgeMs = detection.ageMs;
    if (detection.found) {
        const GameMonitor::Detection::Bounds& b = detection.windowBounds;
        status.gameWindowRect = {b.x, b.y, b.width, b.height};
        status.gameWindowId = detection.windowId;
    }
    status.windowFocused = detection.found && detection.focused;
    status.windowMinimized = false;
    if (status.isRecording) {
        // As the recording's watch last saw it, which its holds follow.
        std::lock_guard<std::mutex> lock(hold_mutex_);
        if (watched_focus_) status.windowFocused = *watched_focus_;
    }
    // What the recording's file really is; while none runs (or before its
    // encoder is set up) the next one's rate and bit rate, and the watched
    // window's size as the game monitor last found it, taken even as the
    // encoder takes it.
    const RecordingSession::VideoFormat format = session.video_format();
    status.config.fps = format.fps;
    status.config.bitrate = format.bitrate;
    status.config.width = format.width > 0 ? format.width : status.gameWindowRect.width & ~1;
    status.config.height = format.width > 0 ? format.height : status.gameWindowRect.height & ~1;

    if (status.isRecording) {
        // As the holds left it: looking changes nothing.
        status.isPaused = session.is_paused();
        status.phase = status.isPaused ? "paused" : "recording";
        if (status.isPaused) {
            std::lock_guard<std::mutex> lock(hold_mutex_);
            if (user_hold_) status.pauseReasons.push_back("manual");
            if (game_hold_) status.pauseReasons.push_back(game_hold_reason_);
            if (!status.pauseReasons.empty()) status.pauseReason = status.pauseReasons.front();
        }
        const RecordingSession::MicrophoneState mic = session.microphone();
        status.micEnabled = mic.mixed;
        status.micMuted = mic.muted;
        // What the recording has done so far; nothing moves while paused.
        const RecordingSession::Progress progress = session.progress();
        std::lock_guard<std::mutex> lock(progress_mutex_);
        const uint64_t durationMs = status.stats.durationMs;
        status.stats = progress_.update(progress);
        status.stats.durationMs = durationMs;
        if (status.isPaused) {
            status.stats.currentFps = 0;
            status.stats.currentBitrate = 0;
        }
    } else {
        status.isPaused = false;
        status.phase = "idle";
        // What the next recording is set to do.
        std::lock_guard<std::mutex> lock(deps_.settings->micMutex);
        status.micEnabled = deps_.settings->mic.enabled;
        status.micMuted = deps_.settings->mic.enabled && deps_.settings->mic.muted;
    }
    return status;
}

void RecordingHooks::applyMicSettings() {
    std::lock_guard<std::mutex> lock(deps_.settings->micMutex);
    RecordingSession::MicSettings mic;
    mic.enabled = deps_.settings->mic.enabled;
    mic.muted = deps_.settings->mic.muted;
    mic.bitrate = deps_.settings->mic.aacBitrateBps;
    mic.device_uid = deps_.settings->mic.deviceId;
    // Under micMutex: two changes in a row reach the session in their order.
    deps_.session->set_mic_settings(mic);
}

void RecordingHooks::reportRecordingActive() {
    if (deps_.recordingActive) deps_.recordingActive(deps_.session->is_recording());
}

std::optional<RecorderError> RecordingHooks::start() {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(deps_.settings->recordingsDirMutex);
        folder = deps_.settings->recordingsDir;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    RecordingSession& session = *deps_.session;

    // Refused before anything reaches the session: the running recording
    // keeps its microphone settings and its test-target flag.
    if (session.is_recording()) return refusal(ErrorCode::ALREADY_RECORDING, "recording to " + session.output_path());

    if (deps_.windows.displayReadable && !deps_.windows.displayReadable()) {
        const char* display = std::getenv("DISPLAY");
        return refusal(ErrorCode::WGC_NOT_SUPPORTED,
                       std::string("the X display cannot be opened (DISPLAY=") +
                           (display != nullptr && *display != '\0' ? display : "unset") + ")");
    }

    GameMonitor::Detection detection = deps_.monitor->fresh();
    // Up to a second old: another copy of the game may have come to the
    // front since (started just now), and the game in front is the one to
    // record.
    if (detection.found && deps_.windows.frontmostPid && deps_.windows.frontmostPid() != detection.pid) {
        deps_.monitor->rescan();
        detection = deps_.monitor->fresh();
    }
    if (!detection.found || detection.windowId == 0) {
        if (!detection.runningWithoutWindow.empty())
            return refusal(ErrorCode::WINDOW_NOT_VISIBLE,
                           detection.runningWithoutWindow + " runs, but none of its windows is on screen");
        // The dialog's words stay; the details tell a missing watch from a game that is not running.
        if (!deps_.monitor->watchesAnyGame())
            return refusal(ErrorCode::NO_GAME_DETECTED,
                           "No game is being watched \u2014 set the watched games with PUT /api/monitor/targets, "
                           "then start recording");
        return refusal(ErrorCode::NO_GAME_DETECTED,
                       "No supported game window detected \u2014 launch your game, then start recording");
    }
    // Mapped when it was detected, and maybe no longer (the detection is up
    // to a second old).
    auto offScreen = [&]() -> std::optional<RecorderError> {
        if (!deps_.windows.windowOnScreen || deps_.windows.windowOnScreen(detection.windowId)) return std::nullopt;
        int32_t x = 0, y = 0, w = 0, h = 0;
        if (!deps_.windows.windowBounds(detection.windowId, x, y, w, h))
            return refusal(ErrorCode::NO_GAME_DETECTED, "the window of " + detection.name + " has closed");
        return refusal(ErrorCode::WINDOW_NOT_VISIBLE,
                       "window " + std::to_string(detection.windowId) + " of " + detection.name + " is not on screen");
    };
    if (auto refused = offScreen()) return refused;

    CORVANTA_LOG(util::LogLevel::INFO, "mac-record: starting (mode=" +
                                      std::string(detection.freePlay ? "free_play" : "quest") +
                                      ", game=" + detection.name + ")");
    // What goes into the Trash is deleted: nothing is recorded there.
    if (!folder.empty() && inTrash(folder))
        return refusal(ErrorCode::OUTPUT_PATH_NOT_WRITABLE, folder + " is in the Trash");
    std::string why;
    if (!folder_takes_files(folder, why)) return refusal(ErrorCode::OUTPUT_PATH_NOT_WRITABLE, why);
    if (deps_.availableSpace) {
        uint64_t available = 0;
        std::string err;
        const std::filesystem::path measured = measuredFolder(folder);
        if (deps_.availableSpace(measured, available, err) && available < kMinimumFreeBytes) {
            return refusal(ErrorCode::DISK_INSUFFICIENT_SPACE, gibibytes(available) + " free in " + measured.string() +
                                                                   ", " + gibibytes(kMinimumFreeBytes) + " needed");
        }
    }
    const std::string outputPath = freshOutputPath(folder);
    rememberFolder(std::filesystem::path(outputPath).parent_path());

    finishEndedRecordingLocked();
    finished_by_watch_.reset();
    applyMicSettings();
    {
        // No recording runs and no watch either: the holds start afresh.
        std::lock_guard<std::mutex> lock(hold_mutex_);
        user_hold_ = false;
        game_hold_ = false;
        game_hold_reason_.clear();
        watched_focus_.reset();
        started_wall_ms_ = 0;
        ended_wall_ms_ = 0;
        file_deleted_error_.reset();
        early_game_pause_.reset();
        recorded_pid_ = detection.pid;
    }
    // Made before the start: the file carries it from its first bytes. The
    // store issues it now, with what the start knows: a kill before the stop
    // leaves a file that only this store can tell for what it is.
    const std::string recordingId = make_session_uuid();
    const std::string secret = makeRecordingSecret();
    const std::string owner = deps_.ownerId ? deps_.ownerId() : std::string();
    if (deps_.state && deps_.state->isInitialized() && !detection.isTestTarget) {
        corvanta::IssuedRecording issued;
        issued.sessionId = recordingId;
        issued.secret = secret;
        issued.ownerId = owner;
        issued.gameName = detection.name;
        issued.gameSlug = detection.slug;
        issued.gameStoreId = detection.gameStoreId;
        issued.igdbId = detection.igdbId;
        issued.mode = detection.freePlay ? "free_play" : "quest";
        issued.startedAtMs = wallNowMs();
        std::string err;
        if (!deps_.state->issueRecording(issued, err))
            CORVANTA_LOG(util::LogLevel::WARN, "mac-record: the store did not take the recording's identity: " + err);
    }
    std::string error;
    const bool started = session.start(outputPath, app::video::CaptureKind::Window, detection.windowId, error,
                                       recordingId, secret);
    reportRecordingActive();
    if (!started) {
        CORVANTA_LOG(util::LogLevel::ERROR,
                     "mac-record: start failed (window " + std::to_string(detection.windowId) + "): " + error);
        if (auto refused = offScreen()) return refused;
        return refusal(ErrorCode::ENCODER_INIT_FAILED, error);
    }
    int64_t startedMs = 0;
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        startedMs = started_wall_ms_ = wallNowMs();
    }
    {
        std::lock_guard<std::mutex> lock(progress_mutex_);
        progress_.reset();
    }
    {
        // Its file is looked for from the watch's first look on.
        std::lock_guard<std::mutex> lock(follow_mutex_);
        follow_ = std::make_shared<platform::FollowedFile>();
        follow_folder_ = folderIdOf(std::filesystem::path(outputPath).parent_path());
    }
    recording_game_ = detection;
    recording_session_id_ = recordingId;
    recording_secret_ = secret;
    recording_owner_ = owner;
    recording_first_path_ = outputPath;
    test_target_recording_.store(detection.isTestTarget);
    std::string err;
    if (detection.isTestTarget) {
        // Said beside the video at once: a kill before the stop must not
        // turn it into an upload at the next start.
        if (!util::writeFileWhole(recording_metadata_enricher_detail::sibling_path(outputPath, kKeptLocalSuffix),
                                  "Recorded from the development test game: kept local, never uploaded.\n", err))
            CORVANTA_LOG(util::LogLevel::WARN, "mac-record: cannot mark the test-game recording as local: " + err);
    } else {
        // Said beside the video at once too: a recording whose service is
        // killed is registered at the next start as what it is.
        corvanta::RecordingRegistration known = stoppedRecording(outputPath);
        known.startedAtMs = startedMs;
        if (!writeSessionFile(known, err))
            CORVANTA_LOG(util::LogLevel::WARN, "mac-record: cannot write the recording's session file: " + err);
    }
    startFocusWatch();
    return std::nullopt;
}

bool RecordingHooks::stop(std::string& reason) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    // Finished by the service when its X display went away or its file was
    // deleted: a stop that comes after it (from an application that could
    // still send one) gets what finishing it did.
    if (finished_by_watch_ && !deps_.session->is_recording() && !deps_.session->holds_ended_recording()) {
        const FinishOutcome outcome = *finished_by_watch_;
        finished_by_watch_.reset();
        reason = outcome.reason;
        return outcome.ok;
    }
    return stopLocked(reason);
}

bool RecordingHooks::stopLocked(std::string& reason, bool fromFocusWatch) {
    RecordingSession& session = *deps_.session;
    if (!fromFocusWatch) stopFocusWatch();
    // Its folder may have been renamed or replaced since the watch last
    // looked: the sidecar goes where the video lies now.
    if (session.is_recording() || session.holds_ended_recording()) followOutput();
    std::string outputPath = session.output_path();
    const uint64_t recordedNs = session.progress().active_ns;
    const bool stopped = session.stop(reason);
    reportRecordingActive();
    std::shared_ptr<platform::FollowedFile> file;
    std::optional<FolderId> startFolder;
    {
        std::lock_guard<std::mutex> lock(follow_mutex_);
        file = std::move(follow_);
        startFolder = follow_folder_;
    }
    if (!stopped) return false;

    bool deleted = false, trashed = false, elsewhere = false;
    uint64_t device = 0, inode = 0;
    std::string lastSeen;
    if (file && file->held()) {
        file->findName(knownFolders());
        const platform::FollowedFile::Place place = file->place();
        deleted = place.removed;
        elsewhere = !deleted && place.elsewhere;
        trashed = !deleted && !elsewhere && !place.path.empty() && inTrash(place.path);
        lastSeen = place.path;
        file->identity(device, inode);
        if (!deleted && !trashed && !elsewhere && !place.path.empty() && !file->at(outputPath)) {
            // Moved while the stop wrote its last fragments.
            outputPath = place.path;
            const std::filesystem::path folder = std::filesystem::path(outputPath).parent_path();
            if (startFolder && folderIdOf(folder) == startFolder) rememberFolder(folder);
        }
    }
    // Whatever comes of it, the service holds the file no longer: a deleted
    // one's space comes back now.
    file.reset();
    if (deleted || trashed) {
        // The user deleted it: nothing is registered, now or from a copy
        // later. What the recording wrote beside it at its old place (its
        // input log, session file and sidecar) goes with a video that is
        // gone, and stays beside one that lies in the Trash, to come back
        // with it.
        if (deleted) {
            std::error_code ec;
            for (const std::string& each : recordingFiles(outputPath))
                if (each != outputPath) std::filesystem::remove(each, ec);
        }
        std::string err;
        if (deps_.state && deps_.state->isInitialized() &&
            !deps_.state->markRecordingDeleted(recording_session_id_, trashed ? device : 0, trashed ? inode : 0, err))
            CORVANTA_LOG(util::LogLevel::WARN, "mac-record: the store does not remember the deletion: " + err);
        reason = deleted ? "recorded, but its file was deleted while it was written (removed, or moved to another "
                           "disk); nothing was kept or registered; it was last seen at " + lastSeen
                         : "recorded, but its file was moved to the Trash while it was written; it was not "
                           "registered and is never uploaded; it lies at " + lastSeen;
        CORVANTA_LOG(util::LogLevel::WARN, "mac-record: " + reason);
        ErrorContext context;
        context.detail = reason;
        std::lock_guard<std::mutex> lock(hold_mutex_);
        file_deleted_error_ = make_error(ErrorCode::MUXER_OPEN_FAILED, std::move(context));
        return false;
    }
    if (elsewhere) {
        // Given another name outside every recordings folder, and its first
        // removed: the video lives on, so everything beside it stays, and a
        // look registers it once it lies in a recordings folder.
        corvanta::RecordingRegistration recording = stoppedRecording(outputPath);
        recording.video.clear();
        if (!test_target_recording_.load()) unregistered_[recording.sessionId] = recording;
        reason = "recorded, but its file now lies under another name outside the recordings folders (its name " +
                 outputPath + " was removed); it is kept, and registered once it lies in a recordings folder";
        CORVANTA_LOG(util::LogLevel::WARN, "mac-record: " + reason);
        return false;
    }

    // Stopped before its first frame, or its file could not be written: the
    // recording did stop, but there is nothing to keep or upload, and what it
    // left beside the missing video (the input log) goes too. Only what the
    // file itself shows decides that; a file that cannot be read just now
    // (no descriptor left, an I/O error) may well play, and stays.
    std::string why = "no recording file";
    const app::encode::Mp4Video video =
        outputPath.empty() ? app::encode::Mp4Video::None : app::encode::mp4_video(outputPath, why);
    if (video == app::encode::Mp4Video::None) {
        CORVANTA_LOG(util::LogLevel::INFO, "mac-record: stop left no playable recording (" + why +
                                               "); nothing registered");
        if (!outputPath.empty()) {
            std::error_code ec;
            for (const std::string& each : recordingFiles(outputPath)) std::filesystem::remove(each, ec);
        }
        reason = "nothing was recorded";
        if (const auto ended = session.last_terminal_error()) reason += " (" + ended->reason + ")";
        return false;
    }
    // Kept, but the game's hold paused it before its first second: the
    // stop says why the file is so short.
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        reason.clear();
        if (early_game_pause_) {
            const std::string game = recording_game_ ? recording_game_->name : std::string();
            const std::string why = early_game_pause_->reason == "game_not_focused"
                                        ? "the window of " + game + " was not the active one"
                                        : game + " was no longer found";
            reason = "recorded " + seconds(recordedNs) + " s: it paused " + seconds(early_game_pause_->atNs) +
                     " s in, as " + why + " (" + early_game_pause_->reason +
                     "); a recording runs only while its game's window is in front";
        }
    }
    if (test_target_recording_.load()) {
        CORVANTA_LOG(util::LogLevel::INFO, "mac-record: test-game recording kept local (not registered for upload)");
        return true;
    }
    const corvanta::RecordingRegistration recording = stoppedRecording(outputPath);
    if (video == app::encode::Mp4Video::Unknown) {
        // Kept with what is known of it now; the next look registers it if it plays.
        unregistered_[recording.sessionId] = recording;
        reason = "recorded, but " + outputPath + " could not be checked (" + why +
                 "); it is kept, and registered at the uploader's next scan or the service's next start if it plays";
        CORVANTA_LOG(util::LogLevel::ERROR, "mac-record: " + reason);
        return false;
    }
    std::string err;
    if (!registerNow(recording, err)) {
        // Kept, with what is known of it now, for the next try: once the
        // store opens, or at a scan or the next start-up.
        unregistered_[recording.sessionId] = recording;
        const bool storeOpen = deps_.state && deps_.state->isInitialized();
        reason = "recorded, but not registered for upload (" + err + "); " + outputPath +
                 (storeOpen ? " is registered at the uploader's next scan or the service's next start"
                            : " is registered as soon as the state store opens");
        CORVANTA_LOG(util::LogLevel::ERROR, "mac-record: " + reason);
        return false;
    }
    removeSessionFile(outputPath);
    return true;
}

corvanta::RecordingRegistration RecordingHooks::stoppedRecording(const std::string& outputPath) {
    // The game of the start: the window may be gone by now.
    const GameMonitor::Detection game = recording_game_.value_or(GameMonitor::Detection{});
    corvanta::RecordingRegistration r;
    r.sessionId = recording_session_id_.empty() ? make_session_uuid() : recording_session_id_;
    // Who was signed in when it started; else who is now.
    r.ownerId = !recording_owner_.empty() ? recording_owner_ : deps_.ownerId ? deps_.ownerId() : std::string();
    r.gameName = game.name;
    r.gameSlug = game.slug;
    r.gameStoreId = game.gameStoreId;
    r.igdbId = game.igdbId;
    r.mode = game.freePlay ? "free_play" : "quest";
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        r.startedAtMs = started_wall_ms_;
        r.endedAtMs = ended_wall_ms_ > 0 ? ended_wall_ms_ : wallNowMs();
    }
    r.secret = recording_secret_;
    r.video = outputPath;
    // Beside the video; else where the recording started, which a second
    // name given to the video elsewhere leaves it.
    for (const std::string& video : {outputPath, recording_first_path_}) {
        const std::string csv = recording_metadata_enricher_detail::sibling_path(video, kInputLogSuffix);
        std::error_code ec;
        if (!video.empty() && std::filesystem::is_regular_file(std::filesystem::symlink_status(csv, ec))) {
            r.inputLog = csv;
            break;
        }
    }
    return r;
}

bool RecordingHooks::registerNow(const corvanta::RecordingRegistration& recording, std::string& err) {
    corvanta::SQLiteState* state = deps_.state.get();
    if (state == nullptr || !state->isInitialized()) {
        err = "the state store is not open";
        return false;
    }
    if (state->registerRecording(recording, err).empty()) return false;
    if (deps_.wakeUploader) deps_.wakeUploader();
    return true;
}

RecordingHooks::FileFate RecordingHooks::followOutput() {
    RecordingSession& session = *deps_.session;
    std::filesystem::path moved;
    bool folderRenamed = false;
    {
        std::lock_guard<std::mutex> lock(follow_mutex_);
        if (!follow_) return FileFate::Unseen;
        const std::string written = session.output_path();
        if (written.empty() || !follow_->find(written)) return FileFate::Unseen;
        platform::FollowedFile::Place place = follow_->place();
        if (place.removed) return FileFate::Deleted;
        // A second name given to it, and its first removed: it lives on; its
        // new name is looked for where recordings lie.
        if (place.elsewhere && follow_->findName(knownFolders())) place = follow_->place();
        if (place.path.empty() || follow_->at(written)) return FileFate::Writing;
        // Never followed into the Trash: what lies there is deleted.
        if (inTrash(place.path)) return FileFate::Trashed;
        session.follow_output(place.path);
        moved = place.path;
        // The recording's own folder under a new name is a recordings folder
        // still; any other folder the user put the file in is not one.
        folderRenamed = follow_folder_ && folderIdOf(moved.parent_path()) == follow_folder_;
    }
    CORVANTA_LOG(util::LogLevel::WARN, "mac-record: the recording's file now lies at " + moved.string() +
                                           (folderRenamed ? " (its folder was renamed or replaced)" : "") +
                                           "; followed there");
    if (folderRenamed) rememberFolder(moved.parent_path());
    return FileFate::Writing;
}

void RecordingHooks::loadFoldersLocked() {
    if (folders_loaded_) return;
    folders_loaded_ = true;
    folders_ = readRememberedFolders(deps_.foldersFile);
}

bool RecordingHooks::addFolderLocked(const std::filesystem::path& folder, const std::optional<FolderId>& id) {
    bool changed = false;
    if (std::find(folders_.folders.begin(), folders_.folders.end(), folder) == folders_.folders.end()) {
        folders_.folders.push_back(folder);
        changed = true;
    }
    if (id) {
        const auto known = folders_.identities.find(folder);
        changed = changed || known == folders_.identities.end() || known->second != *id;
        folders_.identities[folder] = *id;
    }
    return changed;
}

void RecordingHooks::saveFoldersLocked() {
    std::string err;
    if (!deps_.foldersFile.empty() && !writeRememberedFolders(deps_.foldersFile, folders_, err))
        CORVANTA_LOG(util::LogLevel::WARN, "mac-record: cannot remember the recordings folders: " + err);
}

void RecordingHooks::rememberFolder(const std::filesystem::path& folder) {
    if (folder.empty() || inTrash(folder)) return;
    const std::optional<FolderId> id = folderIdOf(folder);
    std::lock_guard<std::mutex> lock(folders_mutex_);
    loadFoldersLocked();
    bool changed = false;
    // Another folder in its place: the one that was here was renamed, and
    // is remembered under its new name before this name goes to the new one.
    if (const auto known = folders_.identities.find(folder); id && known != folders_.identities.end() &&
                                                              known->second != *id) {
        const std::filesystem::path renamed = folderIn(folder.parent_path(), known->second);
        if (!renamed.empty() && !inTrash(renamed)) changed = addFolderLocked(util::onePath(renamed), known->second);
    }
    changed = addFolderLocked(folder, id) || changed;
    if (changed) saveFoldersLocked();
}

std::set<std::filesystem::path> RecordingHooks::foldersToLook(const std::string& folder) {
    std::vector<std::filesystem::path> all;
    std::map<std::filesystem::path, FolderId> known;
    {
        std::lock_guard<std::mutex> lock(folders_mutex_);
        loadFoldersLocked();
        all = folders_.folders;
        known = folders_.identities;
    }
    if (!folder.empty()) all.push_back(folder);
    // One spelling each, so that no folder is read twice.
    std::set<std::filesystem::path> folders;
    for (const std::filesystem::path& each : all)
        if (!inTrash(each)) folders.insert(util::onePath(each));
    std::vector<std::pair<std::filesystem::path, FolderId>> renamed;
    std::map<std::filesystem::path, FolderId> now;
    for (const std::filesystem::path& each : folders) {
        const std::optional<FolderId> id = folderIdOf(each);
        const auto was = known.find(each);
        if (was != known.end() && (!id || *id != was->second)) {
            // Not the folder it was when last seen (gone, or another made
            // under its name since): renamed in place, it is still beside
            // where it was.
            const std::filesystem::path to = folderIn(each.parent_path(), was->second);
            if (!to.empty() && !inTrash(to)) renamed.emplace_back(util::onePath(to), was->second);
        }
        if (id && was != known.end() && *id != was->second) now[each] = *id;
    }
    if (!renamed.empty() || !now.empty()) {
        std::lock_guard<std::mutex> lock(folders_mutex_);
        bool changed = false;
        for (const auto& [to, id] : renamed) changed = addFolderLocked(to, id) || changed;
        for (const auto& [each, id] : now) changed = addFolderLocked(each, id) || changed;
        if (changed) saveFoldersLocked();
    }
    for (const auto& [to, id] : renamed) {
        if (folders.insert(to).second)
            CORVANTA_LOG(util::LogLevel::INFO, "mac-record: a recordings folder was renamed to " + to.string() +
                                                   "; looked in under its new name");
    }
    return folders;
}

std::string RecordingHooks::heldRecordingLocked() {
    RecordingSession& session = *deps_.session;
    return session.is_recording() || session.holds_ended_recording() ? util::onePath(session.output_path()).string()
                                                                      : std::string();
}

std::vector<std::string> RecordingHooks::knownFolders() {
    std::vector<std::filesystem::path> all;
    {
        std::lock_guard<std::mutex> lock(folders_mutex_);
        loadFoldersLocked();
        all = folders_.folders;
    }
    std::vector<std::string> out;
    for (const std::filesystem::path& each : all)
        if (!inTrash(each)) out.push_back(each.string());
    return out;
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool videoName(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".mp4";
}

// When a file began, as the file system keeps it (its birth), else its last change.
int64_t bornMs(const std::string& path) {
    int64_t started = 0, ended = 0;
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) return 0;
    ended = static_cast<int64_t>(info.stx_mtime.tv_sec) * 1000 + info.stx_mtime.tv_nsec / 1000000;
    if ((info.stx_mask & STATX_BTIME) != 0 && info.stx_btime.tv_sec > 0)
        started = static_cast<int64_t>(info.stx_btime.tv_sec) * 1000 + info.stx_btime.tv_nsec / 1000000;
    return started > 0 ? started : ended;
}

// Whether the file at `path` is still the registered recording `id`: it
// carries the identity and the secret; or, made before recordings carried
// an identity (no secret then), it has the size the store knows. `info`:
// what lies there (zero when nothing does).
bool carries(const std::string& path, const std::string& id, const std::string& secret, int64_t knownSize,
             struct stat& info) {
    info = {};
    app::encode::RecordingIdentity identity;
    if (identityAt(path, identity, &info)) return identity.id == id && identity.secret == secret;
    return S_ISREG(info.st_mode) && secret.empty() && static_cast<int64_t>(info.st_size) == knownSize;
}

// What the look knows of one video it found.
struct Found {
    std::string path;
    struct stat info {};
    app::encode::RecordingIdentity identity;
    int64_t bornMs = 0;
    bool toldBySessionFile = false;  // its session file names its identity
};

// Why the look passed videos over, for one log line.
struct Skipped {
    int notOurs = 0;        // no recording this store issued, or without its secret
    int othersFiles = 0;    // another user's file
    int beingWritten = 0;   // a copy under way, another writer
    int noVideo = 0;        // holds no video
    int copies = 0;         // a copy of a recording that lies elsewhere
    int deleted = 0;        // a copy of a recording the user deleted
    int inProgress = 0;     // a copy of the recording in progress
    int keptLocal = 0;      // of the development test game
    int total() const {
        return notOurs + othersFiles + beingWritten + noVideo + copies + deleted + inProgress + keptLocal;
    }
    std::string text() const {
        std::string out;
        auto add = [&](int n, const char* what) {
            if (n > 0) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + what;
        };
        add(notOurs, "not recordings of ours");
        add(copies, "copies of recordings that lie elsewhere");
        add(deleted, "copies of recordings the user deleted");
        add(inProgress, "copies of the recording in progress");
        add(beingWritten, "being written");
        add(noVideo, "holding no video");
        add(othersFiles, "another user's");
        add(keptLocal, "kept local");
        return out;
    }
};

// The entries of a Trash's "files" folder a look reads at most: it must end
// in good time however much the Trash holds.
constexpr size_t kTrashEntriesRead = 20000;

}  // namespace

RecordingHooks::LeftBehind RecordingHooks::registerLeftBehind(const std::string& folder) {
    using recording_metadata_enricher_detail::sibling_path;
    LeftBehind outcome;
    std::lock_guard<std::mutex> looking(left_behind_mutex_);
    if (closing_.load()) return outcome;
    // The folder as set now, every folder recordings went to (the setting
    // may have changed since, or a kill came before the folder was set
    // again), and the new name of any of them renamed since.
    const std::set<std::filesystem::path> folders = foldersToLook(folder);
    // The folders are read, and the store written (which may wait for another
    // writer), without lifecycle_mutex_: a start or a stop never waits for them.
    std::vector<std::string> candidates;     // every video: a recording is found by what it is, whatever its name
    std::vector<std::string> loneInputLogs;  // of a video that never came to be
    for (const std::filesystem::path& looked : folders) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(looked, ec), end; !ec && it != end; it.increment(ec)) {
            // What lies here itself: a link leads to a file that is not ours to register.
            std::error_code fileEc;
            if (it->symlink_status(fileEc).type() != std::filesystem::file_type::regular) continue;
            const std::string path = it->path().string();
            if (videoName(it->path())) {
                candidates.push_back(path);
            } else if (const std::string video = videoOfInputLog(path);
                       !video.empty() && !std::filesystem::exists(std::filesystem::symlink_status(video, fileEc))) {
                loneInputLogs.push_back(video);
            }
        }
    }
    std::string heldId;
    {
        // A recording the store refused may lie where no recording is
        // looked for (the user moved its file there while it was written).
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
        for (const auto& [id, recording] : unregistered_) {
            std::error_code ec;
            if (!recording.video.empty() &&
                std::filesystem::is_regular_file(std::filesystem::symlink_status(recording.video, ec)) &&
                !inTrash(recording.video))
                candidates.push_back(recording.video.string());
        }
        if (!heldRecordingLocked().empty()) heldId = recording_session_id_;
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
        const std::string held = heldRecordingLocked();
        candidates.erase(std::remove(candidates.begin(), candidates.end(), held), candidates.end());
        loneInputLogs.erase(std::remove(loneInputLogs.begin(), loneInputLogs.end(), held), loneInputLogs.end());
    }
    // A kill before the first fragment leaves an empty video and an input log
    // with its header alone: nothing to keep. A recording started since took
    // a name none of these had, and writes its files.
    std::vector<std::string> leftovers;
    for (const std::string& path : candidates) {
        struct stat info {};
        if (isRecordingName(std::filesystem::path(path).filename().string()) && ::lstat(path.c_str(), &info) == 0 &&
            info.st_size == 0)
            leftovers.push_back(path);
    }
    {
        // An input log left where its recording started, whose video lives on
        // elsewhere (moved alone, or given a second name), is no leftover.
        corvanta::SQLiteState* store = deps_.state.get();
        const bool storeOpen = store != nullptr && store->isInitialized();
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
        for (const std::string& video : loneInputLogs) {
            const std::string csv = sibling_path(video, kInputLogSuffix);
            const bool waiting = std::any_of(unregistered_.begin(), unregistered_.end(), [&](const auto& each) {
                return each.second.inputLog == csv;
            });
            if (!waiting && !(storeOpen && store->isFileRegistered(csv))) leftovers.push_back(video);
        }
    }
    for (const std::string& path : leftovers) {
        if (closing_.load()) return outcome;
        const std::vector<std::string> removed = removeIfNoVideo(path);
        if (removed.empty()) continue;
        ++outcome.removed;
        std::string names;
        for (const std::string& each : removed) names += (names.empty() ? "" : ", ") + each;
        CORVANTA_LOG(util::LogLevel::INFO, "mac-record: removed what a recording killed before its first video "
                                           "left behind: " + names);
    }
    corvanta::SQLiteState* state = deps_.state.get();
    if (state == nullptr || !state->isInitialized()) {
        outcome.error = "the state store is not open";
        return outcome;
    }

    // What went into the Trash first: a recording there is deleted, and a
    // copy of it found below is no move of it.
    outcome.withdrawn = withdrawTrashed(*state, folders);

    // Each video's identity, read from its first bytes: cheap, whatever
    // lies in the folders.
    Skipped skipped;
    auto inputLogBeside = [](const std::string& video) {
        const std::string csv = sibling_path(video, kInputLogSuffix);
        std::error_code ec;
        return std::filesystem::is_regular_file(std::filesystem::symlink_status(csv, ec)) ? csv : std::string();
    };
    std::map<std::string, std::vector<Found>> byId;
    std::vector<Found> unnamed;  // made before recordings carried their identity
    for (const std::string& path : candidates) {
        if (closing_.load()) return outcome;
        Found f;
        f.path = path;
        const bool named = identityAt(path, f.identity, &f.info);
        if (!S_ISREG(f.info.st_mode) || f.info.st_size == 0) continue;  // gone, or a leftover (above)
        std::error_code ec;
        if (std::filesystem::exists(sibling_path(path, kKeptLocalSuffix), ec)) {
            ++skipped.keptLocal;
            continue;
        }
        if (!named) {
            // Known only by a name of ours and its size, as the store has it.
            if (!isRecordingName(std::filesystem::path(path).filename().string())) {
                ++skipped.notOurs;
            } else if (state->isFileRegistered(path)) {
                removeSessionFile(path);
            } else {
                unnamed.push_back(f);
            }
            continue;
        }
        if (f.identity.id == heldId) {
            ++skipped.inProgress;
            continue;
        }
        byId[f.identity.id].push_back(f);
    }

    std::set<std::string> found;  // the identities of the recordings this look found
    for (auto& [id, files] : byId) {
        if (closing_.load()) return outcome;
        std::optional<corvanta::RecordingRegistration> pending;
        {
            // What a failed stop knew of it (issued by this run, maybe while
            // the store was not open) may have come meanwhile.
            std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
            if (auto known = unregistered_.find(id); known != unregistered_.end()) pending = known->second;
        }
        const std::optional<corvanta::IssuedRecording> issued = state->issuedRecording(id);
        if (!issued && !pending) {
            skipped.notOurs += static_cast<int>(files.size());
            continue;
        }
        // Only a file with the secret the recording was made with is it: a
        // file that borrows the identity is not.
        const std::string secret = issued ? issued->secret : pending->secret;
        const size_t all = files.size();
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [&](const Found& f) { return f.identity.secret != secret; }),
                    files.end());
        skipped.notOurs += static_cast<int>(all - files.size());
        if (files.empty()) continue;
        // The recording first, its copies after: the one its session file
        // names, else the one made first.
        if (files.size() > 1) {
            for (Found& f : files) {
                corvanta::RecordingRegistration told;
                f.toldBySessionFile = readSessionFile(f.path, told) && told.sessionId == id;
                f.bornMs = bornMs(f.path);
            }
            std::stable_sort(files.begin(), files.end(), [](const Found& a, const Found& b) {
                if (a.toldBySessionFile != b.toldBySessionFile) return a.toldBySessionFile;
                if (a.bornMs != b.bornMs) return a.bornMs < b.bornMs;
                return a.path < b.path;
            });
        }
        if (issued && issued->deletedAtMs > 0) {
            // Deleted, and it stays so; but the very file the user put into
            // the Trash, taken out again, is the recording.
            const auto back = std::find_if(files.begin(), files.end(), [&](const Found& f) {
                return issued->deletedInode != 0 && static_cast<uint64_t>(f.info.st_dev) == issued->deletedDevice &&
                       static_cast<uint64_t>(f.info.st_ino) == issued->deletedInode;
            });
            if (back == files.end()) {
                skipped.deleted += static_cast<int>(files.size());
                continue;
            }
            std::rotate(files.begin(), back, back + 1);
            std::string err;
            if (!state->clearRecordingDeleted(id, err)) {
                outcome.error = files.front().path + ": " + err;
                break;
            }
            CORVANTA_LOG(util::LogLevel::INFO, "mac-record: " + files.front().path +
                                                   " was put back from the Trash; it is a recording again");
        }
        // Whether the file at hand may be taken now: this user's own, written
        // by nobody (a copy under way is not finished), and it plays.
        auto takeable = [&](const Found& f) {
            if (f.info.st_uid != ::geteuid()) {
                ++skipped.othersFiles;
                return false;
            }
            if (platform::file_writers(f.path) == platform::Writers::Some) {
                ++skipped.beingWritten;
                return false;
            }
            std::string why;
            if (app::encode::mp4_video(f.path, why) != app::encode::Mp4Video::Holds) {
                ++skipped.noVideo;
                return false;
            }
            return true;
        };

        if (const auto session = state->getSessionByUuid(id)) {
            corvanta::File video;
            for (const corvanta::File& f : state->getFilesForSession(session->id))
                if (f.file_type == "mp4") video = f;
            found.insert(id);
            struct stat there {};
            if (!video.file_path.empty() && carries(video.file_path, id, secret, video.size_bytes, there) &&
                !inTrash(video.file_path)) {
                // The registered file stays the recording while it carries
                // it; any other is the user's copy.
                for (const Found& f : files) {
                    if (sameFile(f.info, there)) {
                        removeSessionFile(f.path);
                    } else {
                        ++skipped.copies;
                    }
                }
                continue;
            }
            // Its registered file is gone (or another file lies there): it
            // moved, and is the file found that is what the store knows of
            // it, its size; whatever else carries it is a copy.
            const Found* moved = nullptr;
            for (const Found& f : files) {
                if (moved != nullptr || static_cast<int64_t>(f.info.st_size) != video.size_bytes) {
                    ++skipped.copies;
                } else if (takeable(f)) {
                    moved = &f;
                }
            }
            if (moved == nullptr) continue;
            std::string err;
            if (!state->moveRecording(session->id, moved->path, inputLogBeside(moved->path), err)) {
                CORVANTA_LOG(util::LogLevel::WARN, "mac-record: the registered recording now at " + moved->path +
                                                       " keeps its old path: " + err);
                outcome.error = moved->path + ": " + err;
                break;
            }
            removeSessionFile(moved->path);
            ++outcome.moved;
            CORVANTA_LOG(util::LogLevel::INFO, "mac-record: the registered recording " + video.file_path +
                                                   " now lies at " + moved->path + "; its path is brought up to date");
            continue;
        }

        // Never registered (its service was killed, or the store refused
        // it): the first that may be taken is the recording, the rest copies.
        const Found* chosen = nullptr;
        for (const Found& f : files) {
            if (chosen != nullptr) {
                ++skipped.copies;
            } else if (takeable(f)) {
                chosen = &f;
            }
        }
        if (chosen == nullptr) continue;
        corvanta::RecordingRegistration r;
        if (pending) {
            r = *pending;
        } else {
            // What its start knew, as the store issued it; the file's own
            // times for its end (and its start where that says nothing).
            int64_t startedMs = 0;
            fileTimesMs(chosen->path, startedMs, r.endedAtMs);
            r.sessionId = id;
            r.secret = secret;
            r.ownerId = issued->ownerId;
            r.gameName = issued->gameName;
            r.gameSlug = issued->gameSlug;
            r.gameStoreId = issued->gameStoreId;
            r.igdbId = issued->igdbId;
            r.mode = issued->mode;
            r.startedAtMs = issued->startedAtMs;
            if (r.ownerId.empty() && deps_.ownerId) r.ownerId = deps_.ownerId();
            if (r.startedAtMs <= 0 || r.startedAtMs > r.endedAtMs) r.startedAtMs = startedMs;
        }
        r.video = chosen->path;
        r.inputLog = inputLogBeside(chosen->path);
        if (r.inputLog.empty() && pending && !pending->inputLog.empty()) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(pending->inputLog, ec)))
                r.inputLog = pending->inputLog;
        }
        std::string err;
        if (state->registerRecording(r, err).empty()) {
            // The store refuses: the rest would fare no better.
            CORVANTA_LOG(util::LogLevel::WARN, "mac-record: left-behind recording " + chosen->path +
                                                   " still not registered: " + err);
            outcome.error = chosen->path + ": " + err;
            break;
        }
        removeSessionFile(chosen->path);
        ++outcome.registered;
        CORVANTA_LOG(util::LogLevel::INFO, "mac-record: registered left-behind recording " + chosen->path);
    }

    // Files of versions before recordings carried their identity: by their
    // name and size, as the store has them.
    for (const Found& f : unnamed) {
        if (closing_.load() || !outcome.error.empty()) break;
        std::string knownRow, knownVideo;
        for (const corvanta::File& v : state->videosNamed(std::filesystem::path(f.path).filename().string())) {
            if (v.size_bytes != static_cast<int64_t>(f.info.st_size)) continue;
            knownRow = v.session_id;
            knownVideo = v.file_path;
            struct stat there {};
            if (::lstat(v.file_path.c_str(), &there) != 0) break;  // one that moved away: this is it
        }
        if (knownRow.empty()) {
            ++skipped.notOurs;
            continue;
        }
        struct stat there {};
        if (::lstat(knownVideo.c_str(), &there) == 0 && S_ISREG(there.st_mode) && !inTrash(knownVideo)) {
            if (!sameFile(there, f.info)) ++skipped.copies;
            continue;
        }
        if (f.info.st_uid != ::geteuid()) {
            ++skipped.othersFiles;
            continue;
        }
        if (platform::file_writers(f.path) == platform::Writers::Some) {
            ++skipped.beingWritten;
            continue;
        }
        std::string why, err;
        if (app::encode::mp4_video(f.path, why) != app::encode::Mp4Video::Holds) {
            ++skipped.noVideo;
            continue;
        }
        if (!state->moveRecording(knownRow, f.path, inputLogBeside(f.path), err)) {
            outcome.error = f.path + ": " + err;
            break;
        }
        removeSessionFile(f.path);
        ++outcome.moved;
        CORVANTA_LOG(util::LogLevel::INFO, "mac-record: the registered recording " + knownVideo + " now lies at " +
                                               f.path + "; its path is brought up to date");
    }

    if (outcome.error.empty() && !closing_.load()) {
        outcome.replaced = failReplaced(*state);
        // What the store refused and has now, or that is gone from where it
        // was and from every folder looked in (the user deleted it), is
        // waited for no longer.
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
        for (auto it = unregistered_.begin(); it != unregistered_.end();) {
            struct stat info {};
            const bool there = !it->second.video.empty() && ::lstat(it->second.video.c_str(), &info) == 0;
            if (state->getSessionByUuid(it->first)) {
                it = unregistered_.erase(it);
            } else if (found.count(it->first) == 0 && byId.count(it->first) == 0 && !there &&
                       !it->second.video.empty()) {
                CORVANTA_LOG(util::LogLevel::INFO, "mac-record: the unregistered recording last at " +
                                                       it->second.video.string() + " is gone; not registered");
                it = unregistered_.erase(it);
            } else {
                ++it;
            }
        }
    }
    outcome.skipped = skipped.total();
    if (outcome.skipped > 0)
        CORVANTA_LOG(util::LogLevel::INFO, "mac-record: the look passed over " + std::to_string(outcome.skipped) +
                                               " video(s) in the recordings folders: " + skipped.text());
    if (outcome.registered > 0 && deps_.wakeUploader) deps_.wakeUploader();
    return outcome;
}

bool RecordingHooks::lookInBackground(const std::string& folder) {
    std::lock_guard<std::mutex> lock(look_mutex_);
    if (closing_.load() || look_running_) return false;
    // The last one ended: its thread is done but for its end.
    if (look_thread_.joinable()) look_thread_.join();
    look_running_ = true;
    look_thread_ = util::startThread("RecordingsLook", [this, folder] {
        const LeftBehind found = registerLeftBehind(folder);
        CORVANTA_LOG(found.error.empty() ? util::LogLevel::INFO : util::LogLevel::WARN,
                     "mac-service: the scan's look at the recordings folders is done (" +
                         std::to_string(found.registered) + " registered, " + std::to_string(found.moved) +
                         " found moved, " + std::to_string(found.withdrawn) + " withdrawn from the Trash, " +
                         std::to_string(found.replaced) + " replaced by another recording, " +
                         std::to_string(found.removed) + " leftovers removed, " + std::to_string(found.skipped) +
                         " passed over)" + (found.error.empty() ? "" : "; not registered: " + found.error));
        std::lock_guard<std::mutex> done(look_mutex_);
        last_look_ = found;
        look_running_ = false;
    });
    return true;
}

RecordingHooks::LookState RecordingHooks::lookState() {
    std::lock_guard<std::mutex> lock(look_mutex_);
    return LookState{look_running_, last_look_};
}

void RecordingHooks::stopLooking() {
    closing_.store(true);
    std::thread look;
    {
        std::lock_guard<std::mutex> lock(look_mutex_);
        look = std::move(look_thread_);
    }
    if (look.joinable()) look.join();
}

int RecordingHooks::withdrawTrashed(corvanta::SQLiteState& state, const std::set<std::filesystem::path>& folders) {
    struct Waiting {
        corvanta::File video;
        std::string id;
        std::string secret;
        uint64_t device = 0, inode = 0;  // where it lies in the Trash
    };
    std::vector<Waiting> trashed, gone;
    for (const corvanta::File& video : state.videosAwaitingUpload()) {
        const auto session = state.getSession(video.session_id);
        if (!session) continue;
        const auto issued = state.issuedRecording(session->session_id);
        Waiting w{video, session->session_id, issued ? issued->secret : std::string()};
        struct stat info {};
        const bool there = carries(video.file_path, w.id, w.secret, video.size_bytes, info);
        if (S_ISREG(info.st_mode) && inTrash(video.file_path)) {
            // Registered where it lies in a Trash (an earlier version followed
            // it there): whatever lies there, it is not to be uploaded.
            w.device = static_cast<uint64_t>(info.st_dev);
            w.inode = static_cast<uint64_t>(info.st_ino);
            trashed.push_back(w);
        } else if (!there) {
            gone.push_back(w);
        }
    }
    if (!gone.empty()) {
        // Where a recording no longer where the store has it lies now, when
        // that is a Trash: the home's, or that of the file system it lay on,
        // or of a recordings folder's. A Trash's own records of where its
        // items came from say nothing of where a file lies now.
        std::vector<std::filesystem::path> near(folders.begin(), folders.end());
        for (const Waiting& w : gone) near.emplace_back(w.video.file_path);
        size_t read = 0;
        for (const std::filesystem::path& trash : trashesFor(near)) {
            std::error_code ec;
            for (std::filesystem::recursive_directory_iterator
                     it(trash / "files", std::filesystem::directory_options::skip_permission_denied, ec),
                 end;
                 !ec && it != end && read < kTrashEntriesRead && !gone.empty() && !closing_.load();
                 it.increment(ec)) {
                ++read;
                std::error_code kindEc;
                if (it->symlink_status(kindEc).type() != std::filesystem::file_type::regular ||
                    !videoName(it->path()))
                    continue;
                app::encode::RecordingIdentity identity;
                struct stat info {};
                const bool named = identityAt(it->path().string(), identity, &info);
                const auto match = std::find_if(gone.begin(), gone.end(), [&](const Waiting& w) {
                    if (named) return identity.id == w.id && identity.secret == w.secret;
                    // Made before recordings carried their identity: its name and size.
                    return w.secret.empty() && it->path().filename() == w.video.filename &&
                           static_cast<int64_t>(info.st_size) == w.video.size_bytes;
                });
                if (match == gone.end()) continue;
                Waiting w = *match;
                w.device = static_cast<uint64_t>(info.st_dev);
                w.inode = static_cast<uint64_t>(info.st_ino);
                w.video.file_path = it->path().string();
                trashed.push_back(w);
                gone.erase(match);
            }
        }
    }
    int withdrawn = 0;
    for (const Waiting& w : trashed) {
        std::string err;
        if (!state.markRecordingDeleted(w.id, w.device, w.inode, err) ||
            state.withdrawRecording(w.video.session_id, err) < 0) {
            CORVANTA_LOG(util::LogLevel::WARN, "mac-record: the upload of " + w.video.file_path +
                                                   ", which is in the Trash, could not be withdrawn: " + err);
            continue;
        }
        ++withdrawn;
        CORVANTA_LOG(util::LogLevel::INFO, "mac-record: " + w.video.file_path +
                                               " was moved to the Trash; its upload is withdrawn");
    }
    return withdrawn;
}

int RecordingHooks::failReplaced(corvanta::SQLiteState& state) {
    int replaced = 0;
    for (const corvanta::File& video : state.videosAwaitingUpload()) {
        const auto session = state.getSession(video.session_id);
        if (!session) continue;
        const auto issued = state.issuedRecording(session->session_id);
        const std::string secret = issued ? issued->secret : std::string();
        app::encode::RecordingIdentity there;
        struct stat info {};
        const bool named = identityAt(video.file_path, there, &info);
        // Another recording's file, or one that is none of ours where this
        // version's recording lay: its own is gone from there.
        const bool another = named ? there.id != session->session_id || there.secret != secret
                                   : S_ISREG(info.st_mode) && !secret.empty();
        if (!another || video.status == "uploaded") continue;
        for (const corvanta::File& f : state.getFilesForSession(session->id))
            if (f.status != "uploaded") state.updateFileStatus(f.id, "failed", "", "file_replaced");
        ++replaced;
        CORVANTA_LOG(util::LogLevel::WARN, "mac-record: " + video.file_path + " is no longer the recording " +
                                               session->session_id + " (another file took its place); its upload "
                                               "is not made");
    }
    return replaced;
}

void RecordingHooks::startFocusWatch() {
    stopFocusWatch();
    {
        std::lock_guard<std::mutex> lock(focus_mutex_);
        focus_stop_ = false;
    }
    focus_thread_ = util::startThread("RecordingFocus", [this] {
        std::unique_lock<std::mutex> lock(focus_mutex_);
        while (!focus_wake_.wait_for(lock, deps_.focusInterval, [this] { return focus_stop_; })) {
            lock.unlock();
            focusTick();
            lock.lock();
        }
    });
}

void RecordingHooks::stopFocusWatch() {
    {
        std::lock_guard<std::mutex> lock(focus_mutex_);
        focus_stop_ = true;
    }
    focus_wake_.notify_all();
    if (focus_thread_.joinable()) focus_thread_.join();
}

void RecordingHooks::focusTick() {
    RecordingSession& session = *deps_.session;
    if (!session.is_recording()) {
        // It ended on its own: when, and the uploader may go on.
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(hold_mutex_);
            first = ended_wall_ms_ == 0 && started_wall_ms_ > 0;
            if (first) ended_wall_ms_ = wallNowMs();
        }
        if (first) reportRecordingActive();
        finishIfDisplayGone();
        return;
    }
    const FileFate fate = followOutput();
    if (fate == FileFate::Deleted || fate == FileFate::Trashed) {
        finishFromWatch();
        return;
    }
    // The recording follows the game: it runs only while the game is in front.
    const GameMonitor::Detection detection = deps_.monitor->current();
    const int32_t frontmost = deps_.windows.frontmostPid();
    // An X server that does not answer says nothing of the game: the holds
    // stay as they are (no frames come meanwhile anyway).
    if (frontmost < 0) return;
    const uint64_t recordedNs = session.progress().active_ns;
    std::lock_guard<std::mutex> lock(hold_mutex_);
    // The copy being recorded, not the one the monitor finds now: with two
    // copies of the game, the other one in front shows none of this one.
    const bool focused = detection.found && frontmost == recorded_pid_;
    const bool newlyHeld = !focused && !game_hold_ && !user_hold_;
    game_hold_ = !focused;
    game_hold_reason_ = focused ? "" : detection.found ? "game_not_focused" : "game_not_detected";
    watched_focus_ = focused;
    if (newlyHeld && !early_game_pause_ && recordedNs < kEarlyPauseNs)
        early_game_pause_ = EarlyPause{recordedNs, game_hold_reason_};
    applyHoldsLocked();
}

void RecordingHooks::applyHoldsLocked() {
    // Each does nothing when the session already is so.
    if (user_hold_ || game_hold_) {
        deps_.session->pause();
    } else {
        deps_.session->resume();
    }
}

bool RecordingHooks::pause(std::string& /*reason*/) {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    if (!deps_.session->is_recording()) return true;
    user_hold_ = true;
    applyHoldsLocked();
    return true;
}

bool RecordingHooks::resume(std::string& /*reason*/) {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    if (!deps_.session->is_recording()) return true;
    user_hold_ = false;
    applyHoldsLocked();
    return true;
}

void RecordingHooks::finishIfDisplayGone() {
    if (!deps_.session->holds_ended_recording() || !deps_.windows.displayReadable ||
        deps_.windows.displayReadable())
        return;
    // A start, a stop or the shutdown holding it finishes the recording itself
    // (and may be waiting for this watch to end).
    std::unique_lock<std::mutex> lifecycle(lifecycle_mutex_, std::try_to_lock);
    if (!lifecycle.owns_lock() || !deps_.session->holds_ended_recording()) return;
    CORVANTA_LOG(util::LogLevel::WARN, "mac-record: the X display went away with the recording; finishing and "
                                       "registering " + deps_.session->output_path() + " now");
    FinishOutcome outcome;
    outcome.ok = stopLocked(outcome.reason, true);
    if (!outcome.ok) CORVANTA_LOG(util::LogLevel::WARN, "mac-record: finishing the ended recording: " + outcome.reason);
    finished_by_watch_ = outcome;
}

void RecordingHooks::finishFromWatch() {
    // A start, a stop or the shutdown holding it finishes the recording itself
    // (and may be waiting for this watch to end).
    std::unique_lock<std::mutex> lifecycle(lifecycle_mutex_, std::try_to_lock);
    if (!lifecycle.owns_lock() || !deps_.session->is_recording()) return;
    CORVANTA_LOG(util::LogLevel::WARN, "mac-record: the recording's file " + deps_.session->output_path() +
                                           " was deleted while it was written; the recording ends here");
    FinishOutcome outcome;
    outcome.ok = stopLocked(outcome.reason, true);
    finished_by_watch_ = outcome;
}

void RecordingHooks::finishEndedRecordingLocked() {
    if (!deps_.session->holds_ended_recording()) return;
    std::string reason;
    if (!stopLocked(reason)) CORVANTA_LOG(util::LogLevel::WARN, "mac-record: finishing the ended recording: " + reason);
}

void RecordingHooks::stopForShutdown() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (!deps_.session->is_recording()) {
        finishEndedRecordingLocked();
        return;
    }
    std::string reason;
    if (!stopLocked(reason)) CORVANTA_LOG(util::LogLevel::WARN, "mac-service: stop at shutdown: " + reason);
}

HttpServer::OverlayGameSnapshot RecordingHooks::overlaySnapshot() {
    HttpServer::OverlayGameSnapshot snapshot;
    // As the game monitor last found it, as the status does.
    const GameMonitor::Detection detection = deps_.monitor->current();
    if (detection.found) {
        snapshot.windowId = detection.windowId;
        snapshot.x = detection.windowBounds.x;
        snapshot.y = detection.windowBounds.y;
        snapshot.width = detection.windowBounds.width;
        snapshot.height = detection.windowBounds.height;
        snapshot.focused = detection.focused;
    }
    return snapshot;
}

bool RecordingHooks::deleteLocal(const std::string& recordingSession, const std::string& sessionDbId,
                                 bool filesOnly, const std::string& /*gameName*/, std::string& error) {
    corvanta::SQLiteState* state = deps_.state.get();
    if (state == nullptr || !state->isInitialized()) {
        error = "recording state not initialized";
        return false;
    }
    std::optional<corvanta::Session> session;
    if (!recordingSession.empty()) session = state->getSessionByUuid(recordingSession);
    if (!session && !sessionDbId.empty()) session = state->getSession(sessionDbId);
    if (!session && !recordingSession.empty()) session = state->getSession(recordingSession);
    if (!session) {
        CORVANTA_LOG(util::LogLevel::INFO, "mac-service: delete recording \u2014 no local session for '" +
                                          (recordingSession.empty() ? sessionDbId : recordingSession) +
                                          "', nothing to remove");
        return true;
    }

    int removed = 0;
    std::string kept;
    const auto issued = state->issuedRecording(session->session_id);
    for (const corvanta::File& file : state->getFilesForSession(session->id)) {
        if (file.file_path.empty()) continue;
        // What lies at the video's path now may be another recording (renamed
        // over it): that is not this recording's to delete.
        app::encode::RecordingIdentity there;
        if (file.file_type == "mp4" && identityAt(file.file_path, there) &&
            (there.id != session->session_id || there.secret != (issued ? issued->secret : std::string()))) {
            CORVANTA_LOG(util::LogLevel::INFO, "mac-service: delete recording '" + session->session_id + "': " +
                                                   file.file_path + " is another recording now; left as it is");
            continue;
        }
        std::error_code ec;
        if (std::filesystem::remove(file.file_path, ec)) ++removed;
        if (ec) kept += (kept.empty() ? "" : ", ") + file.file_path + " (" + ec.message() + ")";
    }
    // A file that stays keeps its rows: it can still be uploaded, or deleted again.
    if (!kept.empty()) {
        error = "not deleted: " + kept;
        CORVANTA_LOG(util::LogLevel::WARN, "mac-service: delete recording '" + session->session_id + "' removed " +
                                               std::to_string(removed) + " files; " + error);
        return false;
    }
    // Deleted stays deleted: no copy of it is registered or uploaded again.
    std::string err;
    if (!state->markRecordingDeleted(session->session_id, 0, 0, err)) {
        error = "the files are deleted, but the store could not remember it: " + err;
        return false;
    }
    if (!filesOnly && !state->deleteSession(session->id)) {
        error = "the files are deleted, but the recording's entry could not be removed";
        return false;
    }
    CORVANTA_LOG(util::LogLevel::INFO, "mac-service: deleted recording '" + session->session_id + "' (" +
                                      std::to_string(removed) + " files, files_only=" +
                                      (filesOnly ? "true" : "false") + ")");
    return true;
}

void installRecordingHooks(HttpServer& server, const std::shared_ptr<RecordingHooks>& hooks) {
    server.recorderStatusProvider = [hooks] { return hooks->status(); };
    server.recordStartHandler = [hooks] { return hooks->start(); };
    server.recordStopHandler = [hooks](std::string& reason) { return hooks->stop(reason); };
    server.recordPauseHandler = [hooks](std::string& reason) { return hooks->pause(reason); };
    server.recordResumeHandler = [hooks](std::string& reason) { return hooks->resume(reason); };
    server.localDeleteHandler = [hooks](const std::string& recordingSession, const std::string& sessionDbId,
                                        bool filesOnly, const std::string& gameName, std::string& error) {
        return hooks->deleteLocal(recordingSession, sessionDbId, filesOnly, gameName, error);
    };
    server.overlayGameSnapshotProvider = [hooks] { return hooks->overlaySnapshot(); };
}

}  // namespace corvanta::service::http_service_detail
