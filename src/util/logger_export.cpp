// OTLP/HTTP JSON export of log records.
#include <httplib.h>
#include <unistd.h>

#include <iostream>

#include "util/logger.h"
#include "util/logger_impl.h"
#include "util/thread_registry.h"
#include "util/thread_guard.h"

namespace util {

namespace logger_export_detail {

nlohmann::json stringAttribute(const std::string& key, const std::string& value) {
    return {{"key", key}, {"value", {{"stringValue", value}}}};
}

template <typename Int>
nlohmann::json intAttribute(const std::string& key, Int value) {
    return {{"key", key}, {"value", {{"intValue", value}}}};
}

uint64_t nowUnixNanos() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return static_cast<uint64_t>(us) * 1000ULL;
}

std::string hostName() {
    char buf[255] = {};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return "unknown";
    return std::string(buf);
}

}  // namespace logger_export_detail

using namespace logger_export_detail;

namespace otel_auth {

std::string authorizedHttpsHost(const std::string& url) {
    static const std::string kPrefix = "https://";
    if (url.compare(0, kPrefix.size(), kPrefix) != 0) return {};
    std::string rest = url.substr(kPrefix.size());
    return rest.substr(0, rest.find_first_of("/:"));
}

}  // namespace otel_auth

namespace {

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none:
// overlong forms, surrogates and code points above U+10FFFF are not UTF-8,
// and strict readers (JSON parsers among them) refuse them.
size_t wellFormedLength(const std::string& text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    size_t len = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return len;
}

}  // namespace

std::string Logger::Impl::sanitizeUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t len = wellFormedLength(text, i);
        if (len != 0) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

nlohmann::json Logger::Impl::buildOtelRecord(LogLevel level, const std::string& message,
                                             const std::string& fileName, int line, uint32_t threadId,
                                             const std::string& threadName) {
    const uint64_t timestamp = nowUnixNanos();
    const uint64_t observed = nowUnixNanos();
    const int32_t value = static_cast<int32_t>(level);
    const int severity = (value >= 0 && value <= 4) ? value * 4 + 5 : 9;

    nlohmann::json attributes = nlohmann::json::array();
    attributes.push_back(stringAttribute("source.file", fileName));
    attributes.push_back(intAttribute("source.line", line));
    attributes.push_back(stringAttribute("log.level", logLevelName(level)));
    attributes.push_back(intAttribute("thread.id", threadId));
    attributes.push_back(stringAttribute("thread.name", threadName));
    {
        std::lock_guard<std::mutex> lock(config_mutex);
        if (!owner_id.empty()) {
            attributes.push_back(stringAttribute("host.ownerId", owner_id));
            attributes.push_back(stringAttribute("enduser.id", owner_id));
        }
        if (!owner_user_name.empty()) {
            attributes.push_back(stringAttribute("host.username", owner_user_name));
            attributes.push_back(stringAttribute("host.CorvantaUsername", owner_user_name));
        }
    }
    return {
        {"attributes", std::move(attributes)},
        {"body", {{"stringValue", sanitizeUtf8(message)}}},
        {"observedTimestamp", observed},
        {"severityNumber", severity},
        {"severityText", logLevelName(level)},
        {"timestamp", timestamp},
    };
}

void Logger::Impl::queueOtelRecordLocked(std::string record) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(otel_mutex);
        // Bounded in records and in bytes: nothing may be sending (recorder
        // mode, after the stop, no owner yet, a collector out of reach), so
        // the oldest records give way and are counted.
        while (!otel_queue.empty() && (otel_queue.size() >= otel_queue_limit ||
                                       otel_queue_bytes + record.size() > otel_queue_byte_limit)) {
            otel_queue_bytes -= otel_queue.front().size();
            otel_queue.pop_front();
            ++otel_dropped;
        }
        otel_queue_bytes += record.size();
        otel_queue.push_back(std::move(record));
        wake = otel_queue.size() >= kOtelWakeRecords;
    }
    if (wake) otel_cv.notify_one();
}

Logger::Impl::Endpoint Logger::Impl::parseEndpoint(const std::string& url) {
    Endpoint ep;
    std::string rest = url;
    size_t sep = url.find("://");
    if (sep != std::string::npos) {
        ep.scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        ep.host = rest.substr(0, colon);
        size_t slash = rest.find('/', colon);
        if (slash != std::string::npos) {
            ep.port = std::stoi(rest.substr(colon + 1, slash - colon - 1));
            ep.path = rest.substr(slash);
        } else {
            ep.port = std::stoi(rest.substr(colon + 1));
            ep.path = "/v1/logs";
        }
    } else {
        size_t slash = rest.find('/');
        if (slash != std::string::npos) {
            ep.host = rest.substr(0, slash);
            ep.path = rest.substr(slash);
        } else {
            ep.host = rest;
            ep.path = "/v1/logs";
        }
        ep.port = ep.scheme == "https" ? 443 : 4318;
    }
    if (ep.path.find("/v1/logs") == std::string::npos) {
        if (ep.path.empty() || ep.path.back() != '/') ep.path += '/';
        ep.path += "v1/logs";
    }
    return ep;
}

