// The upload worker: lifecycle, the worker loop with its token gate and
// back-off, the watchdog, session completion, readiness, the bandwidth window
// and the status snapshot. The transfers are in corvanta_uploader_transfer.cpp
// and corvanta_uploader_multipart.cpp.
#include "service/upload/corvanta_uploader.h"

#include <algorithm>
#include <exception>

#include "platform/thread_name.h"
#include "util/logger.h"
#include "util/string_util.h"
#include "util/thread_guard.h"

namespace corvanta::service {

using util::LogLevel;
namespace fs = std::filesystem;

namespace {

int64_t nowUnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kBandwidthWindowNs = 10'000'000'000;

}  // namespace

namespace corvanta_uploader_detail {

std::string reasonWithCode(const char* name, const std::string& code) {
    return std::string(name) + ":" + (code.empty() ? std::string("unknown") : code);
}

std::string reasonWithNumber(const char* name, int number) { return std::string(name) + ":" + std::to_string(number); }

int64_t backoffSeconds(int32_t attemptsCounted, int64_t baseSeconds) {
    const int32_t n = std::max<int32_t>(attemptsCounted, 1);
    return baseSeconds << std::min(n - 1, 5);
}

int64_t throttleDelayMs(uint64_t averageBps, uint64_t capBps, uint64_t bytes) {
    if (capBps == 0 || averageBps <= capBps) return 0;
    const double ratio = static_cast<double>(averageBps) / static_cast<double>(capBps);
    const auto perCap = static_cast<double>(static_cast<unsigned __int128>(bytes) * 1000 / capBps);
    const double delay = ratio * perCap;
    return delay >= 5000.0 ? 5000 : static_cast<int64_t>(delay);
}

std::string shortId(const std::string& id, size_t n) { return id.substr(0, n) + "..."; }

}  // namespace corvanta_uploader_detail

using namespace corvanta_uploader_detail;

CorvantaUploader::CorvantaUploader(SignInCredentialsSource credentials, UploaderTuning tuning)
    : util::WorkerThread("CorvantaUploader"), credentials(std::move(credentials)), tuning(tuning) {}

CorvantaUploader::~CorvantaUploader() {
    shutdown();
    stop();
}

// ---- lifecycle -------------------------------------------------------------

bool CorvantaUploader::initialize(const S3Config& s3, corvanta::SQLiteState& store, std::string& error) {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    if (initialized) {
        error = "Uploader already initialized";
        LOG_EVENT(LogLevel::WARN, "uploader.init", {{"status", "already_initialized"}});
        return false;
    }
    if (s3.apiEndpoint.empty()) {
        error = "Invalid S3 configuration";
        LOG_EVENT(LogLevel::ERROR, "uploader.init", {{"status", "invalid_config"}, {"endpoint", s3.apiEndpoint}});
        return false;
    }
    if (!store.isInitialized()) {
        error = "SQLiteState not initialized";
        LOG_EVENT(LogLevel::ERROR, "uploader.init", {{"status", "sqlite_not_ready"}});
        return false;
    }
    stateStore = &store;
    apiClient = std::make_unique<PresignedUrlClient>(credentials, &connections);
    LOG_EVENT(LogLevel::INFO, "uploader.presigned_init", {{"endpoint", s3.apiEndpoint}});
    std::string clientError;
    if (!apiClient->initialize(PresignedConfig{s3.apiEndpoint, tuning.apiTimeoutSeconds}, clientError)) {
        LOG_EVENT(LogLevel::ERROR, "uploader.presigned_init", {{"status", "failed"}, {"error", clientError}});
        apiClient.reset();
        error = clientError;
        return false;
    }
    LOG_EVENT(LogLevel::INFO, "uploader.presigned_init", {{"status", "ok"}});
    stateStore->resetStuckUploads();
    const auto autoUpload = stateStore->getSetting("auto_upload_enabled");
    if (autoUpload && *autoUpload == "false") {
        const int32_t count = stateStore->pauseSessionUploads("");
        if (count > 0) {
            LOG_EVENT(LogLevel::INFO, "uploader.startup_manual_pause", {{"files_paused", std::to_string(count)}});
        }
    }
    initialized = true;
    LOG_EVENT(LogLevel::INFO, "uploader.init", {{"status", "ok"}});
    return true;
}

bool CorvantaUploader::start(std::string& error) {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    if (!initialized) {
        error = "Uploader not initialized";
        LOG_EVENT(LogLevel::ERROR, "uploader.start", {{"status", "not_initialized"}});
        return false;
    }
    if (uploaderRunning.exchange(true)) {
        LOG_EVENT(LogLevel::INFO, "uploader.start", {{"status", "already_running"}});
        return true;
    }
    paused = false;
    pausedForRecording = false;
    lastActivityMs = 0;
    connections.rearm();
    util::WorkerThread::start();
    watchdog = util::startThread("UploaderWatchdog", [this] {
        platform::name_current_thread("UploaderWatchdog");
        watchdogThread();
    });
    LOG_EVENT(LogLevel::INFO, "uploader.start", {{"status", "ok"}});
    return true;
}

void CorvantaUploader::stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    stopLocked();
}

