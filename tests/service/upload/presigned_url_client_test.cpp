// The cloud API client against the local TLS stand-in of the cloud API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/build_config.h"
#include "service/upload/presigned_url_client.h"
#include "upload_test_support.h"

namespace {

using corvanta::service::PresignedConfig;
using corvanta::service::PresignedUrlClient;
using corvanta::service::PresignedUrlResponse;
using corvanta_test::CloudApi;
using nlohmann::json;
namespace detail = corvanta::service::presigned_url_client_detail;

TEST(PresignedEndpointTest, Parsing) {
    struct Case {
        std::string endpoint;
        bool ok;
        std::string scheme, host;
        int port;
        std::string basePath;
    } cases[] = {
        {"https://api.example.com", true, "https", "api.example.com", 443, ""},
        {"http://api.example.com", true, "http", "api.example.com", 80, ""},
        {"https://api.example.com:8443/base", true, "https", "api.example.com", 8443, "/base"},
        {"https://api.example.com/", true, "https", "api.example.com", 443, "/"},
        {"https://api.example.com:0/x", true, "https", "api.example.com", 443, "/x"},
        {"http://api.example.com:70000", true, "http", "api.example.com", 80, ""},
        // Not a port: the colon and what follows become the base path.
        {"https://api.example.com:abc/x", true, "https", "api.example.com", 443, ":abc/x"},
        {"https://api.example.com/v1?x=1", true, "https", "api.example.com", 443, "/v1?x=1"},
        {"HTTPS://api.example.com", false, "", "", -1, ""},
        {"ftp://api.example.com", false, "", "", -1, ""},
        {"api.example.com/v1", false, "", "", -1, ""},
        {"https://", false, "", "", -1, ""},
        {"https://:443/v1", false, "", "", -1, ""},
    };
    for (const auto& c : cases) {
        std::string scheme = "-", host = "-", basePath = "-";
        int32_t port = -1;
        EXPECT_EQ(detail::parseEndpoint(c.endpoint, scheme, host, port, basePath), c.ok) << c.endpoint;
        if (!c.ok) {
            EXPECT_EQ(port, -1) << c.endpoint << ": outputs stay untouched";
            continue;
        }
        EXPECT_EQ(scheme, c.scheme) << c.endpoint;
        EXPECT_EQ(host, c.host) << c.endpoint;
        EXPECT_EQ(port, c.port) << c.endpoint;
        EXPECT_EQ(basePath, c.basePath) << c.endpoint;
    }
}

class PresignedClientTest : public upload_test::PeersTest {
protected:
    void SetUp() override {
        upload_test::PeersTest::SetUp();
        client = std::make_unique<PresignedUrlClient>(credentials.source());
        std::string error;
        ASSERT_TRUE(client->initialize({api->endpoint(), 5}, error)) << error;
    }
    std::unique_ptr<PresignedUrlClient> client;
};

TEST_F(PresignedClientTest, EachOperationPostsItsObjectWithTheBearerToken) {
    struct Case {
        const char* name;
        std::function<bool()> call;
        const char* path;
        json body;
    };
    const std::vector<Case> cases = {
        {"upload url", [&] { return client->getUploadUrl("u/k.mp4", "video/mp4").success; },
         "/v1/auth/presigned-url", {{"s3_key", "u/k.mp4"}, {"action", "upload"}, {"content_type", "video/mp4"}}},
        {"upload url without a type", [&] { return client->getUploadUrl("u/k.bin", "").success; },
         "/v1/auth/presigned-url", {{"s3_key", "u/k.bin"}, {"action", "upload"}}},
        {"download url", [&] { return client->getDownloadUrl("u/k.mp4").success; }, "/v1/auth/presigned-url",
         {{"s3_key", "u/k.mp4"}, {"action", "download"}}},
        {"head url", [&] { return client->getHeadUrl("u/k.mp4").success; }, "/v1/auth/presigned-url",
         {{"s3_key", "u/k.mp4"}, {"action", "head"}}},
        {"create with an empty type", [&] { return client->createMultipartUpload("u/big.mp4", "").success; },
         "/v1/auth/multipart/create", {{"s3_key", "u/big.mp4"}, {"content_type", ""}}},
        {"part url", [&] { return client->getPartUploadUrl("u/big.mp4", "up-1", 3).success; },
         "/v1/auth/multipart/part-url", {{"s3_key", "u/big.mp4"}, {"upload_id", "up-1"}, {"part_number", 3}}},
        {"complete without parts",
         [&] { return client->completeMultipartUpload("u/big.mp4", "no-such-upload", {}).success; },
         "/v1/auth/multipart/complete", {{"s3_key", "u/big.mp4"}, {"upload_id", "no-such-upload"}, {"parts", json::array()}}},
        {"complete with parts",
         [&] { return client->completeMultipartUpload("u/big.mp4", "up-2", {{1, "\"a\""}, {2, "\"b\""}}).success; },
         "/v1/auth/multipart/complete",
         {{"s3_key", "u/big.mp4"},
          {"upload_id", "up-2"},
          {"parts", {{{"PartNumber", 1}, {"ETag", "\"a\""}}, {{"PartNumber", 2}, {"ETag", "\"b\""}}}}}},
        {"abort", [&] { return client->abortMultipartUpload("u/big.mp4", "up-3").success; },
         "/v1/auth/multipart/abort", {{"s3_key", "u/big.mp4"}, {"upload_id", "up-3"}}},
    };
    for (const auto& c : cases) {
        const size_t before = api->requests().size();
        c.call();
        const auto requests = api->requests();
        ASSERT_EQ(requests.size(), before + 1) << c.name;
        const auto& r = requests.back();
        EXPECT_EQ(r.path, c.path) << c.name;
        EXPECT_EQ(r.authorization, "Bearer " + upload_test::kToken) << c.name;
        EXPECT_EQ(r.accept, "application/json") << c.name;
        EXPECT_EQ(r.contentType, "application/json") << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
}

TEST_F(PresignedClientTest, AnUploadUrlPointsAtTheStoreAndNamesTheUser) {
    const PresignedUrlResponse r = client->getUploadUrl("u/k.mp4", "video/mp4");
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.code, "");
    EXPECT_EQ(r.presigned_url.rfind("https://127.0.0.1:" + std::to_string(objects->port()) + "/bucket/u/k.mp4?", 0), 0u);
    EXPECT_EQ(r.user_id, upload_test::kUser);
    EXPECT_EQ(r.s3_bucket, "bucket");
    EXPECT_EQ(r.s3_region, "local");
    EXPECT_EQ(r.expires_in, 900);
}

TEST_F(PresignedClientTest, AnswersOfTheApiBecomeRecords) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool success;
        std::string error;  // prefix
        std::string code;
        std::string url;
    } cases[] = {
        {"2xx without fields", 200, "{}", true, "", "", ""},
        {"2xx with the url", 201, R"({"presigned_url":"https://s/k?sig","expires_in":60})", true, "", "", "https://s/k?sig"},
        {"2xx with an empty body", 200, "", false, "Failed to parse response JSON: ", "JSON_PARSE_ERROR", ""},
        {"404 with only an error", 404, R"({"error":"no such key"})", false, "no such key", "HTTP_404", ""},
        {"500 with error and code", 500, R"({"error":"boom","code":"INTERNAL"})", false, "boom", "INTERNAL", ""},
        {"403 passes the server's code through", 403, R"({"error":"suspended","code":"USER_SUSPENDED"})", false,
         "suspended", "USER_SUSPENDED", ""},
        {"502 with an HTML body", 502, "<html>bad gateway</html>", false, "Failed to parse response JSON: ",
         "JSON_PARSE_ERROR", ""},
        {"error text of the wrong type", 400, R"({"error":42})", false, "Exception: ", "EXCEPTION", ""},
        // A 2xx answer we cannot read is a failure, not a success with holes.
        {"2xx that is not an object", 200, "[1,2]", false, "Exception: ", "EXCEPTION", ""},
        {"2xx with a field of the wrong type", 200, R"({"presigned_url":5,"user_id":"u"})", false, "Exception: ",
         "EXCEPTION", ""},
        {"2xx that is a bare string", 200, R"("https://s/k?sig")", false, "Exception: ", "EXCEPTION", ""},
    };
    for (const auto& c : cases) {
        api->script("/auth/presigned-url", {c.status, c.body});
        const PresignedUrlResponse r = client->getUploadUrl("k", "video/mp4");
        EXPECT_EQ(r.success, c.success) << c.name;
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.name << ": " << r.error;
        if (c.success) {
            EXPECT_EQ(r.error, "") << c.name;
        }
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.presigned_url, c.url) << c.name;
    }
}