void Logger::Impl::otelThreadMain() {
    ThreadRegistry::getInstance().setName(currentThreadId(), "RemoteLogger");
    {
        std::unique_lock<std::mutex> lock(otel_mutex);
        otel_cv.wait_for(lock, owner_wait, [&] { return owner_set.load() || !otel_running.load(); });
    }
    while (otel_running) {
        ++otel_cycles;
        std::deque<std::string> batch;
        uint64_t dropped = 0;
        {
            std::unique_lock<std::mutex> lock(otel_mutex);
            // Below one second the loop would turn without pause.
            const int64_t seconds = std::max<int64_t>(1, push_interval_seconds.load());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            otel_cv.wait_until(lock, deadline,
                               [&] { return !otel_running.load() || otel_queue.size() >= kOtelWakeRecords; });
            if (!otel_running) break;
            batch.swap(otel_queue);
            otel_queue_bytes = 0;
            dropped = std::exchange(otel_dropped, 0);
        }
        if (!batch.empty()) sendLogsToOtel(batch, dropped);
    }
}

void Logger::Impl::sendLogsToOtel(std::deque<std::string>& batch, uint64_t dropped) {
    try {
        if (batch.empty()) return;
        std::string url;
        Endpoint ep;
        uint64_t generation = 0;
        std::string name, version, channel, installer, userName, ownerId;
        {
            std::lock_guard<std::mutex> lock(config_mutex);
            url = otel_endpoint;
            ep = endpoint;
            generation = endpoint_generation;
            name = service_name;
            version = service_version;
            channel = release_channel;
            installer = installer_version;
            userName = owner_user_name;
            ownerId = owner_id;
        }
        if (url.empty() || ep.host.empty()) return;

        nlohmann::json resource = nlohmann::json::array();
        resource.push_back(stringAttribute("service.name", name));
        resource.push_back(stringAttribute("service.version", version));
        resource.push_back(stringAttribute("host.name", hostName()));
        resource.push_back(intAttribute("process.pid", static_cast<uint32_t>(::getpid())));
        resource.push_back(stringAttribute("host.ownerId", ownerId));
        if (!channel.empty()) resource.push_back(stringAttribute("app.channel", channel));
        if (!installer.empty()) resource.push_back(stringAttribute("app.installer_version", installer));
        if (!userName.empty()) {
            resource.push_back(stringAttribute("host.username", userName));
            resource.push_back(stringAttribute("host.CorvantaUsername", userName));
        }
        if (!ownerId.empty()) resource.push_back(stringAttribute("enduser.id", ownerId));

        const size_t count = batch.size();
        nlohmann::json body = {
            {"resourceLogs",
             nlohmann::json::array({{
                 {"resource", {{"attributes", std::move(resource)}}},
                 {"scopeLogs", nlohmann::json::array({{
                                   {"logRecords", nlohmann::json::array()},
                                   {"scope", {{"name", "corvanta-logger"}, {"version", "1.0.0"}}},
                               }})},
             }})},
        };
        // Any string may hold invalid UTF-8 (file names, owner names): it is
        // replaced, never allowed to fail the batch.
        const std::string envelope = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The records go in as the text they were kept as (a key in quotes
        // cannot occur inside a string value, where quotes are escaped).
        static const std::string kRecords = "\"logRecords\":[";
        const size_t at = envelope.find(kRecords) + kRecords.size();
        size_t bytes = envelope.size() + batch.size();
        for (const std::string& record : batch) bytes += record.size();
        std::string payload;
        payload.reserve(bytes);
        payload.append(envelope, 0, at);
        for (size_t i = 0; i < batch.size(); ++i) {
            if (i > 0) payload += ',';
            payload += batch[i];
        }
        batch.clear();
        payload.append(envelope, at, std::string::npos);

        std::string base = ep.scheme + "://" + ep.host;
        if ((ep.scheme == "http" && ep.port != 80) || (ep.scheme == "https" && ep.port != 443)) {
            base += ":" + std::to_string(ep.port);
        }

        httplib::Headers headers;
        std::function<std::string()> provider;
        {
            std::lock_guard<std::mutex> lock(auth_mutex);
            if (token_provider && ep.scheme == "https" && !authorized_host.empty() && authorized_host == ep.host) {
                provider = token_provider;
            }
        }
        // The provider runs with no lock of ours held: it may log.
        if (provider) {
            std::string token = provider();
            if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        }

        std::string line;
        if (dropped != 0) {
            line += "[OTel] queue full: dropped " + std::to_string(dropped) + " oldest records\n";
        }
        line += "[OTel] POST " + base + ep.path + " logs=" + std::to_string(count);
        {
            // Sends never overlap (the exporter is joined before the final
            // send); the lock only keeps the client to one user regardless.
            std::lock_guard<std::mutex> sendLock(send_mutex);
            // The generation changes with every setOtelEndpoint, and the base
            // URL only with it.
            if (!http_client || http_client_generation != generation) {
                auto client = std::make_shared<httplib::Client>(base);
                client->set_connection_timeout(10, 0);
                client->set_read_timeout(10, 0);
                client->set_write_timeout(10, 0);
                client->set_keep_alive(true);
                http_client = std::move(client);
                http_client_generation = generation;
            }
            auto result = http_client->Post(ep.path, headers, payload, "application/json");
            if (result) {
                line += " HTTP " + std::to_string(result->status);
            } else {
                line += " ERROR: " + httplib::to_string(result.error());
                http_client.reset();
            }
        }
        writeRawLine(line + "\n");
    } catch (const std::exception& e) {
        std::cerr << "Error sending logs to OpenTelemetry: " << e.what() << std::endl;
    }
}

void Logger::Impl::stopOtelThread() {
    std::deque<std::string> batch;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
        if (telemetry_stopped) return;
        telemetry_stopped = true;
        {
            std::lock_guard<std::mutex> lock(otel_mutex);
            otel_running = false;
        }
        otel_cv.notify_all();
        if (otel_thread.joinable()) otel_thread.join();
        std::lock_guard<std::mutex> lock(otel_mutex);
        batch.swap(otel_queue);
        otel_queue_bytes = 0;
        dropped = std::exchange(otel_dropped, 0);
    }
    sendLogsToOtel(batch, dropped);
}