void CorvantaUploader::stopLocked() {
    if (!uploaderRunning) return;
    util::WorkerThread::stop();
    if (watchdog.joinable()) watchdog.join();
    uploaderRunning = false;
    paused = false;
    pausedForRecording = false;
}

void CorvantaUploader::shutdown() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    if (!initialized) return;
    stopLocked();
    if (apiClient) apiClient->shutdown();
    apiClient.reset();
    stateStore = nullptr;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        userId.clear();
    }
    initialized = false;
}

void CorvantaUploader::on_stop_requested() {
    // The base wakes every wait after this; a call blocked on a silent peer
    // (a PUT, or the cloud API) ends only when its connection closes.
    connections.stop();
}

// ---- waiting and waking ----------------------------------------------------

// The base's wait and flag: a wake-up that came while the worker was busy
// ends its next wait at once.
bool CorvantaUploader::waitForWake(std::chrono::milliseconds duration) { return wait_for(duration); }

bool CorvantaUploader::sleepUnlessStopping(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, duration, [this] { return stopping(); });
    return !stopping();
}

void CorvantaUploader::signalWake() { notify(); }

// ---- control ---------------------------------------------------------------

void CorvantaUploader::pause() { paused = true; }

void CorvantaUploader::resume() {
    paused = false;
    pausedForRecording = false;
    signalWake();
}

void CorvantaUploader::wakeUp() {
    LOG_EVENT(LogLevel::INFO, "uploader.wakeup", {{"action", "notify_worker"}});
    signalWake();
}

void CorvantaUploader::onSessionPaused(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(inFlightMutex);
    const bool all = sessionId.empty() || sessionId == "*";
    if (inFlightFileId.empty() || !(all || sessionId == inFlightSessionId)) return;
    cancelRequested = true;
    LOG_EVENT(LogLevel::INFO, "upload.session_pause_inflight",
              {{"file_id", inFlightFileId},
               {"session_id", inFlightSessionId},
               {"scope", all ? std::string("all") : sessionId}});
}

int CorvantaUploader::retryFailed() {
    // Bound before `initialized` is set, maybe while requests come (a store
    // that opened late): the flag first, then the pointer.
    if (!initialized || !stateStore) return 0;
    const int32_t count = stateStore->resetFailedUploads();
    if (count <= 0) return count;
    LOG_EVENT(LogLevel::INFO, "uploader.retry_failed", {{"files_reset", std::to_string(count)}});
    signalWake();
    return count;
}

void CorvantaUploader::setRecordingActive(bool active) {
    // The host reports the recording state whenever it looks at it; only a
    // change acts (and logs).
    if (recordingActive.exchange(active) == active) return;
    if (active && shouldPauseForRecording()) {
        LOG_EVENT(LogLevel::INFO, "uploader.recording_state", {{"recording", "true"}, {"action", "pause_for_recording"}});
        pausedForRecording = true;
    } else if (!active && pausedForRecording) {
        LOG_EVENT(LogLevel::INFO, "uploader.recording_state", {{"recording", "false"}, {"action", "resume_from_pause"}});
        pausedForRecording = false;
        signalWake();
    }
}

bool CorvantaUploader::shouldPauseForRecording() const { return pauseForRecordingHolds(); }

bool CorvantaUploader::pauseForRecordingHolds() const {
    bool whileRecording;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        whileRecording = config.pauseWhileRecording;
    }
    return whileRecording && recordingActive;
}

