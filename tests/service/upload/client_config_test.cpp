// The client configuration: bootstrap validation, the cache document and the
// choice between network, cache and compiled defaults.
#include <gtest/gtest.h>

#include <functional>

#include "service/build_config.h"
#include "service/upload/client_config.h"

namespace {

using namespace corvanta::service;
using nlohmann::json;
using Reason = ClientConfigFallbackReason;
using Source = ClientConfigSource;
namespace bc = corvanta::build_config;

json validDocument() {
    return json{
        {"schema_version", 1},
        {"auth", {{"base_url", bc::kAuthOrigin}}},
        {"api", {{"base_url", bc::kApiOrigin}, {"config_path", "/config"}}},
        {"releases", {{"base_url", bc::kReleasesOrigin}}},
        {"telemetry", {{"otel_endpoint", bc::kTelemetryEndpoint}}},
    };
}

json with(std::function<void(json&)> change) {
    json doc = validDocument();
    change(doc);
    return doc;
}

void expectCompiledValues(const ClientConfigSnapshot& s, const std::string& what) {
    EXPECT_EQ(s.schemaVersion, 1) << what;
    EXPECT_EQ(s.authBaseUrl, bc::kAuthOrigin) << what;
    EXPECT_EQ(s.apiBaseUrl, bc::kApiOrigin) << what;
    EXPECT_EQ(s.apiConfigPath, "/config") << what;
    EXPECT_EQ(s.releasesBaseUrl, bc::kReleasesOrigin) << what;
    EXPECT_EQ(s.otelEndpoint, bc::kTelemetryEndpoint) << what;
}

TEST(ClientConfigTest, BootstrapDocumentsCanOnlyConfirmTheCompiledValues) {
    const std::string api = bc::kApiOrigin;
    struct Case {
        const char* name;
        std::string text;
        Source source;
        Reason reason;
    } cases[] = {
        {"all five values", validDocument().dump(), Source::network, Reason::none},
        {"unknown keys are ignored", with([](json& d) { d["extra"] = {{"x", 1}}; }).dump(), Source::network, Reason::none},
        {"empty object", "{}", Source::compiled_default, Reason::invalid_schema},
        {"array", "[]", Source::compiled_default, Reason::invalid_schema},
        {"schema 1.0", with([](json& d) { d["schema_version"] = 1.0; }).dump(), Source::compiled_default,
         Reason::invalid_schema},
        {"schema \"1\"", with([](json& d) { d["schema_version"] = "1"; }).dump(), Source::compiled_default,
         Reason::invalid_schema},
        {"schema 2", with([](json& d) { d["schema_version"] = 2; }).dump(), Source::compiled_default,
         Reason::invalid_schema},
        {"not JSON", "{schema_version: 1}", Source::compiled_default, Reason::invalid_json},
        {"comments are not JSON", "{\"schema_version\": 1 /* c */}", Source::compiled_default, Reason::invalid_json},
        {"API origin with a slash", with([&](json& d) { d["api"]["base_url"] = api + "/"; }).dump(), Source::network,
         Reason::untrusted_origin},
        {"API origin in upper case",
         with([&](json& d) { d["api"]["base_url"] = "HTTPS" + api.substr(5); }).dump(), Source::network,
         Reason::untrusted_origin},
        {"releases origin changed", with([](json& d) { d["releases"]["base_url"] = "https://r.example"; }).dump(),
         Source::network, Reason::invalid_field},
        {"config path missing", with([](json& d) { d["api"].erase("config_path"); }).dump(), Source::network,
         Reason::invalid_field},
        {"auth origin a number", with([](json& d) { d["auth"]["base_url"] = 5; }).dump(), Source::network,
         Reason::invalid_field},
        {"telemetry absent and auth changed: untrusted wins",
         with([](json& d) {
             d.erase("telemetry");
             d["auth"]["base_url"] = "https://auth.example";
         }).dump(),
         Source::network, Reason::untrusted_origin},
        {"config path wrong, then API origin foreign",
         with([](json& d) {
             d["api"]["config_path"] = "/cfg";
             d["api"]["base_url"] = "https://api.example";
         }).dump(),
         Source::network, Reason::untrusted_origin},
    };
    for (const auto& c : cases) {
        const ClientConfigSnapshot s = parseClientConfigBootstrap(c.text);
        EXPECT_EQ(s.source, c.source) << c.name;
        EXPECT_EQ(s.fallbackReason, c.reason) << c.name;
        expectCompiledValues(s, c.name);  // accepted values equal the defaults they replace
    }
}

TEST(ClientConfigTest, BootstrapSizeLimitIsInclusive) {
    // Pad a valid document with blanks up to exactly the limit.
    std::string text = validDocument().dump();
    text.append(client_config_detail::kMaxBootstrapBytes - text.size(), ' ');
    ASSERT_EQ(text.size(), 65536u);
    EXPECT_EQ(parseClientConfigBootstrap(text).fallbackReason, Reason::none);
    text.push_back(' ');
    const auto s = parseClientConfigBootstrap(text);
    EXPECT_EQ(s.fallbackReason, Reason::document_too_large);
    EXPECT_EQ(s.source, Source::compiled_default);
}

TEST(ClientConfigTest, CacheRoundTripAndRejectedCaches) {
    const std::string cache = serializeClientConfigCache(compiledClientConfig(), 1700000000, "\"etag-1\"");
    const auto parsed = client_config_detail::parseCache(cache);
    ASSERT_TRUE(parsed.has_value());
    expectCompiledValues(parsed->snapshot, "round trip");
    EXPECT_EQ(parsed->snapshot.source, Source::cache);
    EXPECT_EQ(parsed->retrievedAtUnix, 1700000000);
    EXPECT_EQ(parsed->etag, "\"etag-1\"");
    EXPECT_EQ(cache.find('\n'), std::string::npos) << "compact text";

    const json good = json::parse(cache);
    auto changed = [&](std::function<void(json&)> change) {
        json doc = good;
        change(doc);
        return doc.dump();
    };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
        std::string etag;
    } cases[] = {
        {"foreign API origin in the document",
         changed([](json& d) { d["document"]["api"]["base_url"] = "https://api.example"; }), false, ""},
        {"no cache schema", changed([](json& d) { d.erase("cache_schema_version"); }), false, ""},
        {"cache schema 2", changed([](json& d) { d["cache_schema_version"] = 2; }), false, ""},
        {"cache schema 1.9 truncates to 1", changed([](json& d) { d["cache_schema_version"] = 1.9; }), true, "\"etag-1\""},
        {"cache schema true counts as 1", changed([](json& d) { d["cache_schema_version"] = true; }), true, "\"etag-1\""},
        {"cache schema as text", changed([](json& d) { d["cache_schema_version"] = "1"; }), false, ""},
        {"time as text", changed([](json& d) { d["retrieved_at_unix"] = "1700000000"; }), false, ""},
        {"time as a float", changed([](json& d) { d["retrieved_at_unix"] = 1.5; }), false, ""},
        {"document as text", changed([](json& d) { d["document"] = d["document"].dump(); }), false, ""},
        {"etag not a string", changed([](json& d) { d["etag"] = 7; }), true, ""},
        {"not JSON", "{", false, ""},
        {"too large", cache + std::string(client_config_detail::kMaxCacheBytes, ' '), false, ""},
    };
    for (const auto& c : cases) {
        const auto p = client_config_detail::parseCache(c.text);
        EXPECT_EQ(p.has_value(), c.accepted) << c.name;
        if (p) {
            EXPECT_EQ(p->etag, c.etag) << c.name;
        }
    }
}