// ---- Logger: export configuration ----

void Logger::setOtelEndpoint(const std::string& url) {
    // Parsed whole first: a bad port changes nothing.
    Impl::Endpoint parsed = Impl::parseEndpoint(url);
    {
        std::lock_guard<std::mutex> lock(impl_->config_mutex);
        impl_->otel_endpoint = url;
        impl_->endpoint = std::move(parsed);
        // The sender makes a new client at its next send; one in use stays alive.
        ++impl_->endpoint_generation;
    }
    if (url.empty()) return;
    std::lock_guard<std::mutex> lifecycle(impl_->lifecycle_mutex);
    if (impl_->telemetry_stopped || impl_->otel_running) return;
    impl_->otel_running = true;
    try {
        impl_->otel_thread = startThread("RemoteLogger", [impl = impl_.get()] { impl->otelThreadMain(); });
    } catch (...) {
        impl_->otel_running = false;
        throw;
    }
}

void Logger::setServiceInfo(const std::string& name, const std::string& version) {
    std::lock_guard<std::mutex> lock(impl_->config_mutex);
    impl_->service_name = name;
    impl_->service_version = version;
}

void Logger::setOtelAuthorization(std::function<std::string()> provider, const std::string& url) {
    std::string host = otel_auth::authorizedHttpsHost(url);
    std::lock_guard<std::mutex> lock(impl_->auth_mutex);
    if (!host.empty()) {
        impl_->token_provider = std::move(provider);
        impl_->authorized_host = host;
    } else {
        impl_->token_provider = nullptr;
        impl_->authorized_host.clear();
    }
}

void Logger::setReleaseMetadata(const std::string& channel, const std::string& installerVersion) {
    std::lock_guard<std::mutex> lock(impl_->config_mutex);
    impl_->release_channel = channel;
    impl_->installer_version = installerVersion;
}

void Logger::setPushInterval(int seconds) { impl_->push_interval_seconds = seconds; }

void Logger::setOwnerCredentials(const std::string& userName, const std::string& ownerId) {
    {
        std::lock_guard<std::mutex> lock(impl_->config_mutex);
        impl_->owner_user_name = userName;
        impl_->owner_id = ownerId;
    }
    {
        // Set under the exporter's lock so its wait cannot miss it.
        std::lock_guard<std::mutex> lock(impl_->otel_mutex);
        impl_->owner_set = true;
    }
    impl_->otel_cv.notify_one();
}

void Logger::shutdownTelemetry() { impl_->stopOtelThread(); }

}  // namespace util