bool CorvantaUploader::transferInterrupted() const {
    return stopping() || paused || pauseForRecordingHolds() || cancelRequested;
}

UploaderConfig CorvantaUploader::getConfig() const {
    std::lock_guard<std::mutex> lock(statusMutex);
    return config;
}

void CorvantaUploader::updateConfig(const UploaderConfig& update) {
    UploaderConfig next = update;
    next.fileStabilitySeconds = std::min(next.fileStabilitySeconds, kMaxFileStabilitySeconds);
    std::lock_guard<std::mutex> lock(statusMutex);
    config = next;
}

std::string CorvantaUploader::getUserId() const {
    std::lock_guard<std::mutex> lock(statusMutex);
    return userId;
}

bool CorvantaUploader::notifySessionStarted(const SessionStartedNotification& notification) {
    if (!apiClient) {
        LOG_EVENT(LogLevel::WARN, "uploader.session_started_notify",
                  {{"status", "no_presigned_client"},
                   {"session_id", notification.session_id},
                   {"lobby_id", notification.lobby_id}});
        return false;
    }
    return apiClient->notifySessionStarted(notification);
}

bool CorvantaUploader::notifySessionEnded(const SessionEndedNotification& notification) {
    if (!apiClient) {
        LOG_EVENT(LogLevel::WARN, "uploader.session_ended_notify",
                  {{"status", "no_presigned_client"}, {"session_id", notification.session_id}});
        return false;
    }
    const SessionEndedResponse response = apiClient->notifySessionEnded(notification);
    if (response.success) return true;
    LOG_EVENT(LogLevel::WARN, "uploader.session_ended_notify",
              {{"status", "failed"},
               {"error", response.error},
               {"code", response.code},
               {"session_id", notification.session_id}});
    return false;
}

bool CorvantaUploader::updatePresignedApiEndpoint(const std::string& endpoint, std::string& error) {
    if (!apiClient) {
        error = "Presigned client not initialized";
        return false;
    }
    return apiClient->updateApiEndpoint(endpoint, error);
}

// ---- used by the transfers -------------------------------------------------

void CorvantaUploader::refundRetryAttempt(const std::string& fileId) {
    if (stateStore) stateStore->decrementRetryCount(fileId);
    attemptRefunded = true;
}

void CorvantaUploader::recordBandwidth(uint64_t bytes) {
    const int64_t now = steadyNs();
    std::lock_guard<std::mutex> lock(bandwidthMutex);
    bandwidthSamples.emplace_back(now, bytes);
    while (!bandwidthSamples.empty() && bandwidthSamples.front().first < now - kBandwidthWindowNs) {
        bandwidthSamples.pop_front();
    }
}

uint64_t CorvantaUploader::windowAverageLocked() const {
    if (bandwidthSamples.size() < 2) return 0;
    uint64_t sum = 0;
    for (const auto& sample : bandwidthSamples) sum += sample.second;
    return sum / 10;
}

uint64_t CorvantaUploader::getCurrentBandwidthBps() const {
    std::lock_guard<std::mutex> lock(bandwidthMutex);
    return windowAverageLocked();
}

void CorvantaUploader::throttleIfNeeded(uint64_t bytes) {
    const uint64_t cap = getConfig().maxBandwidthBps;
    const int64_t delay = throttleDelayMs(getCurrentBandwidthBps(), cap, bytes);
    if (delay > 0) sleepUnlessStopping(std::chrono::milliseconds(delay));
}

bool CorvantaUploader::isFileReadyForUpload(const fs::path& path, std::string& reason, FileReadiness* readiness) {
    const auto notReady = [&](FileReadiness found, std::string text) {
        reason = std::move(text);
        if (readiness != nullptr) *readiness = found;
        return false;
    };
    if (readiness != nullptr) *readiness = FileReadiness::Ready;
    // Non-throwing forms only: a file system error must not end the worker.
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) return notReady(FileReadiness::Missing, "File does not exist");
    if (ec) return notReady(FileReadiness::Unreadable, "File status unreadable: " + ec.message());
    const auto written = fs::last_write_time(path, ec);
    if (ec) return notReady(FileReadiness::Unreadable, "File status unreadable: " + ec.message());
    const auto writtenSys = std::chrono::file_clock::to_sys(written);
    const auto now = std::chrono::system_clock::now();
    const uint32_t stability = getConfig().fileStabilitySeconds;
    if (writtenSys > now ||
        std::chrono::duration_cast<std::chrono::seconds>(now - writtenSys).count() < static_cast<int64_t>(stability)) {
        return notReady(FileReadiness::WrittenTooRecently, "File modified too recently");
    }
    if (util::StringUtil::toLowerCase(path.extension().string()) == ".mp4") {
        const uint64_t minSize = getConfig().minVideoSizeBytes;
        const auto size = fs::file_size(path, ec);
        if (ec) return notReady(FileReadiness::Unreadable, "File status unreadable: " + ec.message());
        if (size < minSize) {
            return notReady(FileReadiness::VideoTooSmall,
                            "Video file too small (< " + std::to_string(minSize) + " bytes)");
        }
    }
    return true;
}

