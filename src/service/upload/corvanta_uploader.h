#pragma once
// The upload worker: moves finished recordings from the state store to
// object storage, one file at a time, through presigned URLs that the cloud
// API issues against the user's sign-in token. A recording goes to the
// account of the user who recorded it: only files of the signed-in user's
// recordings are taken (those recorded while nobody was signed in become
// theirs), and others wait for their owner. A file is opened without
// following a link at its path, and a video is sent only while it carries
// its recording's identity and secret. Files of 100 MiB or more go up
// in parts. Attempt counts, back-off times and outcomes live in the store's
// file rows, so they survive a restart; in memory there are only settings,
// the in-flight file and the status of the running transfer.
//
// Threads: the service host's thread calls initialize, start, stop and
// shutdown; the worker "CorvantaUploader" runs the loop, the token gate and
// the transfers; the watchdog "UploaderWatchdog" only reads and wakes; HTTP
// request threads call the control and query operations.
// Locks, never two at once except getStatus (status, then bandwidth, then the
// store's own): `lifecycleMutex` serialises initialize, start, stop and
// shutdown (HTTP actions may ask for them at the same time; the worker never
// takes it); `statusMutex` guards config, status, userId and authState;
// `inFlightMutex` the two in-flight ids; the base's `mutex` the wake flag;
// `bandwidthMutex` the bandwidth window. `connections` watches the sockets of
// every network call (cloud API and storage), so that a stop ends a call
// blocked on a silent peer at once. The flags are atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "service/http/hook_records.h"
#include "service/store/sqlite_state.h"
#include "service/upload/connection_guard.h"
#include "service/upload/presigned_url_client.h"
#include "service/upload/sign_in_credentials.h"
#include "util/worker_thread.h"

namespace httplib {
class DataSink;
class SSLClient;
}

namespace corvanta::service {

struct S3Config {
    std::string apiEndpoint;  // the cloud API base URL
};

// Every wait, timeout and size the pipeline uses. The defaults are the
// production values; tests and the benchmark shrink them.
struct UploaderTuning {
    std::chrono::milliseconds idleWait{5000};            // between passes of the loop
    std::chrono::milliseconds gateRefusedWait{30000};    // after a refused token check
    std::chrono::milliseconds authRejectedWait{60000};   // after the cloud API refused the user
    std::chrono::milliseconds watchdogInterval{30000};
    std::chrono::milliseconds stallThreshold{120000};    // no progress for this long while files wait
    int64_t backoffBaseSeconds = 30;                     // first back-off; doubles up to 32 times this
    std::chrono::milliseconds partRetryUnit{1000};       // part back-off: min(2^(a-1), 60) units
    std::chrono::milliseconds putConnectTimeout{15000};
    std::chrono::milliseconds putReadTimeout{60000};
    std::chrono::milliseconds putWriteTimeout{60000};
    int32_t apiTimeoutSeconds = 15;
    uint64_t partSizeBytes = 104857600;                  // also the size from which a file goes in parts
};

// The part connection of one multipart transfer: kept alive across parts and
// attempts while the storage host and port stay the same.
struct MultipartHttpSession {
    MultipartHttpSession();
    ~MultipartHttpSession();
    MultipartHttpSession(const MultipartHttpSession&) = delete;
    MultipartHttpSession& operator=(const MultipartHttpSession&) = delete;

    httplib::SSLClient& ensure(const std::string& host, int port, const UploaderTuning& tuning);
    // Drops the connection: the watch first, as it still speaks to its client.
    void close();

