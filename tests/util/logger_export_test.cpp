// OTLP/HTTP JSON export against local collectors on 127.0.0.1.
#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/run_program.h"
#include "support/test_env.h"
#include "util/logger.h"
#include "util/logger_impl.h"
#include "util_test_helpers.h"

namespace {

using corvanta_test::readFile;
using corvanta_test::TempDir;
using nlohmann::json;
using util::Logger;
using util::LogLevel;
using Impl = util::Logger::Impl;
using corvanta_test::waitFor;

struct Received {
    std::string path;
    std::string authorization;
    std::string contentType;
    std::string body;
};

// A collector that records every POST. An optional gate holds requests until
// it is opened.
class Collector {
public:
    explicit Collector(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++arrived_;
                cv_.notify_all();
                cv_.wait(lock, [this] { return !held_; });
                received_.push_back({req.path, req.get_header_value("Authorization"),
                                     req.get_header_value("Content-Type"), req.body});
            }
            cv_.notify_all();
            res.status = status_;
            res.set_content("{}", "application/json");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Connections queue from the bind on; stop() needs the loop running.
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Collector() {
        open();
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    size_t count() { return received().size(); }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    bool waitArrived(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= n; });
    }
    void setStatus(int status) { status_ = status; }

private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> received_;
    size_t arrived_ = 0;
    bool held_ = false;
    std::atomic<int> status_{200};
};

std::vector<std::string> bodiesOf(const json& request) {
    std::vector<std::string> out;
    for (const auto& record : request["resourceLogs"][0]["scopeLogs"][0]["logRecords"]) {
        out.push_back(record["body"]["stringValue"].get<std::string>());
    }
    return out;
}

std::vector<std::string> attributeKeys(const json& attributes) {
    std::vector<std::string> out;
    for (const auto& a : attributes) out.push_back(a["key"].get<std::string>());
    return out;
}

json attributeValue(const json& attributes, const std::string& key) {
    for (const auto& a : attributes) {
        if (a["key"] == key) return a["value"];
    }
    return nullptr;
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger = std::make_unique<Logger>(util::LocalLogOptions{util::LocalLogProduct::CoreService, dir.str()});
    }
    void log(const std::string& message, LogLevel level = LogLevel::INFO) {
        logger->log(level, message, "/src/service/mac_service", 42);
    }
    std::string logText() { return readFile(logger->getLogFilePath()); }

    TempDir dir;
    Collector collector;
    std::unique_ptr<Logger> logger;
};

TEST(ExportParsingTest, Endpoints) {
    struct Case {
        std::string url, scheme, host;
        int port;
        std::string path;
    } cases[] = {
        {"https://collector", "https", "collector", 443, "/v1/logs"},
        {"https://collector/", "https", "collector", 443, "/v1/logs"},
        {"http://collector:4318/otlp", "http", "collector", 4318, "/otlp/v1/logs"},
        {"collector/v1/logs", "http", "collector", 4318, "/v1/logs"},
        {"https://collector:8443/api/v1/logs/", "https", "collector", 8443, "/api/v1/logs/"},
        {"http://collector:9000", "http", "collector", 9000, "/v1/logs"},
        {"", "http", "", 4318, "/v1/logs"},
    };
    for (const auto& c : cases) {
        Impl::Endpoint ep = Impl::parseEndpoint(c.url);
        EXPECT_EQ(ep.scheme, c.scheme) << c.url;
        EXPECT_EQ(ep.host, c.host) << c.url;
        EXPECT_EQ(ep.port, c.port) << c.url;
        EXPECT_EQ(ep.path, c.path) << c.url;
    }
}

TEST(ExportParsingTest, AuthorizedHost) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://logs.example.com/v1/logs", "logs.example.com"},
        {"https://logs.example.com:8443", "logs.example.com"},
        {"https://logs.example.com", "logs.example.com"},
        {"http://logs.example.com", ""},
        {"HTTPS://logs.example.com", ""},
        {"logs.example.com", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(util::otel_auth::authorizedHttpsHost(c.url), c.host) << c.url;
}

TEST(ExportParsingTest, SanitizeUtf8) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\x28", "\xEF\xBF\xBD("},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\x80x", "\xEF\xBF\xBDx"},
        {"end\xE2\x82", "end\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF8\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},              // U+10FFFF, the last
    };
    for (const auto& c : cases) EXPECT_EQ(Impl::sanitizeUtf8(c.in), c.out) << c.in;
}

