#include "service/upload/client_config.h"

#include "service/build_config.h"

namespace corvanta::service {

using nlohmann::json;
using Reason = ClientConfigFallbackReason;

namespace {
constexpr const char kConfigPath[] = "/config";
}

namespace client_config_detail {

std::optional<std::string> nestedString(const json& value, const char* outer, const char* inner) {
    if (!value.is_object()) return std::nullopt;
    const auto o = value.find(outer);
    if (o == value.end() || !o->is_object()) return std::nullopt;
    const auto i = o->find(inner);
    if (i == o->end() || !i->is_string()) return std::nullopt;
    return i->get<std::string>();
}

void recordFallback(ClientConfigSnapshot& snapshot, Reason reason) {
    if (reason == Reason::untrusted_origin || snapshot.fallbackReason == Reason::none) {
        snapshot.fallbackReason = reason;
    }
}

void acceptExactValue(ClientConfigSnapshot& snapshot, const std::optional<std::string>& found, const char* expected,
                      std::string& field, bool mismatchIsUntrusted) {
    if (!found) {
        recordFallback(snapshot, Reason::invalid_field);
    } else if (*found == std::string(expected)) {
        field = *found;
    } else {
        recordFallback(snapshot, mismatchIsUntrusted ? Reason::untrusted_origin : Reason::invalid_field);
    }
}

bool isFullyValidNetworkSnapshot(const ClientConfigSnapshot& snapshot) {
    return snapshot.source == ClientConfigSource::network && snapshot.fallbackReason == Reason::none;
}

std::optional<ParsedCache> parseCache(const std::string& text) {
    if (text.size() > kMaxCacheBytes) return std::nullopt;
    try {
        const json doc = json::parse(text, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
        // The library's numeric conversion: a float is truncated, true is 1.
        if (doc.value("cache_schema_version", int32_t{0}) != 1) return std::nullopt;
        const auto retrieved = doc.find("retrieved_at_unix");
        if (retrieved == doc.end() || !retrieved->is_number_integer()) return std::nullopt;
        const auto document = doc.find("document");
        if (document == doc.end() || !document->is_object()) return std::nullopt;
        ParsedCache parsed;
        parsed.snapshot = parseClientConfigBootstrap(document->dump());
        if (!isFullyValidNetworkSnapshot(parsed.snapshot)) return std::nullopt;
        parsed.snapshot.source = ClientConfigSource::cache;
        parsed.retrievedAtUnix = retrieved->get<int64_t>();
        const auto etag = doc.find("etag");
        if (etag != doc.end() && etag->is_string()) parsed.etag = etag->get<std::string>();
        return parsed;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace client_config_detail

using namespace client_config_detail;

ClientConfigSnapshot compiledClientConfig() {
    ClientConfigSnapshot s;
    s.authBaseUrl = build_config::kAuthOrigin;
    s.apiBaseUrl = build_config::kApiOrigin;
    s.apiConfigPath = kConfigPath;
    s.releasesBaseUrl = build_config::kReleasesOrigin;
    s.otelEndpoint = build_config::kTelemetryEndpoint;
    return s;
}

ClientConfigSnapshot parseClientConfigBootstrap(const std::string& text) {
    ClientConfigSnapshot s = compiledClientConfig();
    if (text.size() > kMaxBootstrapBytes) {
        recordFallback(s, Reason::document_too_large);
        return s;
    }
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        recordFallback(s, Reason::invalid_json);
        return s;
    }
    const auto version = doc.is_object() ? doc.find("schema_version") : doc.end();
    if (!doc.is_object() || version == doc.end() || !version->is_number_integer() ||
        version->get<int64_t>() != 1) {
        recordFallback(s, Reason::invalid_schema);
        return s;
    }
    s.source = ClientConfigSource::network;
    acceptExactValue(s, nestedString(doc, "auth", "base_url"), build_config::kAuthOrigin, s.authBaseUrl, true);
    acceptExactValue(s, nestedString(doc, "api", "base_url"), build_config::kApiOrigin, s.apiBaseUrl, true);
    acceptExactValue(s, nestedString(doc, "api", "config_path"), kConfigPath, s.apiConfigPath, false);
    acceptExactValue(s, nestedString(doc, "releases", "base_url"), build_config::kReleasesOrigin,
                     s.releasesBaseUrl, false);
    acceptExactValue(s, nestedString(doc, "telemetry", "otel_endpoint"), build_config::kTelemetryEndpoint,
                     s.otelEndpoint, false);
    return s;
}

std::string serializeClientConfigCache(const ClientConfigSnapshot& snapshot, int64_t retrievedAtUnix,
                                       const std::string& etag) {
    const json document{
        {"schema_version", snapshot.schemaVersion},
        {"auth", {{"base_url", snapshot.authBaseUrl}}},
        {"api", {{"base_url", snapshot.apiBaseUrl}, {"config_path", snapshot.apiConfigPath}}},
        {"releases", {{"base_url", snapshot.releasesBaseUrl}}},
        {"telemetry", {{"otel_endpoint", snapshot.otelEndpoint}}},
    };
    const json cache{
        {"cache_schema_version", 1},
        {"retrieved_at_unix", retrievedAtUnix},
        {"etag", etag},
        {"document", document},
    };
    return cache.dump();
}

ClientConfigResolution resolveClientConfig(const std::optional<std::string>& networkText,
                                           const std::optional<std::string>& cacheText, Reason fetchReason,
                                           int64_t nowUnix) {
    Reason reason = fetchReason;
    ClientConfigResolution out;
    if (networkText) {
        ClientConfigSnapshot fromNetwork = parseClientConfigBootstrap(*networkText);
        if (isFullyValidNetworkSnapshot(fromNetwork)) {
            out.snapshot = fromNetwork;
            out.reason = Reason::none;
            return out;
        }
        reason = fromNetwork.fallbackReason;
    }
    if (cacheText) {
        if (auto cached = parseCache(*cacheText)) {
            int64_t age = nowUnix - cached->retrievedAtUnix;
            if (age < 1) age = 0;
            if (age > kCacheStaleAfterSeconds) reason = Reason::cache_stale;
            out.snapshot = cached->snapshot;
            out.snapshot.fallbackReason = reason;
            out.reason = reason;
            out.cacheAgeSeconds = age;
            out.etag = cached->etag;
            return out;
        }
        if (reason == Reason::none) reason = Reason::cache_invalid;
    }
    out.snapshot = compiledClientConfig();
    out.snapshot.fallbackReason = reason;
    out.reason = reason;
    return out;
}

const char* toString(ClientConfigSource source) {
    switch (source) {
    case ClientConfigSource::compiled_default:
        return "compiled_default";
    case ClientConfigSource::cache:
        return "cache";
    case ClientConfigSource::network:
        return "network";
    }
    return "unknown";
}

const char* toString(Reason reason) {
    switch (reason) {
    case Reason::none:
        return "none";
    case Reason::timeout:
        return "timeout";
    case Reason::network_error:
        return "network_error";
    case Reason::http_status:
        return "http_status";
    case Reason::document_too_large:
        return "document_too_large";
    case Reason::invalid_json:
        return "invalid_json";
    case Reason::invalid_schema:
        return "invalid_schema";
    case Reason::invalid_field:
        return "invalid_field";
    case Reason::untrusted_origin:
        return "untrusted_origin";
    case Reason::cache_invalid:
        return "cache_invalid";
    case Reason::cache_stale:
        return "cache_stale";
    }
    return "unknown";
}

bool haldenCutoverTestProfileRequested() { return false; }

ClientConfigSnapshot applyHaldenCutoverTestProfile(ClientConfigSnapshot snapshot, bool /*requested*/) {
    return snapshot;
}

}  // namespace corvanta::service
