#include "service/host/recording_hooks.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "service/host/http_service.h"
#include "service/recording/process_queries.h"
#include "service/recording/recording_metadata_enricher.h"
#include "service/recording/recording_session.h"
#include "service/store/sqlite_state.h"
#include "util/fd_io.h"
#include "util/logger.h"

namespace corvanta::service::http_service_detail {

namespace {

// The files one recording writes: its MP4 and the two sidecars beside it.
std::vector<std::string> recordingFiles(const std::string& mp4) {
    using recording_metadata_enricher_detail::sibling_path;
    return {mp4, sibling_path(mp4, "_input.csv"), sibling_path(mp4, "_meta.json")};
}

// The timestamped name, or the first "-2", "-3"... variant whose MP4 and
// sidecars are all still unused: two recordings started within one second
// must not share a file (the second would overwrite the first after it was
// queued for upload), nor may a new one overwrite the sidecars of an earlier
// one that never wrote its MP4.
std::string freshOutputPath(const std::string& folder) {
    const std::filesystem::path base = std::filesystem::path(folder) / timestamp_name();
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

bool nonEmptyFile(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return !ec && size > 0;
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
    return queries;
}

RecordingHooks::RecordingHooks(Deps deps) : deps_(std::move(deps)) {}

RecorderStatus RecordingHooks::status() {
    RecordingSession& session = *deps_.session;
    RecorderStatus status;
    status.isRecording = session.is_recording();
    status.videoOnly = status.isRecording && !session.records_audio();
    status.currentRecordingPath = session.output_path();
    status.stats.durationMs = static_cast<uint64_t>(session.duration_ms());
    status.lastTerminalError = session.last_terminal_error();

    const GameMonitor::Detection detection = deps_.monitor->current();
    status.gameDetected = detection.found;
    status.currentGame = detection.name;
    status.gameSlug = detection.slug;

    bool focused = false;
    if (detection.found) {
        int32_t x = detection.windowBounds.x;
        int32_t y = detection.windowBounds.y;
        int32_t w = detection.windowBounds.width;
        int32_t h = detection.windowBounds.height;
        deps_.windows.windowBounds(detection.windowId, x, y, w, h);
        status.gameWindowRect = {x, y, w, h};
        status.gameWindowId = detection.windowId;
        focused = deps_.windows.frontmostPid() == detection.pid;
    }
    status.windowFocused = focused;
    status.windowMinimized = false;

    if (status.isRecording) {
        // The recording follows the game: it runs only while the game is in front.
        if (focused) {
            if (session.is_paused()) session.resume();
        } else {
            if (!session.is_paused()) session.pause();
        }
        status.isPaused = session.is_paused();
        status.phase = status.isPaused ? "paused" : "recording";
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
    }
    reportRecordingActive();
    return status;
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

    const GameMonitor::Detection detection = deps_.monitor->current();
    if (!detection.found || detection.windowId == 0) {
        ErrorContext context;
        context.detail = "No supported game window detected \u2014 launch your game, then start recording";
        return make_error(ErrorCode::NO_GAME_DETECTED, std::move(context));
    }

    CORVANTA_LOG(util::LogLevel::INFO, "mac-record: starting (mode=" +
                                      std::string(detection.freePlay ? "free_play" : "quest") +
                                      ", game=" + detection.name + ")");
    // Made for this user alone; a folder that cannot be made shows as the
    // session's failure to open its file.
    std::string folderError;
    util::createDirectories(folder, folderError);
    const std::string outputPath = freshOutputPath(folder);

    RecordingSession& session = *deps_.session;
    std::string error;
    bool started = false;
    if (session.is_recording()) {
        // Refused before anything reaches the session: the running recording
        // keeps its microphone settings and its test-target flag.
        error = "already recording";
    } else {
        finishEndedRecordingLocked();
        {
            std::lock_guard<std::mutex> lock(deps_.settings->micMutex);
            RecordingSession::MicSettings mic;
            mic.enabled = deps_.settings->mic.enabled;
            mic.muted = deps_.settings->mic.muted;
            mic.bitrate = deps_.settings->mic.aacBitrateBps;
            mic.device_uid = deps_.settings->mic.deviceId;
            session.set_mic_settings(mic);
        }
        started = session.start(outputPath, app::video::CaptureKind::Window, detection.windowId, error);
    }
    reportRecordingActive();
    if (started) {
        {
            std::lock_guard<std::mutex> lock(progress_mutex_);
            progress_.reset();
        }
        test_target_recording_.store(detection.isTestTarget);
        return std::nullopt;
    }
    CORVANTA_LOG(util::LogLevel::ERROR,
            "mac-record: start failed (window " + std::to_string(detection.windowId) + "): " + error);
    ErrorContext context;
    context.detail = error;
    return make_error(ErrorCode::ENCODER_INIT_FAILED, std::move(context));
}

bool RecordingHooks::stop(std::string& reason) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    return stopLocked(reason);
}

bool RecordingHooks::stopLocked(std::string& reason) {
    RecordingSession& session = *deps_.session;
    const std::string outputPath = session.output_path();
    const bool stopped = session.stop(reason);
    reportRecordingActive();
    if (!stopped) return false;

    // Stopped before its first frame, or its file could not be written: the
    // recording did stop, but there is nothing to keep or upload, and what it
    // left beside the missing video (the input log) goes too.
    if (outputPath.empty() || !nonEmptyFile(outputPath)) {
        CORVANTA_LOG(util::LogLevel::INFO,
                     "mac-record: stop left no recording file (" + outputPath + "); nothing registered");
        if (!outputPath.empty()) {
            std::error_code ec;
            for (const std::string& file : recordingFiles(outputPath)) std::filesystem::remove(file, ec);
        }
        return true;
    }
    if (test_target_recording_.load()) {
        CORVANTA_LOG(util::LogLevel::INFO, "mac-record: test-game recording kept local (not registered for upload)");
        return true;
    }
    registerRecording(outputPath);
    return true;
}

void RecordingHooks::registerRecording(const std::string& outputPath) {
    corvanta::SQLiteState* state = deps_.state.get();
    if (state == nullptr || !state->isInitialized()) return;

    const GameMonitor::Detection detection = deps_.monitor->current();
    const std::string owner = deps_.ownerId ? deps_.ownerId() : std::string();
    const std::string id =
        state->createSession(make_session_uuid(), owner, detection.name, detection.slug, detection.gameStoreId,
                             detection.igdbId, "", "", detection.freePlay ? "free_play" : "quest");
    if (id.empty()) return;

    state->addFile(id, "mp4", outputPath, true, "pending");
    const std::string csv = recording_metadata_enricher_detail::sibling_path(outputPath, "_input.csv");
    std::error_code ec;
    if (std::filesystem::exists(csv, ec)) state->addFile(id, "csv", csv, false, "pending");
    state->endSession(id, 0);
    if (deps_.wakeUploader) deps_.wakeUploader();
}

bool RecordingHooks::pause(std::string& /*reason*/) {
    deps_.session->pause();
    return true;
}

bool RecordingHooks::resume(std::string& /*reason*/) {
    deps_.session->resume();
    return true;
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
    const GameMonitor::Detection detection = deps_.monitor->current();
    if (detection.found) {
        snapshot.windowId = detection.windowId;
        int32_t x = 0, y = 0, w = 0, h = 0;
        if (deps_.windows.windowBounds(detection.windowId, x, y, w, h)) {
            snapshot.x = x;
            snapshot.y = y;
            snapshot.width = w;
            snapshot.height = h;
        }
        snapshot.focused = deps_.windows.frontmostPid() == detection.pid;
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
    for (const corvanta::File& file : state->getFilesForSession(session->id)) {
        if (file.file_path.empty()) continue;
        std::error_code ec;
        if (std::filesystem::remove(file.file_path, ec)) ++removed;
    }
    if (!filesOnly) state->deleteSession(session->id);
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
