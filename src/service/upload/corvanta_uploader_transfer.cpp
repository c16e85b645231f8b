// One attempt of one file: the sidecar gate, readiness, the object key, the
// presigned URL and one streamed PUT over TLS. Large files continue in
// corvanta_uploader_multipart.cpp. Runs on the worker thread only.
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <regex>
#include <vector>

#include "app/encode/hybrid_mp4_muxer.h"
#include "service/upload/corvanta_uploader.h"
#include "util/logger.h"
#include "util/string_util.h"

namespace corvanta::service {

using util::LogLevel;
namespace fs = std::filesystem;

namespace {

constexpr size_t kChunkBytes = 65536;

bool isCredentialRejection(const std::string& code) {
    return code == "AUTH_FAILED" || code == "USER_NOT_FOUND" || code == "USER_SUSPENDED";
}

}  // namespace

namespace corvanta_uploader_detail {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* flag(bool value) { return value ? "true" : "false"; }

static void setTimeout(httplib::SSLClient& client, void (httplib::ClientImpl::*setter)(time_t, time_t),
                std::chrono::milliseconds timeout) {
    (client.*setter)(static_cast<time_t>(timeout.count() / 1000), static_cast<time_t>(timeout.count() % 1000) * 1000);
}

void configurePutClient(httplib::SSLClient& client, const UploaderTuning& tuning) {
    setTimeout(client, &httplib::ClientImpl::set_connection_timeout, tuning.putConnectTimeout);
    setTimeout(client, &httplib::ClientImpl::set_read_timeout, tuning.putReadTimeout);
    setTimeout(client, &httplib::ClientImpl::set_write_timeout, tuning.putWriteTimeout);
    client.enable_server_certificate_verification(true);
}

bool splitPresignedUrl(const std::string& url, PresignedTarget& out) {
    static const std::regex pattern(R"(^(https?)://([^/:]+)(?::(\d+))?(/[^?]*)\?(.*)$)", std::regex::ECMAScript);
    std::smatch m;
    if (!std::regex_match(url, m, pattern)) return false;
    int port = 443;
    if (m[3].matched) {
        // A port the URL names but that cannot be one makes the URL
        // malformed, rather than sending the file somewhere else.
        port = util::StringUtil::parsePort(m[3].str(), -1);
        if (port < 0) return false;
    }
    out.host = m[2].str();
    out.port = port;
    out.target = m[4].str() + "?" + m[5].str();
    return true;
}

std::string loggableUrlPrefix(const std::string& url) {
    return url.substr(0, std::min(url.find('?'), size_t{60}));
}

int64_t pacingPauseMs(uint64_t bytesSent, int64_t elapsedMs, uint64_t maxBandwidthBps) {
    if (maxBandwidthBps == 0 || elapsedMs < 1) return 0;
    const auto allowed = static_cast<unsigned __int128>(elapsedMs) * maxBandwidthBps / 1000;
    if (bytesSent <= allowed) return 0;
    const auto pause = (static_cast<unsigned __int128>(bytesSent) - allowed) * 1000 / maxBandwidthBps;
    return pause >= 1 && pause < 5000 ? static_cast<int64_t>(pause) : 0;
}

const char* contentTypeForPath(const fs::path& path) {
    const std::string ext = util::StringUtil::toLowerCase(path.extension().string());
    if (ext == ".mp4") return "video/mp4";
    if (ext == ".csv") return "text/csv";
    if (ext == ".json") return "application/json";
    return "application/octet-stream";
}

}  // namespace corvanta_uploader_detail

using namespace corvanta_uploader_detail;

std::function<bool(size_t, size_t, httplib::DataSink&)> CorvantaUploader::bodySource(int fd, uint64_t base,
                                                                                       uint64_t progressBase,
                                                                                       uint64_t total, uint64_t& sent,
                                                                                       bool& truncated) {
    const uint64_t maxBandwidth = getConfig().maxBandwidthBps;
    const auto started = std::chrono::steady_clock::now();
    return [this, fd, base, progressBase, total, &sent, &truncated, maxBandwidth, started](
               size_t offset, size_t length, httplib::DataSink& sink) -> bool {
        if (transferInterrupted()) return false;
        std::vector<char> buffer(kChunkBytes);
        uint64_t at = base + offset;
        size_t remaining = length;
        while (remaining > 0) {
            if (transferInterrupted()) return false;
            lastActivityMs = nowMs();
            const ssize_t got = ::pread(fd, buffer.data(), std::min(kChunkBytes, remaining), static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) {
                // Fewer bytes than announced: the file shrank. Asking again
                // would only find the same end.
                if (!transferInterrupted()) truncated = true;
                return false;
            }
            if (!sink.write(buffer.data(), static_cast<size_t>(got))) return false;
            at += static_cast<uint64_t>(got);
            sent += static_cast<uint64_t>(got);
            remaining -= static_cast<size_t>(got);
            setProgress(progressBase + sent, total);
            if (maxBandwidth != 0) {
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                        .count();
                const int64_t pause = pacingPauseMs(sent, elapsed, maxBandwidth);
                if (pause > 0) sleepUnlessStopping(std::chrono::milliseconds(pause));
            }
        }
        return true;
    };
}

std::string CorvantaUploader::generateS3Key(const corvanta::File& file) {
    const std::string signedIn = getUserId();
    if (signedIn.empty()) {
        LOG_EVENT(LogLevel::ERROR, "upload.s3_key_prefix", {{"error", "user_id not set, cannot build s3_key"}});
        return {};
    }
    const auto session = stateStore ? stateStore->getSessionForFile(file.id) : std::nullopt;
    // Under the account of the user who recorded it (the one signed in, as
    // only their recordings are taken).
    const std::string user = session && !session->owner_id.empty() ? session->owner_id : signedIn;
    const std::string slug = session && !session->game_slug.empty() ? session->game_slug : "unknown";
    const std::string folder =
        session ? session->session_id : fs::path(file.file_path).parent_path().filename().string();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char month[16], day[16];
    std::snprintf(month, sizeof month, "%02d", local.tm_mon + 1);
    std::snprintf(day, sizeof day, "%02d", local.tm_mday);
    return user + "/" + slug + "/" + std::to_string(local.tm_year + 1900) + "/" + month + "/" + day + "/" + folder +
           "/" + file.filename;
}

bool CorvantaUploader::uploadSingleFile(const corvanta::File& file) {
    // 1. A sidecar goes only after its session's video is stored.
    if (file.file_type == "json" || file.file_type == "csv") {
        bool stored = false, waiting = false, hasVideo = false;
        for (const auto& f : stateStore->getFilesForSession(file.session_id)) {
            if (f.file_type != "mp4") continue;
            hasVideo = true;
            stored = stored || f.status == "uploaded";
            waiting = waiting || f.status == "pending" || f.status == "uploading";
        }
        if (!stored) {
            LOG_EVENT(LogLevel::WARN, "upload.sidecar_blocked",
                      {{"file", file.filename},
                       {"type", file.file_type},
                       {"session_id", file.session_id},
                       {"has_mp4", flag(hasVideo)},
                       {"has_pending_mp4", flag(waiting)},
                       {"action", waiting ? "keep_pending" : "mark_failed"}});
            if (waiting) {
                refundRetryAttempt(file.id);
            } else {
                setFileStatus(file.id, "failed", "",
                              hasVideo ? "sidecar_blocked_mp4_not_uploadable" : "sidecar_blocked_missing_mp4");
            }
            return false;
        }
    }

    // 2. Only the account that recorded it gets it (the pick takes no other
    // user's; the user signed in may have changed since).
    const auto session = stateStore->getSessionForFile(file.id);
    if (session && !session->owner_id.empty() && session->owner_id != getUserId()) {
        refundRetryAttempt(file.id);
        LOG_EVENT(LogLevel::INFO, "upload.waiting_for_owner",
                  {{"file", file.filename}, {"owner", shortId(session->owner_id, 8)}});
        return false;
    }

    // The snapshot describes this file from here on.
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        status.isUploading = true;
        status.currentFile = file.filename;
        status.currentFilePath = file.file_path;
        status.currentFileSize = static_cast<uint64_t>(std::max<int64_t>(file.size_bytes, 0));
        status.currentFileBytesUploaded = 0;
        status.currentFileProgress = 0;
        if (session) {
            status.currentSessionId = session->session_id;
            status.currentFileType = file.file_type;
        }
    }