    std::unique_ptr<httplib::SSLClient> client;
    std::string host;
    int port = 443;
    // When set, every client made here is watched by it (the uploader's).
    ConnectionGuard* guard = nullptr;
    std::unique_ptr<ConnectionGuard::Watch> watch;  // of `client`, dropped before it
};

namespace corvanta_uploader_detail {

std::string reasonWithCode(const char* name, const std::string& code);
std::string reasonWithNumber(const char* name, int number);

// Milliseconds since the epoch, on the wall clock.
int64_t nowMs();
// "true" or "false", for log fields.
const char* flag(bool value);
// The time-outs of a storage PUT, and the server's certificate checked.
void configurePutClient(httplib::SSLClient& client, const UploaderTuning& tuning);

// The parts of a presigned URL; false when it does not match
// "^(https?)://([^/:]+)(?::(\d+))?(/[^?]*)\?(.*)$" or names a port that is not
// a whole number from 1 to 65535. Without a port: 443. The scheme is not
// consulted: the PUT always speaks TLS.
struct PresignedTarget {
    std::string host;
    int port = 443;
    std::string target;  // path + "?" + query, as signed
};
bool splitPresignedUrl(const std::string& url, PresignedTarget& out);

// What a log line may show of a URL: at most 60 characters, and nothing from
// the query on (it carries the signature).
std::string loggableUrlPrefix(const std::string& url);

// Delay in seconds after a failed attempt: base x 2^min(n-1, 5), n raised to 1.
int64_t backoffSeconds(int32_t attemptsCounted, int64_t baseSeconds);
// Pause before attempt `attempt` (2..6) of a part: min(2^(attempt-1), 60) units.
int64_t partRetryUnits(int attempt);
// The pacing pause after a chunk, 0 when none; pauses of 5 s or more are skipped.
int64_t pacingPauseMs(uint64_t bytesSent, int64_t elapsedMs, uint64_t maxBandwidthBps);
// throttleIfNeeded's sleep: (average / cap) x (bytes x 1000 / cap) ms, at most 5000.
int64_t throttleDelayMs(uint64_t averageBps, uint64_t capBps, uint64_t bytes);
// ceil(size / partSize); and the (offset, size) of part n (from 1).
uint64_t partCount(uint64_t fileSize, uint64_t partSize);
std::pair<uint64_t, uint64_t> partRange(uint64_t fileSize, uint64_t partSize, uint64_t partNumber);

const char* contentTypeForPath(const std::filesystem::path& path);
// "upload" ids and user ids in logs: the first n characters and "...".
std::string shortId(const std::string& id, size_t n);

}  // namespace corvanta_uploader_detail

class CorvantaUploader : public util::WorkerThread {
public:
    explicit CorvantaUploader(SignInCredentialsSource credentials = {}, UploaderTuning tuning = {});
    ~CorvantaUploader() override;

    // Lifecycle (the service host's thread, and the uploader action hook).
    bool initialize(const S3Config& config, corvanta::SQLiteState& store, std::string& error);
    // Starts the worker and the watchdog (the base's start is not for callers).
    bool start(std::string& error);
    void stop();
    void shutdown();

    // Control and queries, from any thread.
    void pause();
    void resume();
    void wakeUp();
    void onSessionPaused(const std::string& sessionId);
    int retryFailed();
    // Acts on a change only; the same state again does nothing.
    void setRecordingActive(bool active);
    bool shouldPauseForRecording() const;
    UploaderConfig getConfig() const;
    void updateConfig(const UploaderConfig& config);
    UploaderStatus getStatus() const;
    uint64_t getCurrentBandwidthBps() const;
    std::string getUserId() const;
    bool isInitialized() const { return initialized; }
    bool notifySessionStarted(const SessionStartedNotification& notification);
    bool notifySessionEnded(const SessionEndedNotification& notification);
    bool updatePresignedApiEndpoint(const std::string& endpoint, std::string& error);

    // Used by the transfers.
    void refundRetryAttempt(const std::string& fileId);
    void recordBandwidth(uint64_t bytes);
    void throttleIfNeeded(uint64_t bytes);
    // What the readiness check found; the transfer acts on it, the log on the reason.
    enum class FileReadiness { Ready, Missing, Unreadable, WrittenTooRecently, VideoTooSmall };
    // True when the file may go up now; otherwise `reason` says why in words
    // and `readiness`, when given, which of the cases it is.
    bool isFileReadyForUpload(const std::filesystem::path& path, std::string& reason,
                              FileReadiness* readiness = nullptr);

    // One attempt of one file (the worker thread only).
    bool uploadSingleFile(const corvanta::File& file);
    std::string generateS3Key(const corvanta::File& file);
    bool uploadMultipart(const corvanta::File& file, const std::string& s3Key, const std::string& contentType,
                         const std::string& filePath, uint64_t fileSize);
    bool uploadPartWithRetry(const std::string& s3Key, const std::string& uploadId, int partNumber,
                             const std::string& filePath, uint64_t offset, uint64_t partSize, uint64_t fileSize,
                             uint64_t bytesBefore, std::string& etag, MultipartHttpSession& session);
    void abortMultipart(const std::string& s3Key, const std::string& uploadId);

    // Not installed by the service; every call site skips an empty hook.
    std::function<void(const std::string& filePath, const std::string& s3Key, bool success)> fileDoneCallback;
    std::function<void(const corvanta::Session& session)> sessionUploadedCallback;
    std::function<void(const std::string& code, const std::string& error)> authRejectedCallback;
    std::function<void(int64_t expiresAtUnix)> authOkCallback;

