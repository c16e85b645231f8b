#pragma once
// The cloud API client: presigned object-storage URLs, the API side of a
// multipart upload and the two recording-session notifications. Every call is
// one HTTPS POST of a JSON object to a fixed path under the configured
// endpoint, with the user's sign-in token as bearer token; every answer comes
// back as a plain record. It never throws, never retries and keeps no
// connection between calls.
//
// Threads: any thread may call any operation, also at the same time. `mutex`
// guards the endpoint, the timeout and the initialised flag, and is held only
// while they are read or replaced, never during a request. A connection
// guard, when given, can end every request at once from another thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/upload/sign_in_credentials.h"

namespace httplib {
enum class Error;
}

namespace corvanta::service {

class ConnectionGuard;

namespace presigned_url_client_detail {

// How one request may differ from the client's settings.
struct CallLimits {
    ConnectionGuard* guard = nullptr;  // watches the request when set
    int32_t timeoutSeconds = 0;        // 0: the configured time-out
};

}  // namespace presigned_url_client_detail

struct PresignedConfig {
    std::string apiEndpoint;  // "http(s)://host[:port][base path]"
    int32_t timeoutSeconds = 15;
};

// Every record begins with success, error (one English line) and code (a
// machine-readable word); the rest is read from a 2xx answer only.
struct PresignedUrlResponse {
    bool success = false;
    std::string error;
    std::string code;
    std::string presigned_url;
    std::string user_id;
    std::string s3_bucket;
    std::string s3_region;
    int32_t expires_in = 0;
};

struct MultipartCreateResponse {
    bool success = false;
    std::string error;
    std::string code;
    std::string upload_id;
    std::string s3_key;
};

struct MultipartPartUrlResponse {
    bool success = false;
    std::string error;
    std::string code;
    std::string presigned_url;
    int32_t part_number = 0;
    int32_t expires_in = 0;
};

struct MultipartCompleteResponse {
    bool success = false;
    std::string error;
    std::string code;
    std::string s3_key;
    std::string etag;
};

struct MultipartAbortResponse {
    bool success = false;
    std::string error;
    std::string code;
};

struct SessionEndedResponse {
    bool success = false;
    std::string error;
    std::string code;
};

// Sent as the caller filled them; every member is named after its JSON key.
struct SessionStartedNotification {
    std::string session_id;
    std::string game_name;
    std::string game_slug;
    std::string lobby_id;
    std::string recording_started_at;
    std::string mode;
    std::string core_version;
    std::string installer_version;
    std::string ui_version;
};

struct SessionEndedNotification {
    std::string session_id;
    std::string game_name;
    std::string game_slug;
    std::string lobby_id;
    std::string recording_started_at;
    std::string recording_ended_at;
    int64_t duration_seconds = -1;  // negative: not sent
    std::string uploadability_status;
    std::string block_reason;
    std::string status;
    bool transcript_expected = false;
    std::string mode;
    std::string core_version;
    std::string installer_version;
    std::string ui_version;
};

class PresignedUrlClient {
public:
    // `guard` (may be null) watches every request but the bounded abort
    // below; it must outlive the client.
    explicit PresignedUrlClient(SignInCredentialsSource credentials = {}, ConnectionGuard* guard = nullptr);
    ~PresignedUrlClient();
    PresignedUrlClient(const PresignedUrlClient&) = delete;
    PresignedUrlClient& operator=(const PresignedUrlClient&) = delete;

    // Succeeds once; the endpoint's form is checked only by each request.
    bool initialize(const PresignedConfig& config, std::string& error);
    // Only the compiled cloud API origin is accepted, byte for byte.
    bool updateApiEndpoint(const std::string& endpoint, std::string& error);
    bool isInitialized() const;
    std::optional<PresignedConfig> configSnapshot() const;
    // Back to not initialised; a request already under way finishes.
    void shutdown();

    PresignedUrlResponse getUploadUrl(const std::string& s3Key, const std::string& contentType);
    PresignedUrlResponse getDownloadUrl(const std::string& s3Key);
    PresignedUrlResponse getHeadUrl(const std::string& s3Key);
    PresignedUrlResponse makeRequest(const std::string& s3Key, const std::string& action,
                                     const std::string& contentType);

    MultipartCreateResponse createMultipartUpload(const std::string& s3Key, const std::string& contentType);
    MultipartPartUrlResponse getPartUploadUrl(const std::string& s3Key, const std::string& uploadId,
                                              int32_t partNumber);
    MultipartCompleteResponse completeMultipartUpload(const std::string& s3Key, const std::string& uploadId,
                                                      const std::vector<std::pair<int, std::string>>& parts);
    MultipartAbortResponse abortMultipartUpload(const std::string& s3Key, const std::string& uploadId);
    // The abort a stop still sends: the guard does not cut it, and
    // `timeoutSeconds` bounds connecting, each read and each write instead
    // of the configured time-out.
    MultipartAbortResponse abortMultipartUploadWithin(const std::string& s3Key, const std::string& uploadId,
                                                      int32_t timeoutSeconds);

    bool notifySessionStarted(const SessionStartedNotification& notification);
    SessionEndedResponse notifySessionEnded(const SessionEndedNotification& notification);

private:
    MultipartAbortResponse abortUpload(const std::string& s3Key, const std::string& uploadId,
                                       const presigned_url_client_detail::CallLimits& limits);

    SignInCredentialsSource credentials;
    ConnectionGuard* const guard;
    mutable std::mutex mutex;
    std::string apiEndpoint;
    int32_t timeoutSeconds = 15;
    bool initialized = false;
};

// True only for the compiled default cloud API origin, byte for byte.
bool isTrustedCredentialBearingApiOrigin(const std::string& candidate);

namespace presigned_url_client_detail {

// "^(https?)://([^/:]+)(?::(\d+))?(.*)$"; the port defaults to 443 for
// "https" and 80 otherwise. Outputs are untouched when it does not match.
bool parseEndpoint(const std::string& endpoint, std::string& scheme, std::string& host, int32_t& port,
                   std::string& basePath);
// The stored token, or "" after logging "auth.token_read" for `context`.
std::string readAuthToken(const SignInCredentialsSource& credentials, const char* context);
std::string httpErrorString(httplib::Error error);

}  // namespace presigned_url_client_detail

}  // namespace corvanta::service