    // 3. Readiness.
    std::string reason;
    FileReadiness readiness = FileReadiness::Ready;
    if (!isFileReadyForUpload(file.file_path, reason, &readiness)) {
        LOG_EVENT(LogLevel::WARN, "upload.file_not_ready",
                  {{"file", file.filename}, {"reason", reason}, {"required", file.is_required ? "1" : "0"}});
        if (readiness == FileReadiness::VideoTooSmall) {
            LOG_EVENT(LogLevel::WARN, "upload.file_discarded",
                      {{"file", file.filename}, {"reason", "video_too_small"}, {"action", "mark_failed_no_retry"}});
            setFileStatus(file.id, "failed", "", "mp4_too_small");
            stateStore->failPendingSidecarsForSession(file.session_id, "mp4_too_small");
            endTransfer("Discarded small video file");
            return false;
        }
        if (readiness == FileReadiness::WrittenTooRecently) {
            refundRetryAttempt(file.id);
            endTransfer("File not ready: " + reason);
            const uint32_t stability = getConfig().fileStabilitySeconds;
            if (stability != 0) sleepUnlessStopping(std::chrono::seconds(stability));
            return false;
        }
        if (file.is_required) {
            if (finalAttempt(file.id)) {
                LOG_EVENT(LogLevel::ERROR, "upload.max_retries",
                          {{"file", file.filename}, {"retries", std::to_string(getConfig().maxRetries)}});
                setFileStatus(file.id, "failed", "", "file_not_ready_max_retries");
            }
            endTransfer("File not ready: " + reason);
            return false;
        }
        setFileStatus(file.id, "failed", "", "optional_file_not_ready");
        endTransfer("File not ready: " + reason);
        return false;
    }

