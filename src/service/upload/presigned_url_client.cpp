#include "service/upload/presigned_url_client.h"

#include <httplib.h>

#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "service/build_config.h"
#include "service/upload/connection_guard.h"
#include "util/logger.h"
#include "util/string_util.h"

namespace corvanta::service {

using nlohmann::json;
using util::LogLevel;

namespace presigned_url_client_detail {

bool parseEndpoint(const std::string& endpoint, std::string& scheme, std::string& host, int32_t& port,
                   std::string& basePath) {
    static const std::regex pattern(R"(^(https?)://([^/:]+)(?::(\d+))?(.*)$)", std::regex::ECMAScript);
    std::smatch m;
    if (!std::regex_match(endpoint, m, pattern)) return false;
    scheme = m[1].str();
    host = m[2].str();
    const int defaultPort = scheme == "https" ? 443 : 80;
    port = m[3].matched ? util::StringUtil::parsePort(m[3].str(), defaultPort) : defaultPort;
    basePath = m[4].str();
    return true;
}

std::string readAuthToken(const SignInCredentialsSource& credentials, const char* context) {
    std::string token = credentials ? credentials().token : std::string();
    if (token.empty()) {
        LOG_EVENT(LogLevel::WARN, "auth.token_read",
                  {{"component", "presigned_url_client"}, {"context", context}, {"result", "no_token"}});
    }
    return token;
}

std::string httpErrorString(httplib::Error error) {
    switch (error) {
    case httplib::Error::Connection:
        return "Connection failed";
    case httplib::Error::Read:
        return "Read error";
    case httplib::Error::Write:
        return "Write error";
    case httplib::Error::SSLConnection:
        return "SSL connection failed";
    case httplib::Error::ConnectionTimeout:
        return "Connection timeout";
    default:
        return "Unknown error";
    }
}

namespace {

// Where one request goes, taken from the configuration snapshot.
struct Target {
    std::string host;
    int32_t port = 443;
    std::string path;
    int32_t timeoutSeconds = 15;
    std::string token;
};

template <class Record>
void fail(Record& out, std::string error, std::string code) {
    out.success = false;
    out.error = std::move(error);
    out.code = std::move(code);
}

// The checks every request makes before it builds anything: initialised, an
// endpoint that parses, a token. The first that fails decides.
template <class Record>
bool prepare(const std::optional<PresignedConfig>& config, const SignInCredentialsSource& credentials,
             const char* context, const char* operationPath, Target& target, Record& out) {
    if (!config) {
        fail(out, "Client not initialized", "NOT_INITIALIZED");
        return false;
    }
    std::string scheme, host, basePath;
    int32_t port = 0;
    if (!parseEndpoint(config->apiEndpoint, scheme, host, port, basePath)) {
        fail(out, "Invalid API endpoint URL", "INVALID_URL");
        return false;
    }
    std::string token = readAuthToken(credentials, context);
    if (token.empty()) {
        fail(out, "No auth token available", "NO_AUTH_TOKEN");
        return false;
    }
    target = {host, port, basePath + operationPath, config->timeoutSeconds, std::move(token)};
    return true;
}

// One POST over TLS with verification on; the scheme of the endpoint only
// chose the default port. A guard, when given, can end it at once.
httplib::Result post(const Target& target, const std::string& body, int32_t timeoutSeconds, bool withAccept,
                     ConnectionGuard* guard) {
    httplib::SSLClient client(target.host, target.port);
    std::optional<ConnectionGuard::Watch> watch;
    if (guard) watch.emplace(*guard, client);
    client.set_connection_timeout(timeoutSeconds, 0);
    client.set_read_timeout(timeoutSeconds, 0);
    client.set_write_timeout(timeoutSeconds, 0);
    client.enable_server_certificate_verification(true);
    // Headers and body leave in separate writes; without this the body
    // waits for the peer's delayed acknowledgement of the headers.
    client.set_tcp_nodelay(true);
    httplib::Headers headers{{"Authorization", "Bearer " + target.token}};
    if (withAccept) headers.emplace("Accept", "application/json");
    // The library adds the one Content-Type header from the last argument.
    return client.Post(target.path.c_str(), headers, body, "application/json");
}

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

// The common request procedure: POST the body, parse the answer, read the
// fields of a 2xx answer with `fill`, or error and code of any other.
// `limits` may give the call a time-out of its own (0: the configured one).
template <class Record, class Fill>
Record request(const std::optional<PresignedConfig>& config, const SignInCredentialsSource& credentials,
               const char* context, const char* operationPath, const std::function<json()>& buildBody,
               Fill fill, const CallLimits& limits) {
    Record out;
    Target target;
    if (!prepare(config, credentials, context, operationPath, target, out)) return out;
    if (limits.timeoutSeconds > 0) target.timeoutSeconds = limits.timeoutSeconds;
    try {
        const auto result = post(target, buildBody().dump(), target.timeoutSeconds, true, limits.guard);
        if (!result) {
            fail(out, "HTTP request failed: " + httpErrorString(result.error()), "HTTP_ERROR");
            return out;
        }
        json parsed;
        try {
            parsed = json::parse(result->body, nullptr, true, false);
        } catch (const json::parse_error& e) {
            fail(out, std::string("Failed to parse response JSON: ") + e.what(), "JSON_PARSE_ERROR");
            return out;
        }
        if (isSuccessStatus(result->status)) {
            // An answer we cannot read is no success, whatever its status.
            if (!parsed.is_object()) throw std::runtime_error("response body is not a JSON object");
            fill(parsed, out);
            out.success = true;
        } else {
            out.error = parsed.value("error", std::string("Request failed"));
            out.code = parsed.value("code", "HTTP_" + std::to_string(result->status));
        }
    } catch (const std::exception& e) {
        Record failed;
        fail(failed, std::string("Exception: ") + e.what(), "EXCEPTION");
        return failed;
    }
    return out;
}

void fillPresigned(const json& j, PresignedUrlResponse& out) {
    out.presigned_url = j.value("presigned_url", std::string());
    out.user_id = j.value("user_id", std::string());
    out.s3_bucket = j.value("s3_bucket", std::string());
    out.s3_region = j.value("s3_region", std::string());
    out.expires_in = j.value("expires_in", int32_t{0});
}

}  // namespace
}  // namespace presigned_url_client_detail

using namespace presigned_url_client_detail;

bool isTrustedCredentialBearingApiOrigin(const std::string& candidate) {
    return candidate == std::string(build_config::kApiOrigin);
}

PresignedUrlClient::PresignedUrlClient(SignInCredentialsSource credentials, ConnectionGuard* guard)
    : credentials(std::move(credentials)), guard(guard) {}

PresignedUrlClient::~PresignedUrlClient() {
    std::lock_guard<std::mutex> lock(mutex);
    initialized = false;
}

bool PresignedUrlClient::initialize(const PresignedConfig& config, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (initialized) {
        error = "Client already initialized";
        return false;
    }
    if (config.apiEndpoint.empty()) {
        error = "Invalid configuration - apiEndpoint required";
        return false;
    }
    apiEndpoint = config.apiEndpoint;
    timeoutSeconds = config.timeoutSeconds;
    initialized = true;
    return true;
}

bool PresignedUrlClient::updateApiEndpoint(const std::string& endpoint, std::string& error) {
    if (!isTrustedCredentialBearingApiOrigin(endpoint)) {
        error = "Untrusted API endpoint";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!initialized) {
        error = "Client not initialized";
        return false;
    }
    apiEndpoint = endpoint;
    return true;
}

bool PresignedUrlClient::isInitialized() const {
    std::lock_guard<std::mutex> lock(mutex);
    return initialized;
}

std::optional<PresignedConfig> PresignedUrlClient::configSnapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!initialized) return std::nullopt;
    return PresignedConfig{apiEndpoint, timeoutSeconds};
}

