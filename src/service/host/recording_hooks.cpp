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

RecordingHooks::~RecordingHooks() { stopFocusWatch(); }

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
    // Made before the start: the file carries it from its first bytes.
    const std::string recordingId = make_session_uuid();
    std::string error;
    const bool started =
        session.start(outputPath, app::video::CaptureKind::Window, detection.windowId, error, recordingId);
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
    recording_owner_ = deps_.ownerId ? deps_.ownerId() : std::string();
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

    bool deleted = false, trashed = false;
    std::string lastSeen;
    if (file && file->held()) {
        const platform::FollowedFile::Place place = file->place();
        deleted = place.removed;
        trashed = !deleted && !place.path.empty() && inTrash(place.path);
        lastSeen = place.path;
        if (!deleted && !trashed && !place.path.empty() && !file->at(outputPath)) {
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
        // The user deleted it: nothing is registered, and what the recording
        // wrote beside it at its old place (its input log, session file and
        // sidecar) goes with it.
        std::error_code ec;
        for (const std::string& each : recordingFiles(outputPath))
            if (each != outputPath) std::filesystem::remove(each, ec);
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
    r.video = outputPath;
    const std::string csv = recording_metadata_enricher_detail::sibling_path(outputPath, "_input.csv");
    std::error_code ec;
    if (std::filesystem::exists(csv, ec)) r.inputLog = csv;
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
        const platform::FollowedFile::Place place = follow_->place();
        if (place.removed) return FileFate::Deleted;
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
    std::vector<std::string> candidates;
    std::vector<std::string> loneInputLogs;  // of a video that never came to be
    for (const std::filesystem::path& looked : folders) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(looked, ec), end; !ec && it != end; it.increment(ec)) {
            // What lies here itself: a link of our name leads to a file that is not ours to register.
            std::error_code fileEc;
            if (it->symlink_status(fileEc).type() != std::filesystem::file_type::regular) continue;
            const std::string path = it->path().string();
            if (isRecordingName(it->path().filename().string())) {
                candidates.push_back(path);
            } else if (const std::string video = videoOfInputLog(path);
                       !video.empty() && !std::filesystem::exists(std::filesystem::symlink_status(video, fileEc))) {
                loneInputLogs.push_back(video);
            }
        }
    }
    {
        // A recording the store refused may lie where no recording is
        // looked for (the user moved its file there while it was written).
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
        for (const auto& [id, recording] : unregistered_) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(recording.video, ec)) &&
                !inTrash(recording.video))
                candidates.push_back(recording.video.string());
        }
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
        if (::lstat(path.c_str(), &info) == 0 && info.st_size == 0) leftovers.push_back(path);
    }
    leftovers.insert(leftovers.end(), loneInputLogs.begin(), loneInputLogs.end());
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

    std::set<std::string> found;  // the identities of the recordings this look found
    for (const std::string& path : candidates) {
        if (closing_.load()) return outcome;
        std::error_code ec;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;  // a leftover, removed above
        if (std::filesystem::exists(sibling_path(path, kKeptLocalSuffix), ec)) continue;
        if (state->isFileRegistered(path)) {
            removeSessionFile(path);
            continue;
        }
        // Only this user's own files are registered, and only once no
        // process writes them any more (a copy under way is not finished).
        if (info.st_uid != ::geteuid()) {
            CORVANTA_LOG(util::LogLevel::INFO, "mac-record: not registering " + path + ": not this user's file");
            continue;
        }
        if (platform::file_writers(path) == platform::Writers::Some) {
            CORVANTA_LOG(util::LogLevel::INFO, "mac-record: not registering " + path + " yet: it is being written");
            continue;
        }
        std::string why, id;
        if (app::encode::mp4_video(path, why, &id) != app::encode::Mp4Video::Holds) {
            CORVANTA_LOG(util::LogLevel::INFO, "mac-record: not registering " + path + ": " + why);
            continue;
        }
        // What its start knew, from its session file, where that is this
        // recording's (a file made before recordings carried their identity
        // has only its session file to tell it).
        corvanta::RecordingRegistration told;
        const bool sessionFile = readSessionFile(path, told) && (id.empty() || told.sessionId == id);
        if (id.empty() && sessionFile) id = told.sessionId;
        const std::string csv = sibling_path(path, kInputLogSuffix);
        const std::string inputLog =
            std::filesystem::is_regular_file(std::filesystem::symlink_status(csv, ec)) ? csv : std::string();

        // Seen before: the same recording, registered under another path.
        std::string knownRow, knownVideo;
        if (!id.empty()) {
            if (const auto session = state->getSessionByUuid(id)) {
                knownRow = session->id;
                for (const corvanta::File& f : state->getFilesForSession(session->id))
                    if (f.file_type == "mp4") knownVideo = f.file_path;
            }
        } else {
            // Made before recordings carried their identity: its name and size tell it.
            for (const corvanta::File& v : state->videosNamed(std::filesystem::path(path).filename().string())) {
                if (v.size_bytes != static_cast<int64_t>(info.st_size)) continue;
                knownRow = v.session_id;
                knownVideo = v.file_path;
                struct stat there {};
                if (::lstat(v.file_path.c_str(), &there) != 0) break;  // one that moved away: this is it
            }
        }
        if (!knownRow.empty()) {
            if (!id.empty()) found.insert(id);
            struct stat there {};
            if (!knownVideo.empty() && ::lstat(knownVideo.c_str(), &there) == 0 && S_ISREG(there.st_mode) &&
                !inTrash(knownVideo)) {
                // Its registered file is still where the store has it: this
                // is a copy the user made, theirs, not a new upload.
                if (there.st_dev != info.st_dev || there.st_ino != info.st_ino)
                    CORVANTA_LOG(util::LogLevel::INFO, "mac-record: " + path + " is a copy of the registered " +
                                                           knownVideo + "; left as it is, not uploaded again");
                continue;
            }
            std::string err;
            if (!state->moveRecording(knownRow, path, inputLog, err)) {
                CORVANTA_LOG(util::LogLevel::WARN, "mac-record: the registered recording now at " + path +
                                                       " keeps its old path: " + err);
                outcome.error = path + ": " + err;
                break;
            }
            removeSessionFile(path);
            ++outcome.moved;
            CORVANTA_LOG(util::LogLevel::INFO, "mac-record: the registered recording " + knownVideo + " now lies at " +
                                                   path + "; its path is brought up to date");
            continue;
        }

        corvanta::RecordingRegistration r;
        {
            // What a failed stop knew of it may have come meanwhile.
            std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
            if (path == heldRecordingLocked()) continue;
            if (auto known = unregistered_.find(id); !id.empty() && known != unregistered_.end()) r = known->second;
        }
        if (r.sessionId.empty()) {
            // What the start knew, from its session file; the file's own
            // times where that says nothing.
            int64_t startedMs = 0;
            fileTimesMs(path, startedMs, r.endedAtMs);
            if (sessionFile) {
                const int64_t endedMs = r.endedAtMs;
                r = told;
                r.endedAtMs = endedMs;
            }
            r.sessionId = id.empty() ? make_session_uuid() : id;
            if (r.ownerId.empty() && deps_.ownerId) r.ownerId = deps_.ownerId();
            if (r.startedAtMs <= 0 || r.startedAtMs > r.endedAtMs) r.startedAtMs = startedMs;
        }
        r.video = path;
        r.inputLog = inputLog;
        std::string err;
        if (state->registerRecording(r, err).empty()) {
            // The store refuses: the rest would fare no better.
            CORVANTA_LOG(util::LogLevel::WARN, "mac-record: left-behind recording " + path +
                                                   " still not registered: " + err);
            outcome.error = path + ": " + err;
            break;
        }
        found.insert(r.sessionId);
        removeSessionFile(path);
        ++outcome.registered;
        CORVANTA_LOG(util::LogLevel::INFO, "mac-record: registered left-behind recording " + path);
    }
    if (outcome.error.empty() && !closing_.load()) {
        outcome.withdrawn = withdrawTrashed(*state);
        // What the store refused and has now, or that is gone from where it
        // was and from every folder looked in (the user deleted it), is
        // waited for no longer.
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
        for (auto it = unregistered_.begin(); it != unregistered_.end();) {
            struct stat info {};
            const bool there = ::lstat(it->second.video.c_str(), &info) == 0;
            if (state->getSessionByUuid(it->first)) {
                it = unregistered_.erase(it);
            } else if (found.count(it->first) == 0 && !there) {
                CORVANTA_LOG(util::LogLevel::INFO, "mac-record: the unregistered recording last at " +
                                                       it->second.video.string() + " is gone; not registered");
                it = unregistered_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (outcome.registered > 0 && deps_.wakeUploader) deps_.wakeUploader();
    return outcome;
}

int RecordingHooks::withdrawTrashed(corvanta::SQLiteState& state) {
    std::vector<corvanta::File> inTrashNow;
    std::vector<corvanta::File> missing;
    for (const corvanta::File& video : state.videosAwaitingUpload()) {
        struct stat info {};
        if (inTrash(video.file_path)) {
            inTrashNow.push_back(video);
        } else if (::lstat(video.file_path.c_str(), &info) != 0 && errno == ENOENT) {
            missing.push_back(video);
        }
    }
    std::vector<std::string> paths;
    for (const corvanta::File& video : missing) paths.push_back(video.file_path);
    const std::set<std::string> trashed = trashedAmong(paths);
    for (const corvanta::File& video : missing)
        if (trashed.count(video.file_path) != 0) inTrashNow.push_back(video);
    int withdrawn = 0;
    for (const corvanta::File& video : inTrashNow) {
        std::string err;
        if (state.withdrawRecording(video.session_id, err) < 0) {
            CORVANTA_LOG(util::LogLevel::WARN, "mac-record: the upload of " + video.file_path +
                                                   ", which is in the Trash, could not be withdrawn: " + err);
            continue;
        }
        ++withdrawn;
        CORVANTA_LOG(util::LogLevel::INFO, "mac-record: " + video.file_path +
                                               " was moved to the Trash; its upload is withdrawn");
    }
    return withdrawn;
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
    for (const corvanta::File& file : state->getFilesForSession(session->id)) {
        if (file.file_path.empty()) continue;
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