    // The fileStabilitySeconds a settings update may ask for at most: the
    // worker sleeps that long on a file written too recently.
    static constexpr uint32_t kMaxFileStabilitySeconds = 600;

protected:
    void run() override;
    void on_stop_requested() override;

private:
    // Why the part loop gave up on a part, beyond "all attempts failed".
    enum class PartOutcome { Sent, Failed, Interrupted, FileChanged, FileMissing };

    void stopLocked();
    void watchdogThread();
    bool validateAuthForUpload();
    std::optional<corvanta::Session> completeSessionIfUploadFinished(const corvanta::File& file);
    // One pick of the loop: attempt, outcome, back-off. False when no file was due.
    bool processNextFile();
    void applyBackoff(const corvanta::File& picked);

    // Ends at the deadline, on stop, or on a wake-up (also one signalled
    // since the last wait). True unless a stop was requested.
    bool waitForWake(std::chrono::milliseconds duration);
    // Ends at the deadline or on stop only.
    bool sleepUnlessStopping(std::chrono::milliseconds duration);
    void signalWake();

    bool stopping() const { return stop_requested.load(); }
    bool pauseForRecordingHolds() const;
    bool transferInterrupted() const;
    bool finalAttempt(const std::string& fileId, int32_t* retryCount = nullptr);
    void setFileStatus(const std::string& fileId, const std::string& status, const std::string& s3Key,
                       const std::string& reason);
    void endTransfer(const std::optional<std::string>& lastError);
    // A pause, session pause or stop ended the attempt: it does not count,
    // and the file waits "paused" or "pending"; `lastError`, when given,
    // becomes the status's. Always false.
    bool settleInterrupted(const corvanta::File& file, const std::optional<std::string>& lastError = std::nullopt);
    void setProgress(uint64_t bytesDone, uint64_t total);
    // What a PUT of `length` bytes sends: `fd` read from `base`, paced by the
    // bandwidth cap, ended by a pause or stop. `sent` counts the bytes and
    // the progress shows `progressBase + sent` of `total`; `truncated` tells
    // a file that ended early from an interruption.
    std::function<bool(size_t, size_t, httplib::DataSink&)> bodySource(int fd, uint64_t base, uint64_t progressBase,
                                                                        uint64_t total, uint64_t& sent,
                                                                        bool& truncated);
    uint64_t windowAverageLocked() const;
    PartOutcome sendPart(const std::string& s3Key, const std::string& uploadId, int partNumber, int attempt,
                         const std::string& filePath, uint64_t offset, uint64_t partSize, uint64_t fileSize,
                         uint64_t bytesBefore, std::string& etag, MultipartHttpSession& session);

    const SignInCredentialsSource credentials;
    const UploaderTuning tuning;
    std::mutex lifecycleMutex;

    UploaderConfig config;
    std::string userId;
    // Bound before the threads start, forgotten only after they stopped;
    // requests may come meanwhile (a store that opened late), and read it
    // only once `initialized` says it is bound.
    corvanta::SQLiteState* stateStore = nullptr;
    // Before the API client, which holds on to it.
    ConnectionGuard connections;
    std::unique_ptr<PresignedUrlClient> apiClient;

    std::atomic<bool> initialized{false};
    std::atomic<bool> uploaderRunning{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> recordingActive{false};
    std::atomic<bool> pausedForRecording{false};
    std::atomic<bool> cancelRequested{false};

    std::mutex inFlightMutex;
    std::string inFlightFileId;
    std::string inFlightSessionId;

    std::thread watchdog;

    mutable std::mutex statusMutex;

    // The file the attempt in hand sends, as its first open found it: each
    // later open (a part) must find the same file. Worker thread only.
    uint64_t sendingDevice = 0;
    uint64_t sendingInode = 0;

    std::atomic<int64_t> lastActivityMs{0};
    bool attemptRefunded = false;             // worker thread only
    PartOutcome lastPartOutcome = PartOutcome::Sent;  // worker thread only

    UploaderStatus status;

    mutable std::mutex bandwidthMutex;
    std::deque<std::pair<int64_t, uint64_t>> bandwidthSamples;  // {steady ns, bytes}, oldest first

    std::string authState = "ok";
    bool authRejectionReported = false;  // worker thread only
};

}  // namespace corvanta::service