void PresignedUrlClient::shutdown() {
    std::lock_guard<std::mutex> lock(mutex);
    initialized = false;
}

PresignedUrlResponse PresignedUrlClient::getUploadUrl(const std::string& s3Key, const std::string& contentType) {
    return makeRequest(s3Key, "upload", contentType);
}

PresignedUrlResponse PresignedUrlClient::getDownloadUrl(const std::string& s3Key) {
    return makeRequest(s3Key, "download", "");
}

PresignedUrlResponse PresignedUrlClient::getHeadUrl(const std::string& s3Key) {
    return makeRequest(s3Key, "head", "");
}

PresignedUrlResponse PresignedUrlClient::makeRequest(const std::string& s3Key, const std::string& action,
                                                     const std::string& contentType) {
    return request<PresignedUrlResponse>(
        configSnapshot(), credentials, "presigned-url", "/auth/presigned-url",
        [&] {
            json body{{"s3_key", s3Key}, {"action", action}};
            if (!contentType.empty()) body["content_type"] = contentType;
            return body;
        },
        fillPresigned, CallLimits{guard, 0});
}

MultipartCreateResponse PresignedUrlClient::createMultipartUpload(const std::string& s3Key,
                                                                  const std::string& contentType) {
    return request<MultipartCreateResponse>(
        configSnapshot(), credentials, "multipart-create", "/auth/multipart/create",
        [&] { return json{{"s3_key", s3Key}, {"content_type", contentType}}; },
        [](const json& j, MultipartCreateResponse& out) {
            out.upload_id = j.value("upload_id", std::string());
            out.s3_key = j.value("s3_key", std::string());
        },
        CallLimits{guard, 0});
}

