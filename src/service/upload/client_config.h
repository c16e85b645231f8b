#pragma once
// The client configuration: the cloud endpoints (auth, API with its
// configuration path, releases, telemetry) with their compiled defaults, the
// check of a bootstrap document from the network, the cache document that
// keeps an accepted one, and the choice between network, cache and defaults
// with the reason for any fallback. A document can only confirm the compiled
// values, never change them. Pure functions; fetching and storing the texts
// belong to the caller.
//
// Threads: any; nothing is shared.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvanta::service {

enum class ClientConfigSource : int32_t {
    compiled_default = 0,
    cache = 1,
    network = 2,
};

enum class ClientConfigFallbackReason : int32_t {
    none = 0,
    timeout = 1,
    network_error = 2,
    http_status = 3,
    document_too_large = 4,
    invalid_json = 5,
    invalid_schema = 6,
    invalid_field = 7,
    untrusted_origin = 8,
    cache_invalid = 9,
    cache_stale = 10,
};

struct ClientConfigSnapshot {
    int32_t schemaVersion = 1;
    std::string authBaseUrl;
    std::string apiBaseUrl;
    std::string apiConfigPath;
    std::string releasesBaseUrl;
    std::string otelEndpoint;
    ClientConfigSource source = ClientConfigSource::compiled_default;
    ClientConfigFallbackReason fallbackReason = ClientConfigFallbackReason::none;
};

struct ClientConfigResolution {
    ClientConfigSnapshot snapshot;
    ClientConfigFallbackReason reason = ClientConfigFallbackReason::none;  // == snapshot.fallbackReason
    std::optional<int64_t> cacheAgeSeconds;                               // only when the cache was used
    std::string etag;                                                     // the cache's, when used
};

ClientConfigSnapshot compiledClientConfig();
// Never fails: problems are recorded in source and fallbackReason.
ClientConfigSnapshot parseClientConfigBootstrap(const std::string& text);
// Throws the JSON library's error for text that is not valid UTF-8.
std::string serializeClientConfigCache(const ClientConfigSnapshot& snapshot, int64_t retrievedAtUnix,
                                       const std::string& etag);
ClientConfigResolution resolveClientConfig(const std::optional<std::string>& networkText,
                                           const std::optional<std::string>& cacheText,
                                           ClientConfigFallbackReason fetchReason, int64_t nowUnix);
const char* toString(ClientConfigSource source);
const char* toString(ClientConfigFallbackReason reason);
bool haldenCutoverTestProfileRequested();
ClientConfigSnapshot applyHaldenCutoverTestProfile(ClientConfigSnapshot snapshot, bool requested);

namespace client_config_detail {

struct ParsedCache {
    ClientConfigSnapshot snapshot;
    int64_t retrievedAtUnix = 0;
    std::string etag;
};

inline constexpr size_t kMaxBootstrapBytes = 65536;
inline constexpr size_t kMaxCacheBytes = 98304;
inline constexpr int64_t kCacheStaleAfterSeconds = 604800;  // 7 days

std::optional<std::string> nestedString(const nlohmann::json& value, const char* outer, const char* inner);
// The first problem wins, except that an untrusted origin always shows.
void recordFallback(ClientConfigSnapshot& snapshot, ClientConfigFallbackReason reason);
void acceptExactValue(ClientConfigSnapshot& snapshot, const std::optional<std::string>& found,
                      const char* expected, std::string& field, bool mismatchIsUntrusted);
bool isFullyValidNetworkSnapshot(const ClientConfigSnapshot& snapshot);
std::optional<ParsedCache> parseCache(const std::string& text);

}  // namespace client_config_detail

}  // namespace corvanta::service
