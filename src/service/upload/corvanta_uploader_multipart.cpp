// Files of one part size or more: the cloud API opens an upload id, each part
// goes up with its own presigned PUT (up to six attempts), and the API joins
// the parts by number and ETag. One kept-alive connection serves every part
// while the storage host stays the same. Runs on the worker thread only.
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "service/upload/corvanta_uploader.h"
#include "util/logger.h"

namespace corvanta::service {

using util::LogLevel;
namespace fs = std::filesystem;

namespace {

constexpr int kPartAttempts = 6;

}  // namespace

namespace corvanta_uploader_detail {

int64_t partRetryUnits(int attempt) { return std::min<int64_t>(int64_t{1} << (attempt - 1), 60); }

uint64_t partCount(uint64_t fileSize, uint64_t partSize) {
    return partSize == 0 ? 0 : (fileSize + partSize - 1) / partSize;
}

std::pair<uint64_t, uint64_t> partRange(uint64_t fileSize, uint64_t partSize, uint64_t partNumber) {
    const uint64_t offset = (partNumber - 1) * partSize;
    return {offset, std::min(fileSize - offset, partSize)};
}

}  // namespace corvanta_uploader_detail

using namespace corvanta_uploader_detail;

MultipartHttpSession::MultipartHttpSession() = default;
MultipartHttpSession::~MultipartHttpSession() { close(); }

void MultipartHttpSession::close() {
    watch.reset();
    client.reset();
}

httplib::SSLClient& MultipartHttpSession::ensure(const std::string& newHost, int newPort,
                                                 const UploaderTuning& tuning) {
    if (client && host == newHost && port == newPort) return *client;
    close();
    client = std::make_unique<httplib::SSLClient>(newHost, newPort);
    if (guard) watch = std::make_unique<ConnectionGuard::Watch>(*guard, *client);
    configurePutClient(*client, tuning);
    client->set_keep_alive(true);
    // The last segment of each part would otherwise wait for the storage's
    // delayed acknowledgement before the part's answer can come.
    client->set_tcp_nodelay(true);
    host = newHost;
    port = newPort;
    return *client;
}

bool CorvantaUploader::uploadMultipart(const corvanta::File& file, const std::string& s3Key,
                                       const std::string& contentType, const std::string& filePath,
                                       uint64_t fileSize) {
    const uint64_t partSize = tuning.partSizeBytes;
    const uint64_t parts = partCount(fileSize, partSize);
    LOG_EVENT(LogLevel::INFO, "upload.multipart_start",
              {{"file", file.filename},
               {"s3_key", s3Key},
               {"size_bytes", std::to_string(fileSize)},
               {"parts", std::to_string(parts)},
               {"part_size", std::to_string(partSize)}});

    // A counted failure: "failed" with the reason at the last allowed
    // attempt, otherwise back to "pending" for the worker's back-off.
    auto settle = [&](const std::string& reason, const std::string& lastError) {
        if (finalAttempt(file.id)) {
            setFileStatus(file.id, "failed", "", reason);
        } else {
            setFileStatus(file.id, "pending", "", "");
        }
        endTransfer(lastError);
    };

    const MultipartCreateResponse created = apiClient->createMultipartUpload(s3Key, contentType);
    // A stop cut the call short: no upload id to abandon, no attempt spent.
    if (!created.success && transferInterrupted()) return settleInterrupted(file);
    if (!created.success) {
        LOG_EVENT(LogLevel::ERROR, "upload.multipart_create_failed",
                  {{"file", file.filename}, {"error", created.error}, {"error_code", created.code}});
        settle(reasonWithCode("multipart_create_failed", created.code), "Multipart create failed: " + created.error);
        return false;
    }
    const std::string uploadId = created.upload_id;
    LOG_EVENT(LogLevel::INFO, "upload.multipart_created", {{"file", file.filename}, {"upload_id", shortId(uploadId, 16)}});

    std::vector<std::pair<int, std::string>> done;
    MultipartHttpSession session;
    session.guard = &connections;
    uint64_t bytesDone = 0;
    // The upload id stays open on the storage side until it is completed or
    // aborted; every way out below settles it, an exception included.
    bool open = true;
    auto abandon = [&] {
        if (!open) return;
        open = false;
        abortMultipart(s3Key, uploadId);
    };

    // A pause, session pause or stop: the upload is abandoned and the attempt
    // does not count, whether it came between parts or in the middle of one.
    auto cancelled = [&](uint64_t partNumber) {
        LOG_EVENT(LogLevel::WARN, "upload.multipart_cancelled",
                  {{"file", file.filename},
                   {"upload_id", shortId(uploadId, 16)},
                   {"parts_completed", std::to_string(partNumber - 1)},
                   {"total_parts", std::to_string(parts)},
                   {"reason", stopping() ? "stopping" : "paused"}});
        abandon();
        return settleInterrupted(file, "Upload paused");
    };
    auto fileMissing = [&] {
        LOG_EVENT(LogLevel::ERROR, "upload.file_missing",
                  {{"file", file.filename}, {"path", filePath}, {"file_id", file.id}});
        abandon();
        setFileStatus(file.id, "failed", "", "file_missing");
        endTransfer("File does not exist: " + filePath);
        return false;
    };
    auto fileShrank = [&](uint64_t partNumber) {
        LOG_EVENT(LogLevel::ERROR, "upload.multipart_part_failed",
                  {{"file", file.filename},
                   {"part", std::to_string(partNumber)},
                   {"total_parts", std::to_string(parts)},
                   {"reason", "file_truncated"}});
        abandon();
        settle("file_truncated", "File shrank while it was being sent");
        return false;
    };

    try {
        for (uint64_t n = 1; n <= parts; ++n) {
            if (transferInterrupted()) return cancelled(n);
            const auto [offset, size] = partRange(fileSize, partSize, n);
            std::string etag;
            if (uploadPartWithRetry(s3Key, uploadId, static_cast<int>(n), filePath, offset, size, fileSize,
                                    bytesDone, etag, session)) {
                done.emplace_back(static_cast<int>(n), etag);
                bytesDone += size;
                continue;
            }
            if (transferInterrupted()) return cancelled(n);
            // A file gone before a part's bytes were read is missing; one
            // deleted after every part went is stored as it was read.
            if (lastPartOutcome == PartOutcome::FileMissing) return fileMissing();
            if (lastPartOutcome == PartOutcome::FileChanged) return fileShrank(n);
            LOG_EVENT(LogLevel::ERROR, "upload.multipart_part_failed",
                      {{"file", file.filename}, {"part", std::to_string(n)}, {"total_parts", std::to_string(parts)}});
            abandon();
            settle(reasonWithNumber("multipart_part_failed", static_cast<int>(n)),
                   "Multipart part " + std::to_string(n) + " failed");
            return false;
        }

        const MultipartCompleteResponse completed = apiClient->completeMultipartUpload(s3Key, uploadId, done);
        // A stop cut the call short; whether the parts were joined is unknown,
        // so the upload is abandoned and the file goes up again next time.
        if (!completed.success && transferInterrupted()) return cancelled(parts + 1);
        if (completed.success) {
            open = false;
            // Every part went in full: the object holds the file's size at the
            // start of the attempt, which counts.
            if (stateStore) stateStore->markFileUploaded(file.id, s3Key, static_cast<int64_t>(bytesDone));
            LOG_EVENT(LogLevel::INFO, "upload.multipart_ok",
                      {{"file", file.filename},
                       {"s3_key", s3Key},
                       {"size_bytes", std::to_string(fileSize)},
                       {"parts", std::to_string(parts)},
                       {"etag", completed.etag}});
            recordBandwidth(fileSize);
            {
                std::lock_guard<std::mutex> lock(statusMutex);
                status.isUploading = false;
                status.currentFileBytesUploaded = fileSize;
                status.currentFileProgress = 100;
                status.lastUploadTime =
                    std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            }
            LOG_EVENT(LogLevel::INFO, "upload.multipart_teardown_start", {{"file", file.filename}});
            session.close();
            LOG_EVENT(LogLevel::INFO, "upload.multipart_teardown_done", {{"file", file.filename}});
            return true;
        }
        LOG_EVENT(LogLevel::ERROR, "upload.multipart_complete_failed",
                  {{"file", file.filename},
                   {"upload_id", shortId(uploadId, 16)},
                   {"error", completed.error},
                   {"error_code", completed.code}});
        if (finalAttempt(file.id)) {
            abandon();
            setFileStatus(file.id, "failed", "", reasonWithCode("multipart_complete_failed", completed.code));
        } else {
            // Left open: the next attempt starts a new upload from part 1.
            open = false;
            setFileStatus(file.id, "pending", "", "");
        }
        endTransfer("Multipart complete failed: " + completed.error);
        return false;
    } catch (...) {
        // The worker loop settles the file; the upload id must not outlive
        // the attempt, as it does not after a failed part.
        try {
            abandon();
        } catch (...) {
        }
        throw;
    }
}

bool CorvantaUploader::uploadPartWithRetry(const std::string& s3Key, const std::string& uploadId, int partNumber,
                                           const std::string& filePath, uint64_t offset, uint64_t partSize,
                                           uint64_t fileSize, uint64_t bytesBefore, std::string& etag,
                                           MultipartHttpSession& session) {
    if (stopping()) {
        lastPartOutcome = PartOutcome::Interrupted;
        return false;
    }
    for (int attempt = 1; attempt <= kPartAttempts; ++attempt) {
        if (transferInterrupted()) {
            lastPartOutcome = PartOutcome::Interrupted;
            return false;
        }
        if (attempt > 1) {
            const int64_t units = partRetryUnits(attempt);
            LOG_EVENT(LogLevel::INFO, "upload.part_retry",
                      {{"part", std::to_string(partNumber)},
                       {"attempt", std::to_string(attempt)},
                       {"max_attempts", std::to_string(kPartAttempts)},
                       {"backoff_sec", std::to_string(units)}});
            sleepUnlessStopping(units * tuning.partRetryUnit);
            if (transferInterrupted()) {
                lastPartOutcome = PartOutcome::Interrupted;
                return false;
            }
        }
        const PartOutcome outcome = sendPart(s3Key, uploadId, partNumber, attempt, filePath, offset, partSize,
                                             fileSize, bytesBefore, etag, session);
        lastPartOutcome = outcome;
        if (outcome == PartOutcome::Sent) return true;
        // Another attempt cannot bring back a file that is gone or shorter.
        if (outcome == PartOutcome::FileMissing || outcome == PartOutcome::FileChanged) return false;
        if (stopping()) {
            lastPartOutcome = PartOutcome::Interrupted;
            return false;
        }
    }
    lastPartOutcome = PartOutcome::Failed;
    return false;
}

CorvantaUploader::PartOutcome CorvantaUploader::sendPart(const std::string& s3Key, const std::string& uploadId,
                                                         int partNumber, int attempt, const std::string& filePath,
                                                         uint64_t offset, uint64_t partSize, uint64_t fileSize,
                                                         uint64_t bytesBefore, std::string& etag,
                                                         MultipartHttpSession& session) {
    const std::string part = std::to_string(partNumber);
    const std::string attemptText = std::to_string(attempt);
    const MultipartPartUrlResponse url = apiClient->getPartUploadUrl(s3Key, uploadId, partNumber);
    if (!url.success) {
        LOG_EVENT(LogLevel::WARN, "upload.part_url_failed", {{"part", part}, {"attempt", attemptText}, {"error", url.error}});
        return PartOutcome::Failed;
    }
    PresignedTarget target;
    if (!splitPresignedUrl(url.presigned_url, target)) {
        LOG_EVENT(LogLevel::WARN, "upload.part_url_invalid", {{"part", part}, {"attempt", attemptText}});
        return PartOutcome::Failed;
    }
    // The same file the attempt began with, never through a link: another in
    // its place since is not the recording.
    const int fd = ::open(filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ELOOP)) return PartOutcome::FileMissing;
    if (fd < 0) {
        LOG_EVENT(LogLevel::WARN, "upload.part_file_open_failed", {{"part", part}, {"attempt", attemptText}});
        return PartOutcome::Failed;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_dev) != sendingDevice ||
        static_cast<uint64_t>(info.st_ino) != sendingInode)
        return PartOutcome::FileMissing;
    try {
        httplib::SSLClient& client = session.ensure(target.host, target.port, tuning);
        uint64_t partSent = 0;
        bool truncated = false;
        const auto provider = bodySource(fd, offset, bytesBefore, fileSize, partSent, truncated);
        const auto result = client.Put(target.target, partSize, provider, "application/octet-stream");
        if (!result) {
            LOG_EVENT(LogLevel::WARN, "upload.part_put_failed",
                      {{"part", part}, {"attempt", attemptText}, {"reason", truncated ? "file_truncated" : "no_http_response"}});
            return truncated ? PartOutcome::FileChanged : PartOutcome::Failed;
        }
        if (result->status < 200 || result->status > 299) {
            LOG_EVENT(LogLevel::WARN, "upload.part_put_failed",
                      {{"part", part}, {"attempt", attemptText}, {"http_status", std::to_string(result->status)}});
            return PartOutcome::Failed;
        }
        if (!result->has_header("ETag")) {
            LOG_EVENT(LogLevel::WARN, "upload.part_no_etag", {{"part", part}, {"attempt", attemptText}});
            return PartOutcome::Failed;
        }
        etag = result->get_header_value("ETag");
        LOG_EVENT(LogLevel::INFO, "upload.part_ok",
                  {{"part", part}, {"size_bytes", std::to_string(partSize)}, {"etag", etag}});
        return PartOutcome::Sent;
    } catch (const std::exception& e) {
        LOG_EVENT(LogLevel::WARN, "upload.part_exception", {{"part", part}, {"attempt", attemptText}, {"error", e.what()}});
        return PartOutcome::Failed;
    }
}

void CorvantaUploader::abortMultipart(const std::string& s3Key, const std::string& uploadId) {
    LOG_EVENT(LogLevel::WARN, "upload.multipart_aborting", {{"s3_key", s3Key}, {"upload_id", shortId(uploadId, 16)}});
    // While the worker stops, the abort is still sent, but a silent cloud API
    // may hold the stop for a second at most.
    const MultipartAbortResponse response = stopping()
                                                ? apiClient->abortMultipartUploadWithin(s3Key, uploadId, 1)
                                                : apiClient->abortMultipartUpload(s3Key, uploadId);
    if (response.success) {
        LOG_EVENT(LogLevel::INFO, "upload.multipart_aborted", {{"s3_key", s3Key}});
    } else {
        LOG_EVENT(LogLevel::WARN, "upload.multipart_abort_failed",
                  {{"s3_key", s3Key}, {"error", response.error}, {"note", "S3 lifecycle will clean up after 7 days"}});
    }
}

}  // namespace corvanta::service