// ---- the worker loop -------------------------------------------------------

void CorvantaUploader::run() {
    platform::name_current_thread(name);
    LOG_EVENT(LogLevel::INFO, "uploader.worker", {{"status", "started"}});
    lastActivityMs = nowMs();
    // After a refused token check the wait is longer; a wake-up (a sign-in)
    // ends it, and the next pass comes at once.
    std::chrono::milliseconds wait = tuning.idleWait;
    while (!stopping()) {
        if (!waitForWake(wait)) break;
        wait = tuning.idleWait;
        // Nothing may end this thread but a stop: whatever escapes one pass is
        // logged and the loop goes on after its next wait.
        try {
            const bool holdForRecording = pauseForRecordingHolds();
            if (paused || holdForRecording) {
                pausedForRecording = holdForRecording;
                continue;
            }
            if (!validateAuthForUpload()) {
                wait = tuning.gateRefusedWait;
                continue;
            }
            while (!stopping() && !paused && !pauseForRecordingHolds()) {
                if (!processNextFile()) break;
            }
        } catch (const std::exception& e) {
            LOG_EVENT(LogLevel::ERROR, "uploader.worker", {{"status", "exception"}, {"error", e.what()}});
        } catch (...) {
            LOG_EVENT(LogLevel::ERROR, "uploader.worker", {{"status", "exception"}, {"error", "unknown exception"}});
        }
    }
    LOG_EVENT(LogLevel::INFO, "uploader.worker", {{"status", "stopped"}});
}