TEST_F(ExportTest, BadPortChangesNothing) {
    logger->setOtelEndpoint(collector.url() + "/base");
    EXPECT_THROW(logger->setOtelEndpoint("http://other:abc/x"), std::invalid_argument);
    std::lock_guard<std::mutex> lock(logger->impl().config_mutex);
    EXPECT_EQ(logger->impl().otel_endpoint, collector.url() + "/base");
    EXPECT_EQ(logger->impl().endpoint.host, "127.0.0.1");
    EXPECT_EQ(logger->impl().endpoint.path, "/base/v1/logs");
}

TEST_F(ExportTest, EarlyRecordsGoOutInTheFirstBatchWithTheBodyShape) {
    log("early one");
    log("early \xC3\x28 two", LogLevel::WARN);
    log("dropped", LogLevel::DEBUG);
    logger->setPushInterval(1);
    logger->setServiceInfo("corvanta-core", "2.3.4");
    logger->setReleaseMetadata("beta", "9.9");
    logger->setOtelEndpoint(collector.url());
    log("before owner");
    logger->setOwnerCredentials("Alice \xFF", "user-7");
    log("after owner", LogLevel::ERROR);
    ASSERT_TRUE(waitFor([&] { return collector.count() >= 1; }));

    auto got = collector.received();
    EXPECT_EQ(got[0].path, "/v1/logs");
    EXPECT_EQ(got[0].contentType, "application/json");
    EXPECT_EQ(got[0].authorization, "");
    json body = json::parse(got[0].body);
    // Compact and sorted, non-ASCII unescaped.
    EXPECT_EQ(got[0].body, body.dump());

    const json& resource = body["resourceLogs"][0]["resource"]["attributes"];
    EXPECT_EQ(attributeKeys(resource),
              (std::vector<std::string>{"service.name", "service.version", "host.name", "process.pid",
                                        "host.ownerId", "app.channel", "app.installer_version", "host.username",
                                        "host.CorvantaUsername", "enduser.id"}));
    EXPECT_EQ(attributeValue(resource, "service.name")["stringValue"], "corvanta-core");
    EXPECT_EQ(attributeValue(resource, "process.pid")["intValue"], static_cast<unsigned>(::getpid()));
    EXPECT_EQ(attributeValue(resource, "host.username")["stringValue"], "Alice \xEF\xBF\xBD");
    EXPECT_EQ(body["resourceLogs"][0]["scopeLogs"][0]["scope"],
              (json{{"name", "corvanta-logger"}, {"version", "1.0.0"}}));

    std::vector<std::string> bodies;
    for (const auto& r : got) {
        for (auto& b : bodiesOf(json::parse(r.body))) bodies.push_back(b);
    }
    ASSERT_GE(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], "early one");
    EXPECT_EQ(bodies[1], "early \xEF\xBF\xBD( two");
    EXPECT_EQ(bodies[2], "before owner");

    const json& records = body["resourceLogs"][0]["scopeLogs"][0]["logRecords"];
    const json& first = records[0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"attributes", "body", "observedTimestamp", "severityNumber",
                                              "severityText", "timestamp"}));
    EXPECT_EQ(first["severityNumber"], 9);
    EXPECT_EQ(records[1]["severityNumber"], 13);
    EXPECT_EQ(records[1]["severityText"], "WARN");
    EXPECT_GE(first["observedTimestamp"].get<uint64_t>(), first["timestamp"].get<uint64_t>());
    EXPECT_EQ(first["timestamp"].get<uint64_t>() % 1000, 0u);
    EXPECT_EQ(attributeKeys(first["attributes"]),
              (std::vector<std::string>{"source.file", "source.line", "log.level", "thread.id", "thread.name"}));
    EXPECT_EQ(attributeValue(first["attributes"], "source.file")["stringValue"], "mac_service");
    EXPECT_EQ(attributeValue(first["attributes"], "source.line")["intValue"], 42);
    EXPECT_EQ(attributeValue(first["attributes"], "thread.name")["stringValue"], "Main");

    ASSERT_TRUE(waitFor([&] { return logText().find("[OTel] POST " + collector.url() + "/v1/logs logs=") !=
                                     std::string::npos; }));
    EXPECT_NE(logText().find(" HTTP 200\n"), std::string::npos);
    // The file keeps the bytes as they were logged.
    EXPECT_NE(logText().find("early \xC3\x28 two"), std::string::npos);
}