TEST(ClientConfigTest, ResolutionPrefersNetworkThenCacheThenDefaults) {
    const int64_t now = 1700000000;
    const std::string fresh = serializeClientConfigCache(compiledClientConfig(), now - 60, "e");
    const std::string week = serializeClientConfigCache(compiledClientConfig(), now - 604800, "e");
    const std::string older = serializeClientConfigCache(compiledClientConfig(), now - 604801, "e");
    const std::string future = serializeClientConfigCache(compiledClientConfig(), now + 500, "e");
    const std::string foreign =
        with([](json& d) { d["api"]["base_url"] = "https://api.example"; }).dump();
    using Text = std::optional<std::string>;
    struct Case {
        const char* name;
        Text network, cache;
        Reason fetch;
        Source source;
        Reason reason;
        std::optional<int64_t> age;
    } cases[] = {
        {"valid network document", validDocument().dump(), fresh, Reason::none, Source::network, Reason::none, {}},
        {"no texts after a timeout", {}, {}, Reason::timeout, Source::compiled_default, Reason::timeout, {}},
        {"no texts, no problem", {}, {}, Reason::none, Source::compiled_default, Reason::none, {}},
        {"fresh cache keeps the fetch reason", {}, fresh, Reason::network_error, Source::cache, Reason::network_error, 60},
        {"cache of exactly seven days", {}, week, Reason::http_status, Source::cache, Reason::http_status, 604800},
        {"older cache is stale but used", {}, older, Reason::none, Source::cache, Reason::cache_stale, 604801},
        {"cache from the future has age 0", {}, future, Reason::none, Source::cache, Reason::none, 0},
        {"untrusted network document, fresh cache", foreign, fresh, Reason::none, Source::cache,
         Reason::untrusted_origin, 60},
        {"rejected cache, no fetch problem", {}, "{}", Reason::none, Source::compiled_default, Reason::cache_invalid, {}},
        {"rejected cache after a network error", {}, "{}", Reason::network_error, Source::compiled_default,
         Reason::network_error, {}},
    };
    for (const auto& c : cases) {
        const ClientConfigResolution r = resolveClientConfig(c.network, c.cache, c.fetch, now);
        EXPECT_EQ(r.snapshot.source, c.source) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(r.snapshot.fallbackReason, c.reason) << c.name;
        EXPECT_EQ(r.cacheAgeSeconds, c.age) << c.name;
        EXPECT_EQ(r.etag, c.source == Source::cache ? "e" : "") << c.name;
        expectCompiledValues(r.snapshot, c.name);
    }
}

TEST(ClientConfigTest, NamesAndTheTestProfile) {
    EXPECT_STREQ(toString(Source::network), "network");
    EXPECT_STREQ(toString(static_cast<Source>(7)), "unknown");
    EXPECT_STREQ(toString(Reason::cache_stale), "cache_stale");
    EXPECT_STREQ(toString(static_cast<Reason>(11)), "unknown");
    EXPECT_FALSE(haldenCutoverTestProfileRequested());
    ClientConfigSnapshot s = compiledClientConfig();
    s.apiConfigPath = "/other";
    EXPECT_EQ(applyHaldenCutoverTestProfile(s, true).apiConfigPath, "/other");
}

}  // namespace