bool CorvantaUploader::processNextFile() {
    lastActivityMs = nowMs();
    if (!stateStore) return false;
    // Only the signed-in user's recordings (the gate has just named them).
    const auto picked = stateStore->getNextPendingFileOf(getUserId());
    if (!picked) return false;
    const corvanta::File& file = *picked;
    const int32_t maxRetries = getConfig().maxRetries;
    if (file.retry_count >= maxRetries) {
        LOG_EVENT(LogLevel::ERROR, "upload.max_retries",
                  {{"file", file.filename},
                   {"retries", std::to_string(file.retry_count)},
                   {"max_retries", std::to_string(maxRetries)},
                   {"detected", "on_pick"}});
        stateStore->updateFileStatus(file.id, "failed", "", "max_retries_on_pick");
        return true;
    }

    stateStore->incrementRetryCount(file.id);
    attemptRefunded = false;
    {
        std::lock_guard<std::mutex> lock(inFlightMutex);
        inFlightFileId = file.id;
        inFlightSessionId = file.session_id;
        cancelRequested = false;
    }
    LOG_EVENT(LogLevel::INFO, "upload.file_start",
              {{"file", file.filename}, {"type", file.file_type}, {"size_bytes", std::to_string(file.size_bytes)}});
    bool ok = false;
    std::string failure;
    try {
        ok = uploadSingleFile(file);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (!failure.empty()) {
        // The file goes back to the queue with its attempt counted; the
        // back-off below keeps it from coming straight back.
        LOG_EVENT(LogLevel::ERROR, "upload.exception", {{"file", file.filename}, {"error", failure}});
        setFileStatus(file.id, "pending", "", "");
        endTransfer("Exception during upload: " + failure);
    }
    {
        std::lock_guard<std::mutex> lock(inFlightMutex);
        inFlightFileId.clear();
        inFlightSessionId.clear();
        cancelRequested = false;
    }
    LOG_EVENT(LogLevel::INFO, "upload.file_done",
              {{"file", file.filename}, {"type", file.file_type}, {"result", ok ? "ok" : "failed"}});
    lastActivityMs = nowMs();

    const auto row = stateStore->getFile(file.id);
    if (fileDoneCallback) fileDoneCallback(file.file_path, row ? row->s3_key : std::string(), ok);
    if (ok) {
        const auto session = completeSessionIfUploadFinished(file);
        if (session && sessionUploadedCallback) sessionUploadedCallback(*session);
        return true;
    }
    if (row && row->status == "pending" && !attemptRefunded) applyBackoff(*row);
    return false;
}

void CorvantaUploader::applyBackoff(const corvanta::File& row) {
    const int32_t n = std::max<int32_t>(row.retry_count, 1);
    const int64_t delay = backoffSeconds(n, tuning.backoffBaseSeconds);
    const bool persisted = stateStore->setNextAttemptAt(row.id, nowUnixSeconds() + delay);
    LOG_EVENT(LogLevel::INFO, "upload.backoff",
              {{"seconds", std::to_string(delay)},
               {"retry", std::to_string(n)},
               {"file", row.filename},
               {"persisted", flag(persisted)}});
}

bool CorvantaUploader::validateAuthForUpload() {
    const SignInCredentials signIn = credentials ? credentials() : SignInCredentials{};
    const int64_t now = nowUnixSeconds();
    auto refuse = [this](const char* state) {
        std::lock_guard<std::mutex> lock(statusMutex);
        authState = state;
        userId.clear();
    };
    if (signIn.token.empty()) {
        refuse("no_token");
        LOG_EVENT(LogLevel::WARN, "uploader.auth_gate",
                  {{"state", "no_token"}, {"reason", "token_store_empty"}, {"action", "upload_blocked"}});
        return false;
    }
    if (signIn.expiresAtUnix != 0 && now >= signIn.expiresAtUnix) {
        refuse("expired");
        LOG_EVENT(LogLevel::WARN, "uploader.auth_gate",
                  {{"state", "token_expired"},
                   {"expired_seconds_ago", std::to_string(now - signIn.expiresAtUnix)},
                   {"exp", std::to_string(signIn.expiresAtUnix)},
                   {"now", std::to_string(now)},
                   {"action", "upload_blocked"}});
        return false;
    }
    if (signIn.userId.empty()) {
        refuse("no_token");
        LOG_EVENT(LogLevel::ERROR, "uploader.auth_gate",
                  {{"state", "invalid_token"}, {"reason", "jwt_missing_sub_claim"}, {"action", "upload_blocked"}});
        return false;
    }
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        previous = userId;
        userId = signIn.userId;
        authState = "ok";
    }
    // What was recorded while nobody was signed in goes to the first user who is.
    if (stateStore) stateStore->claimUnownedRecordings(signIn.userId);
    if (authOkCallback) authOkCallback(signIn.expiresAtUnix);
    if (previous != signIn.userId) {
        LOG_EVENT(LogLevel::INFO, "uploader.auth_gate",
                  {{"state", "authenticated"},
                   {"user_id", shortId(signIn.userId, 8)},
                   {"token_expires_in_seconds",
                    std::to_string(signIn.expiresAtUnix > 0 ? signIn.expiresAtUnix - now : 0)},
                   {"action", "upload_allowed"}});
    }
    return true;
}

std::optional<corvanta::Session> CorvantaUploader::completeSessionIfUploadFinished(const corvanta::File& file) {
    if (!stateStore) return std::nullopt;
    auto session = stateStore->getSession(file.session_id);
    if (!session || session->status == "failed" || session->status == "completed") return std::nullopt;
    const auto files = stateStore->getFilesForSession(session->id);
    if (files.empty()) return std::nullopt;
    // Complete means every file registered for the session is stored; the
    // metadata sidecar is never registered, so it is not asked for.
    for (const auto& f : files) {
        if (f.status != "uploaded") return std::nullopt;
    }
    if (!stateStore->updateSessionStatus(session->id, "completed", "")) return std::nullopt;
    LOG_EVENT(LogLevel::INFO, "upload.session_uploaded",
              {{"session_id", session->session_id}, {"game", session->game_name}});
    if (auto again = stateStore->getSession(session->id)) return again;
    session->status = "completed";
    return session;
}

// ---- watchdog --------------------------------------------------------------