    // 4. Naming.
    setFileStatus(file.id, "uploading", "", "");
    const std::string key = generateS3Key(file);
    const std::string contentType = contentTypeForPath(file.file_path);

    // 5. The presigned URL.
    PresignedUrlResponse url;
    if (apiClient) {
        url = apiClient->getUploadUrl(key, contentType);
    } else {
        url.error = "Client not initialized";
        url.code = "NOT_INITIALIZED";
    }
    // A stop cuts the call short: that costs no attempt, as for a PUT.
    if (!url.success && transferInterrupted()) return settleInterrupted(file);
    if (!url.success) {
        if (isCredentialRejection(url.code)) {
            refundRetryAttempt(file.id);
            setFileStatus(file.id, "pending", "", "");
            {
                std::lock_guard<std::mutex> lock(statusMutex);
                userId.clear();
                authState = "rejected";
            }
            LOG_EVENT(LogLevel::WARN, "upload.auth_rejected",
                      {{"file", file.filename},
                       {"error_code", url.code},
                       {"error", url.error},
                       {"action", "upload_paused_waiting_for_new_token"}});
            endTransfer("Authentication failed: " + url.error);
            if (!authRejectionReported && authRejectedCallback) {
                authRejectedCallback(url.code, url.error);
                authRejectionReported = true;
            }
            waitForWake(tuning.authRejectedWait);
            return false;
        }
        int32_t retry = 0;
        const bool final = finalAttempt(file.id, &retry);
        LOG_EVENT(LogLevel::ERROR, "upload.presigned_url_failed",
                  {{"file", file.filename},
                   {"s3_key", key},
                   {"error", url.error},
                   {"error_code", url.code},
                   {"retry", std::to_string(retry)},
                   {"max_retries", std::to_string(getConfig().maxRetries)},
                   {"final", flag(final)}});
        setFileStatus(file.id, final ? "failed" : "pending", "",
                      final ? reasonWithCode("presigned_url_failed", url.code) : "");
        endTransfer("Failed to get pre-signed URL: " + url.error);
        return false;
    }
    const std::string localUser = getUserId();
    if (!url.user_id.empty() && url.user_id != localUser) {
        LOG_EVENT(LogLevel::WARN, "upload.user_id_mismatch",
                  {{"local", shortId(localUser, 8)}, {"server", shortId(url.user_id, 8)}});
    }
    authRejectionReported = false;