TEST_F(ExportTest, ThirtiethRecordWakesTheExporter) {
    logger->setOwnerCredentials("", "owner-1");
    logger->setOtelEndpoint(collector.url());  // push interval stays 60 s
    for (int i = 0; i < 30; ++i) log("record " + std::to_string(i));
    ASSERT_TRUE(waitFor([&] { return collector.count() >= 1; }));
    json body = json::parse(collector.received()[0].body);
    auto bodies = bodiesOf(body);
    ASSERT_EQ(bodies.size(), 30u);
    EXPECT_EQ(bodies.front(), "record 0");
    EXPECT_EQ(bodies.back(), "record 29");

    // An empty user name: owner id attributes only.
    const json& attributes = body["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["attributes"];
    EXPECT_EQ(attributeKeys(attributes),
              (std::vector<std::string>{"source.file", "source.line", "log.level", "thread.id", "thread.name",
                                        "host.ownerId", "enduser.id"}));
}

TEST_F(ExportTest, WithoutOwnerTheExporterStartsAfterItsWait) {
    logger->impl().owner_wait = std::chrono::milliseconds(50);
    logger->setPushInterval(1);
    logger->setOtelEndpoint(collector.url());
    log("no owner yet");
    ASSERT_TRUE(waitFor([&] { return collector.count() >= 1; }));
    json body = json::parse(collector.received()[0].body);
    const json& resource = body["resourceLogs"][0]["resource"]["attributes"];
    EXPECT_EQ(attributeValue(resource, "host.ownerId")["stringValue"], "");
    EXPECT_TRUE(attributeValue(resource, "enduser.id").is_null());
    EXPECT_TRUE(attributeValue(resource, "host.username").is_null());
}

TEST_F(ExportTest, ShutdownSendsOnceAndOnlyOnce) {
    logger->setOtelEndpoint(collector.url());  // no owner: the exporter is still waiting
    for (int i = 0; i < 3; ++i) log("queued " + std::to_string(i));
    logger->shutdownTelemetry();
    ASSERT_EQ(collector.count(), 1u);
    EXPECT_EQ(bodiesOf(json::parse(collector.received()[0].body)).size(), 3u);

    log("after the stop");
    logger->shutdownTelemetry();
    logger->setOtelEndpoint(collector.url());  // the stop is final
    logger.reset();
    EXPECT_EQ(collector.count(), 1u);
}

TEST_F(ExportTest, NoEndpointSendsNothing) {
    log("kept locally");
    logger->shutdownTelemetry();
    logger.reset();
    EXPECT_EQ(collector.count(), 0u);
}

TEST_F(ExportTest, UnreachableEndpointIsNotedAndTheClientDropped) {
    const int port = freePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    logger->setOtelEndpoint(url);
    log("one");
    log("two");
    logger->shutdownTelemetry();
    std::string text = logText();
    EXPECT_NE(text.find("[OTel] POST " + url + "/v1/logs logs=2 ERROR: "), std::string::npos) << text;
    EXPECT_EQ(logger->impl().http_client, nullptr);
}

TEST_F(ExportTest, HttpErrorStatusIsNoted) {
    collector.setStatus(503);
    logger->setOtelEndpoint(collector.url() + "/collector");
    log("one");
    logger->shutdownTelemetry();
    EXPECT_NE(logText().find("[OTel] POST " + collector.url() + "/collector/v1/logs logs=1 HTTP 503\n"),
              std::string::npos);
    EXPECT_NE(logger->impl().http_client, nullptr);
}

// The queue gives way oldest first, counted in one line, whichever of its
// bounds is reached: records, or the bytes of their text (before, only the
// count bounded it, and 10,000 parsed records took tens of megabytes).
TEST_F(ExportTest, QueueIsBoundedOldestFirst) {
    log("r0");
    size_t recordBytes = 0;
    {
        std::lock_guard<std::mutex> lock(logger->impl().otel_mutex);
        recordBytes = logger->impl().otel_queue.front().size();
    }
    struct Bound {
        const char* name;
        size_t records;
        size_t bytes;
    };
    for (const Bound bound : {Bound{"5 records", 5, Impl::kOtelQueueBytes},
                              Bound{"the bytes of 5 records", Impl::kOtelQueueLimit, 5 * recordBytes + recordBytes / 2}}) {
        SCOPED_TRACE(bound.name);
        TempDir logs;
        Collector target;
        Logger bounded(util::LocalLogOptions{util::LocalLogProduct::CoreService, logs.str()});
        bounded.impl().otel_queue_limit = bound.records;
        bounded.impl().otel_queue_byte_limit = bound.bytes;
        for (int i = 0; i < 8; ++i) bounded.log(LogLevel::INFO, "r" + std::to_string(i), "/src/service/mac_service", 42);
        bounded.setOtelEndpoint(target.url());
        bounded.shutdownTelemetry();
        ASSERT_EQ(target.count(), 1u);
        EXPECT_EQ(bodiesOf(json::parse(target.received()[0].body)),
                  (std::vector<std::string>{"r3", "r4", "r5", "r6", "r7"}));
        EXPECT_NE(readFile(bounded.getLogFilePath()).find("[OTel] queue full: dropped 3 oldest records\n"),
                  std::string::npos);
    }
}

TEST_F(ExportTest, ChangingTheEndpointDuringASendKeepsTheClient) {
    Collector second;
    collector.hold();
    logger->setOwnerCredentials("u", "id");
    logger->setOtelEndpoint(collector.url());
    for (int i = 0; i < 30; ++i) log("first batch");
    ASSERT_TRUE(collector.waitArrived(1));  // the exporter is inside its POST

    logger->setOtelEndpoint(second.url());
    logger->setOtelEndpoint(second.url() + "/");
    collector.open();
    ASSERT_TRUE(waitFor([&] { return collector.count() == 1; }));

    log("second batch");
    logger->shutdownTelemetry();
    logger.reset();  // closes its kept-alive connection before `second` stops
    ASSERT_EQ(second.count(), 1u);
    EXPECT_EQ(bodiesOf(json::parse(second.received()[0].body)), std::vector<std::string>{"second batch"});
}

TEST_F(ExportTest, PushIntervalZeroDoesNotSpin) {
    logger->setOwnerCredentials("u", "id");
    logger->setPushInterval(0);
    logger->setOtelEndpoint(collector.url());
    log("one");
    ASSERT_TRUE(waitFor([&] { return collector.count() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    const uint64_t before = logger->impl().otel_cycles.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // At most one cycle per second of waiting (plus the ones under way).
    EXPECT_LE(logger->impl().otel_cycles.load() - before, static_cast<uint64_t>(elapsed.count()) + 2);
}

// The bearer token goes only to the authorized https host. The collector's
// certificate is signed at test time by a CA that only this process trusts.
class TokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TempDir();
        auto at = [](const char* name) { return (*pki / name).string(); };
        corvanta_test::writeFile(*pki / "ext.cnf",
                                 "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
        const std::vector<std::string> steps[] = {
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=Corvanta Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             at("server.key"), "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"},
            {"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial",
             "-days", "2", "-extfile", at("ext.cnf"), "-out", at("server.pem")},
        };
        ok = true;
        for (const auto& args : steps) ok = ok && corvanta_test::run_program("openssl", args, *pki).exit_code == 0;
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(ok) << "openssl could not make the test certificates";
        tls = std::make_unique<Collector>(std::make_unique<httplib::SSLServer>(
            (pki->path() / "server.pem").c_str(), (pki->path() / "server.key").c_str()));
    }

    static inline TempDir* pki = nullptr;
    static inline bool ok = false;
    corvanta_test::ScopedEnv trustTestCa{"SSL_CERT_FILE", (pki->path() / "ca.pem").c_str()};
    TempDir dir;
    Collector plain;
    std::unique_ptr<Collector> tls;
};

TEST_F(TokenTest, OnlyTheAuthorizedHttpsHostGetsTheToken) {
    struct Case {
        const char* name;
        std::function<std::string()> provider;
        std::vector<std::string> authUrls;  // applied in order
        bool overTls;
        std::string expected;
    };
    auto token = [] { return std::string("tok-123"); };
    const std::string https = tls->url("https");
    const std::vector<Case> cases = {
        {"authorized https host", token, {https + "/v1/logs"}, true, "Bearer tok-123"},
        {"other host name", token, {"https://localhost:" + std::to_string(tls->port())}, true, ""},
        {"http authorization drops the provider", token, {https, "http://127.0.0.1"}, true, ""},
        {"authorized host over http", token, {"https://127.0.0.1"}, false, ""},
        {"empty token", [] { return std::string(); }, {https}, true, ""},
    };
    for (const auto& c : cases) {
        Collector& target = c.overTls ? *tls : plain;
        const size_t before = target.count();
        {
            TempDir logs;
            Logger logger(util::LocalLogOptions{util::LocalLogProduct::CoreService, logs.str()});
            for (const auto& url : c.authUrls) logger.setOtelAuthorization(c.provider, url);
            logger.setOtelEndpoint(c.overTls ? https : plain.url());
            logger.log(LogLevel::INFO, "hello", __FILE__, __LINE__);
            logger.shutdownTelemetry();
            EXPECT_NE(readFile(logger.getLogFilePath()).find(" HTTP 200\n"), std::string::npos) << c.name;
        }
        ASSERT_EQ(target.count(), before + 1) << c.name;
        EXPECT_EQ(target.received().back().authorization, c.expected) << c.name;
    }
}

}  // namespace