void CorvantaUploader::watchdogThread() {
    LOG_EVENT(LogLevel::INFO, "uploader.watchdog", {{"status", "started"}});
    while (sleepUnlessStopping(tuning.watchdogInterval)) {
        if (paused || pauseForRecordingHolds()) continue;
        const int64_t last = lastActivityMs;
        if (last == 0) continue;
        const int64_t since = nowMs() - last;
        if (since < tuning.stallThreshold.count()) continue;
        // The store is bound before the threads start and forgotten only
        // after they stopped, so reading the pointer here is safe.
        if (!stateStore) continue;
        const int64_t pending = stateStore->getPendingFileCount();
        if (pending <= 0) continue;
        std::string auth;
        {
            std::lock_guard<std::mutex> lock(statusMutex);
            auth = authState;
        }
        LOG_EVENT(LogLevel::WARN, "uploader.worker.stalled",
                  {{"since_seconds", std::to_string(since / 1000)},
                   {"threshold_seconds", std::to_string(tuning.stallThreshold.count() / 1000)},
                   {"pending_files", std::to_string(pending)},
                   {"is_paused", flag(paused)},
                   {"paused_for_recording", flag(pausedForRecording)},
                   {"auth_state", auth},
                   {"action", "soft_ping_wakeCV"}});
        signalWake();
    }
    LOG_EVENT(LogLevel::INFO, "uploader.watchdog", {{"status", "stopped"}});
}

// ---- status ----------------------------------------------------------------

UploaderStatus CorvantaUploader::getStatus() const {
    UploaderStatus out;
    std::string userIdNow;
    {
        // The worker takes this lock for every chunk it sends: the store's
        // queries below run without it, so a status poll never holds up a PUT.
        std::lock_guard<std::mutex> lock(statusMutex);
        out = status;
        out.isRunning = uploaderRunning;
        out.isPaused = paused;
        out.pausedForRecording = pausedForRecording;
        {
            std::lock_guard<std::mutex> bandwidthLock(bandwidthMutex);
            out.currentBandwidthBps = windowAverageLocked();
        }
        out.authState = authState;
        userIdNow = userId;
    }
    out.pendingFileNames.clear();
    if (initialized && stateStore) {
        out.pendingFiles = stateStore->getPendingFileCount();
        out.waitingForOwner = stateStore->getPendingFileCountOfOthers(out.authState == "ok" ? userIdNow : "");
        out.pendingFileNames = stateStore->getPendingFileNames(20);
        out.pendingSessions = stateStore->getSessionCountByStatus("uploading");
        out.totalUploaded = static_cast<uint64_t>(stateStore->getFileCountByStatus("uploaded"));
        out.totalFailed = static_cast<uint64_t>(stateStore->getFileCountByStatus("failed"));
        out.bytesUploaded = static_cast<uint64_t>(stateStore->getTotalUploadedBytes());
    }
    return out;
}

void CorvantaUploader::setFileStatus(const std::string& fileId, const std::string& st, const std::string& s3Key,
                                     const std::string& reason) {
    if (stateStore) stateStore->updateFileStatus(fileId, st, s3Key, reason);
}

void CorvantaUploader::endTransfer(const std::optional<std::string>& lastError) {
    std::lock_guard<std::mutex> lock(statusMutex);
    status.isUploading = false;
    if (lastError) status.lastError = *lastError;
}

bool CorvantaUploader::settleInterrupted(const corvanta::File& file, const std::optional<std::string>& lastError) {
    refundRetryAttempt(file.id);
    setFileStatus(file.id, cancelRequested ? "paused" : "pending", "", "");
    endTransfer(lastError);
    return false;
}

void CorvantaUploader::setProgress(uint64_t bytesDone, uint64_t total) {
    std::lock_guard<std::mutex> lock(statusMutex);
    status.currentFileBytesUploaded = bytesDone;
    status.currentFileProgress = total == 0 ? 0 : static_cast<int32_t>(bytesDone * 100 / total);
}

bool CorvantaUploader::finalAttempt(const std::string& fileId, int32_t* retryCount) {
    const auto row = stateStore ? stateStore->getFile(fileId) : std::nullopt;
    if (retryCount) *retryCount = row ? row->retry_count : 0;
    return row && row->retry_count >= getConfig().maxRetries;
}

}  // namespace corvanta::service