TEST_F(PresignedClientTest, MultipartAnswersAreReadAndRefusalsCarryTheirCode) {
    api->script("/auth/multipart/create", {200, R"({"upload_id":"up-9","s3_key":"k"})"});
    const auto created = client->createMultipartUpload("k", "video/mp4");
    EXPECT_TRUE(created.success);
    EXPECT_EQ(created.upload_id, "up-9");
    EXPECT_EQ(created.s3_key, "k");

    api->script("/auth/multipart/part-url", {200, R"({"presigned_url":"https://s/p?x","part_number":2})"});
    const auto part = client->getPartUploadUrl("k", "up-9", 2);
    EXPECT_TRUE(part.success);
    EXPECT_EQ(part.presigned_url, "https://s/p?x");
    EXPECT_EQ(part.part_number, 2);
    EXPECT_EQ(part.expires_in, 0);

    api->script("/auth/multipart/complete", {200, R"({"s3_key":"k","etag":"\"e-2\""})"});
    const auto completed = client->completeMultipartUpload("k", "up-9", {{1, "a"}, {2, "b"}});
    EXPECT_TRUE(completed.success);
    EXPECT_EQ(completed.etag, "\"e-2\"");

    api->script("/auth/multipart/abort", {200, "not json"});
    const auto aborted = client->abortMultipartUpload("k", "up-9");
    EXPECT_FALSE(aborted.success);
    EXPECT_EQ(aborted.code, "JSON_PARSE_ERROR");

    api->script("/auth/multipart/abort", {200, "[]"});
    EXPECT_FALSE(client->abortMultipartUpload("k", "up-9").success);
}

TEST_F(PresignedClientTest, ChecksBeforeTheRequestComeInOrder) {
    // Not initialised, then an endpoint that does not parse, then no token.
    PresignedUrlClient fresh(credentials.source());
    auto r = fresh.getUploadUrl("k", "video/mp4");
    EXPECT_EQ(r.error, "Client not initialized");
    EXPECT_EQ(r.code, "NOT_INITIALIZED");

    std::string error;
    PresignedUrlClient badEndpoint(credentials.source());
    ASSERT_TRUE(badEndpoint.initialize({"HTTPS://127.0.0.1/v1", 5}, error));
    r = badEndpoint.getUploadUrl("k", "");
    EXPECT_EQ(r.error, "Invalid API endpoint URL");
    EXPECT_EQ(r.code, "INVALID_URL");

    credentials.clear();
    const size_t before = api->requests().size();
    r = client->getUploadUrl("k", "video/mp4");
    EXPECT_EQ(r.error, "No auth token available");
    EXPECT_EQ(r.code, "NO_AUTH_TOKEN");
    EXPECT_EQ(client->abortMultipartUpload("k", "u").code, "NO_AUTH_TOKEN");
    EXPECT_EQ(api->requests().size(), before) << "nothing is sent without a token";
    EXPECT_EQ(log_->events("auth.token_read", {{"component", "presigned_url_client"}, {"result", "no_token"}}).size(), 2u);
    EXPECT_TRUE(log_->has("auth.token_read", {{"context", "multipart-abort"}}));
}

TEST_F(PresignedClientTest, AnExpiredTokenIsStillSent) {
    credentials.set("expired-token", 1000, upload_test::kUser);
    api->setExpectedToken("expired-token");
    EXPECT_TRUE(client->getUploadUrl("k", "video/mp4").success);
    EXPECT_EQ(api->requests().back().authorization, "Bearer expired-token");
}

TEST_F(PresignedClientTest, TransportFailuresNameTheirCause) {
    // A port nothing listens on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);

    CloudApi foreign(pki.otherServerPem, pki.otherServerKey, objects.get());
    struct Case {
        const char* name;
        std::string endpoint;
        std::string error;
    } cases[] = {
        {"refused connection", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1",
         "HTTP request failed: Connection failed"},
        {"certificate of another CA", foreign.endpoint(), "HTTP request failed: Unknown error"},
    };
    for (const auto& c : cases) {
        PresignedUrlClient other(credentials.source());
        std::string error;
        ASSERT_TRUE(other.initialize({c.endpoint, 5}, error));
        const auto r = other.getUploadUrl("k", "video/mp4");
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.code, "HTTP_ERROR") << c.name;
    }
    EXPECT_TRUE(foreign.requests().empty()) << "no request crosses an unverified connection";
}

TEST_F(PresignedClientTest, InitialisationShutdownAndTheTrustedEndpoint) {
    std::string error;
    EXPECT_FALSE(client->initialize({api->endpoint(), 5}, error));
    EXPECT_EQ(error, "Client already initialized");

    PresignedUrlClient empty;
    error.clear();
    EXPECT_FALSE(empty.initialize({"", 5}, error));
    EXPECT_EQ(error, "Invalid configuration - apiEndpoint required");
    EXPECT_FALSE(empty.isInitialized());
    EXPECT_FALSE(empty.configSnapshot().has_value());

    client->shutdown();
    EXPECT_FALSE(client->isInitialized());
    EXPECT_EQ(client->getUploadUrl("k", "").code, "NOT_INITIALIZED");
    error.clear();
    EXPECT_TRUE(client->initialize({api->endpoint(), 7}, error)) << error;
    ASSERT_TRUE(client->configSnapshot().has_value());
    EXPECT_EQ(client->configSnapshot()->timeoutSeconds, 7);

    const std::string origin = corvanta::build_config::kApiOrigin;
    struct Case {
        const char* name;
        PresignedUrlClient* target;
        std::string endpoint;
        bool ok;
        std::string error;
    } cases[] = {
        {"origin with a slash, not initialised", &empty, origin + "/", false, "Untrusted API endpoint"},
        {"origin with a slash", client.get(), origin + "/", false, "Untrusted API endpoint"},
        {"another host", client.get(), "https://evil.example", false, "Untrusted API endpoint"},
        {"trusted origin, not initialised", &empty, origin, false, "Client not initialized"},
        {"trusted origin", client.get(), origin, true, ""},
    };
    for (const auto& c : cases) {
        std::string e;
        EXPECT_EQ(c.target->updateApiEndpoint(c.endpoint, e), c.ok) << c.name;
        EXPECT_EQ(e, c.error) << c.name;
    }
    EXPECT_EQ(client->configSnapshot()->apiEndpoint, origin);
    EXPECT_EQ(client->configSnapshot()->timeoutSeconds, 7);
    EXPECT_TRUE(corvanta::service::isTrustedCredentialBearingApiOrigin(origin));
    EXPECT_FALSE(corvanta::service::isTrustedCredentialBearingApiOrigin(origin + " "));
}

TEST_F(PresignedClientTest, SessionNotificationsSendOnlyWhatWasFilled) {
    corvanta::service::SessionStartedNotification started;
    started.session_id = "s-1";
    started.game_name = "Game";
    started.mode = "quest";
    EXPECT_TRUE(client->notifySessionStarted(started));
    auto r = api->requestsTo("/auth/session-started").back();
    EXPECT_EQ(r.body, (json{{"session_id", "s-1"}, {"game_name", "Game"}, {"mode", "quest"}}));
    EXPECT_NE(r.accept, "application/json") << "the start notification asks for no JSON answer";
    EXPECT_TRUE(log_->has("session_started.notified", {{"session_id", "s-1"}}));

    corvanta::service::SessionEndedNotification ended;
    ended.session_id = "s-1";
    ended.duration_seconds = -1;
    EXPECT_TRUE(client->notifySessionEnded(ended).success);
    r = api->requestsTo("/auth/session-ended").back();
    EXPECT_FALSE(r.body.contains("duration_seconds"));
    EXPECT_EQ(r.body["transcript_expected"], false);
    EXPECT_EQ(r.body["status"], "");
    ended.duration_seconds = 0;
    ended.block_reason = "none";
    EXPECT_TRUE(client->notifySessionEnded(ended).success);
    r = api->requestsTo("/auth/session-ended").back();
    EXPECT_EQ(r.body["duration_seconds"], 0);
    EXPECT_EQ(r.body["block_reason"], "none");

    struct Case {
        int status;
        std::string body;
        bool success;
        std::string error, code;
    } cases[] = {
        {200, "", true, "", ""},
        {502, "<html/>", false, "Request failed with status 502", "HTTP_502"},
        {409, R"({"error":"already ended","code":"DUPLICATE"})", false, "already ended", "DUPLICATE"},
    };
    for (const auto& c : cases) {
        api->script("/auth/session-ended", {c.status, c.body});
        const auto e = client->notifySessionEnded(ended);
        EXPECT_EQ(e.success, c.success) << c.status;
        EXPECT_EQ(e.error, c.error) << c.status;
        EXPECT_EQ(e.code, c.code) << c.status;
    }

    api->script("/auth/session-started", {500, "oops"});
    EXPECT_FALSE(client->notifySessionStarted(started));
    EXPECT_TRUE(log_->has("session_started.notify_failed", {{"status", "500"}, {"body", "oops"}}));
}

}  // namespace