    // 6. The file itself: opened once, never through a link at its path,
    // and a video only while it is still its recording.
    const fs::path path(file.file_path);
    auto fileMissing = [&] {
        LOG_EVENT(LogLevel::ERROR, "upload.file_missing",
                  {{"file", file.filename}, {"path", file.file_path}, {"file_id", file.id}});
        setFileStatus(file.id, "failed", "", "file_missing");
        endTransfer("File does not exist: " + file.file_path);
        return false;
    };
    auto openFailed = [&] {
        std::error_code gone;
        if (fs::status(path, gone).type() == fs::file_type::not_found) return fileMissing();
        LOG_EVENT(LogLevel::ERROR, "upload.file_open_failed", {{"file", file.filename}, {"path", file.file_path}});
        setFileStatus(file.id, "pending", "", "");
        endTransfer("Failed to open file: " + file.file_path);
        return false;
    };
    const int fd = ::open(file.file_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return fileMissing();
    if (fd < 0 && errno != ELOOP) return openFailed();
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    std::string notIt;
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        notIt = "not a regular file of its own (a link, or something else in its place)";
    } else if (file.file_type == "mp4" && session) {
        // Another recording renamed over it, or a file that names its
        // identity without its secret, is not it.
        const auto issued = stateStore->issuedRecording(session->session_id);
        const std::string secret = issued ? issued->secret : std::string();
        app::encode::RecordingIdentity identity;
        const bool named = app::encode::read_recording_identity(fd, identity);
        if (named ? identity.id != session->session_id || identity.secret != secret : !secret.empty())
            notIt = named ? "it is the recording " + identity.id + " now" : "it names no recording";
    }
    if (!notIt.empty()) {
        LOG_EVENT(LogLevel::ERROR, "upload.file_not_the_recording",
                  {{"file", file.filename}, {"path", file.file_path}, {"file_id", file.id}, {"why", notIt}});
        setFileStatus(file.id, "failed", "", "file_not_the_recording");
        if (file.file_type == "mp4") stateStore->failPendingSidecarsForSession(file.session_id, "file_not_the_recording");
        endTransfer("Not the recording registered: " + file.file_path + " (" + notIt + ")");
        return false;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    sendingDevice = static_cast<uint64_t>(info.st_dev);
    sendingInode = static_cast<uint64_t>(info.st_ino);
    if (size >= tuning.partSizeBytes) return uploadMultipart(file, key, contentType, file.file_path, size);

    // 7. The URL's parts.
    PresignedTarget target;
    if (!splitPresignedUrl(url.presigned_url, target)) {
        LOG_EVENT(LogLevel::ERROR, "upload.invalid_presigned_url",
                  {{"file", file.filename}, {"url_prefix", loggableUrlPrefix(url.presigned_url)}});
        setFileStatus(file.id, "pending", "", "");
        endTransfer("Invalid pre-signed URL format");
        return false;
    }

    // 8 to 10. The PUT and its outcome.
    try {
        httplib::SSLClient client(target.host, target.port);
        configurePutClient(client, tuning);

        uint64_t sent = 0;
        bool truncated = false;
        const auto provider = bodySource(fd, 0, 0, size, sent, truncated);
        const auto result = [&] {
            ConnectionGuard::Watch watch(connections, client);
            return client.Put(target.target, size, provider, contentType);
        }();

        if (transferInterrupted()) return settleInterrupted(file);
        recordBandwidth(size);

        if (!result) {
            // `truncated`: the file ended before the announced length, so not
            // every byte went. (Once every byte has gone, the answer alone
            // decides: a file deleted or cut afterwards is stored as it was read.)
            int32_t retry = 0;
            const bool final = finalAttempt(file.id, &retry);
            LOG_EVENT(LogLevel::ERROR, "upload.s3_put_failed",
                      {{"file", file.filename},
                       {"s3_key", key},
                       {"reason", truncated ? "file_truncated" : "no_http_response"},
                       {"retry", std::to_string(retry)},
                       {"max_retries", std::to_string(getConfig().maxRetries)},
                       {"final", flag(final)}});
            setFileStatus(file.id, final ? "failed" : "pending", "",
                          final ? (truncated ? "file_truncated" : "s3_put_no_http_response") : "");
            endTransfer(truncated ? "File shrank while it was being sent" : "HTTP request failed during upload");
            return false;
        }
        const int httpStatus = result->status;
        if (httpStatus >= 200 && httpStatus <= 299) {
            // The object holds the announced length, which counts, not the
            // size the file had when it was registered.
            if (stateStore) stateStore->markFileUploaded(file.id, key, static_cast<int64_t>(size));
            LOG_EVENT(LogLevel::INFO, "upload.s3_put_ok",
                      {{"file", file.filename}, {"s3_key", key}, {"size_bytes", std::to_string(size)}});
            std::lock_guard<std::mutex> lock(statusMutex);
            status.isUploading = false;
            status.currentFileBytesUploaded = size;
            status.currentFileProgress = 100;
            status.lastUploadTime = std::chrono::time_point_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now());
            return true;
        }
        int32_t retry = 0;
        const bool final = finalAttempt(file.id, &retry);
        LOG_EVENT(LogLevel::ERROR, "upload.s3_put_failed",
                  {{"file", file.filename},
                   {"s3_key", key},
                   {"http_status", std::to_string(httpStatus)},
                   {"retry", std::to_string(retry)},
                   {"max_retries", std::to_string(getConfig().maxRetries)},
                   {"final", flag(final)}});
        setFileStatus(file.id, final ? "failed" : "pending", "",
                      final ? reasonWithNumber("s3_put_http_status", httpStatus) : "");
        endTransfer("S3 upload failed - HTTP " + std::to_string(httpStatus));
        return false;
    } catch (const std::exception& e) {
        LOG_EVENT(LogLevel::ERROR, "upload.exception", {{"file", file.filename}, {"error", e.what()}});
        setFileStatus(file.id, "pending", "", "");
        endTransfer(std::string("Exception during upload: ") + e.what());
        return false;
    }
}

}  // namespace corvanta::service