MultipartPartUrlResponse PresignedUrlClient::getPartUploadUrl(const std::string& s3Key,
                                                              const std::string& uploadId,
                                                              int32_t partNumber) {
    return request<MultipartPartUrlResponse>(
        configSnapshot(), credentials, "multipart-part-url", "/auth/multipart/part-url",
        [&] { return json{{"s3_key", s3Key}, {"upload_id", uploadId}, {"part_number", partNumber}}; },
        [](const json& j, MultipartPartUrlResponse& out) {
            out.presigned_url = j.value("presigned_url", std::string());
            out.part_number = j.value("part_number", int32_t{0});
            out.expires_in = j.value("expires_in", int32_t{0});
        },
        CallLimits{guard, 0});
}

MultipartCompleteResponse PresignedUrlClient::completeMultipartUpload(
    const std::string& s3Key, const std::string& uploadId, const std::vector<std::pair<int, std::string>>& parts) {
    return request<MultipartCompleteResponse>(
        configSnapshot(), credentials, "multipart-complete", "/auth/multipart/complete",
        [&] {
            json list = json::array();
            for (const auto& [number, etag] : parts) list.push_back({{"PartNumber", number}, {"ETag", etag}});
            return json{{"s3_key", s3Key}, {"upload_id", uploadId}, {"parts", std::move(list)}};
        },
        [](const json& j, MultipartCompleteResponse& out) {
            out.s3_key = j.value("s3_key", std::string());
            out.etag = j.value("etag", std::string());
        },
        CallLimits{guard, 0});
}

MultipartAbortResponse PresignedUrlClient::abortMultipartUpload(const std::string& s3Key,
                                                                const std::string& uploadId) {
    return abortUpload(s3Key, uploadId, CallLimits{guard, 0});
}

MultipartAbortResponse PresignedUrlClient::abortMultipartUploadWithin(const std::string& s3Key,
                                                                      const std::string& uploadId,
                                                                      int32_t timeoutSeconds) {
    return abortUpload(s3Key, uploadId, CallLimits{nullptr, timeoutSeconds});
}

MultipartAbortResponse PresignedUrlClient::abortUpload(const std::string& s3Key, const std::string& uploadId,
                                                       const CallLimits& limits) {
    return request<MultipartAbortResponse>(
        configSnapshot(), credentials, "multipart-abort", "/auth/multipart/abort",
        [&] { return json{{"s3_key", s3Key}, {"upload_id", uploadId}}; },
        [](const json&, MultipartAbortResponse&) {}, limits);
}

bool PresignedUrlClient::notifySessionStarted(const SessionStartedNotification& n) {
    const auto config = configSnapshot();
    if (!config) {
        LOG_EVENT(LogLevel::WARN, "session_started.not_initialized",
                  {{"session_id", n.session_id}, {"lobby_id", n.lobby_id}});
        return false;
    }
    std::string scheme, host, basePath;
    int32_t port = 0;
    if (!parseEndpoint(config->apiEndpoint, scheme, host, port, basePath)) {
        LOG_EVENT(LogLevel::ERROR, "session_started.invalid_endpoint", {{"endpoint", config->apiEndpoint}});
        return false;
    }
    std::string token = readAuthToken(credentials, "session-started");
    if (token.empty()) return false;
    try {
        json body{{"session_id", n.session_id}, {"game_name", n.game_name}};
        const std::pair<const char*, const std::string*> optional[] = {
            {"game_slug", &n.game_slug},       {"lobby_id", &n.lobby_id},
            {"recording_started_at", &n.recording_started_at}, {"mode", &n.mode},
            {"core_version", &n.core_version}, {"installer_version", &n.installer_version},
            {"ui_version", &n.ui_version},
        };
        for (const auto& [key, value] : optional) {
            if (!value->empty()) body[key] = *value;
        }
        const Target target{host, port, basePath + "/auth/session-started", 10, std::move(token)};
        const auto result = post(target, body.dump(), 10, false, guard);
        if (result && isSuccessStatus(result->status)) {
            LOG_EVENT(LogLevel::INFO, "session_started.notified",
                      {{"session_id", n.session_id}, {"lobby_id", n.lobby_id}});
            return true;
        }
        LOG_EVENT(LogLevel::WARN, "session_started.notify_failed",
                  {{"session_id", n.session_id},
                   {"lobby_id", n.lobby_id},
                   {"status", result ? std::to_string(result->status) : std::string("no_response")},
                   {"body", result ? result->body.substr(0, 200) : std::string()}});
        return false;
    } catch (const std::exception& e) {
        LOG_EVENT(LogLevel::WARN, "session_started.exception", {{"session_id", n.session_id}, {"error", e.what()}});
        return false;
    }
}

SessionEndedResponse PresignedUrlClient::notifySessionEnded(const SessionEndedNotification& n) {
    SessionEndedResponse out;
    Target target;
    if (!prepare(configSnapshot(), credentials, "session-ended", "/auth/session-ended", target, out)) return out;
    try {
        json body{{"session_id", n.session_id},
                  {"game_name", n.game_name},
                  {"uploadability_status", n.uploadability_status},
                  {"status", n.status},
                  {"transcript_expected", n.transcript_expected}};
        if (n.duration_seconds >= 0) body["duration_seconds"] = n.duration_seconds;
        const std::pair<const char*, const std::string*> optional[] = {
            {"game_slug", &n.game_slug},
            {"lobby_id", &n.lobby_id},
            {"recording_started_at", &n.recording_started_at},
            {"recording_ended_at", &n.recording_ended_at},
            {"block_reason", &n.block_reason},
            {"mode", &n.mode},
            {"core_version", &n.core_version},
            {"installer_version", &n.installer_version},
            {"ui_version", &n.ui_version},
        };
        for (const auto& [key, value] : optional) {
            if (!value->empty()) body[key] = *value;
        }
        const auto result = post(target, body.dump(), target.timeoutSeconds, true, guard);
        if (!result) {
            fail(out, "HTTP request failed: " + httpErrorString(result.error()), "HTTP_ERROR");
            return out;
        }
        if (isSuccessStatus(result->status)) {
            out.success = true;
            return out;
        }
        const std::string statusText = std::to_string(result->status);
        try {
            const json parsed = json::parse(result->body, nullptr, true, false);
            out.error = parsed.value("error", std::string("Request failed"));
            out.code = parsed.value("code", "HTTP_" + statusText);
        } catch (const std::exception&) {
            fail(out, "Request failed with status " + statusText, "HTTP_" + statusText);
        }
    } catch (const std::exception& e) {
        SessionEndedResponse failed;
        fail(failed, std::string("Exception: ") + e.what(), "EXCEPTION");
        return failed;
    }
    return out;
}

}  // namespace corvanta::service
