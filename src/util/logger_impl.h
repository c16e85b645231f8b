#pragma once
// The private part of util::Logger, shared by its source files and its tests.
//
// Threads: any thread logs; the exporter thread "RemoteLogger" sends.
// Locks and what they guard:
//   file_mutex      the log file and its two path fields; records are queued
//                   under it so the export keeps file order
//   throttle_mutex  the throttle map (never held with another logger lock)
//   otel_mutex      the export queue, its size and drop count, and the
//                   exporter's waits
//   config_mutex    endpoint, service, release and owner values
//   lifecycle_mutex starting and joining the exporter, telemetry_stopped
//   send_mutex      the HTTP client during a POST (sends never overlap)
//   auth_mutex      the token provider and the authorized host
// Order: file_mutex before otel_mutex; lifecycle_mutex before otel_mutex
// (and it is held while the exporter is joined, which never takes it). The
// others, and the thread registry's lock, are taken alone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/logger.h"

namespace httplib {
class Client;
}

namespace util {

class Logger::Impl {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Fields = std::initializer_list<std::pair<std::string, std::string>>;

    struct ThrottleState {
        SteadyTime last_emit{};
        SteadyTime last_seen{};
        uint64_t suppressed = 0;
        bool initialized = false;
    };

    struct Endpoint {
        std::string scheme = "http";
        std::string host;
        int32_t port = 0;
        std::string path;
    };

    static constexpr size_t kKeepLogFiles = 9;
    static constexpr std::chrono::seconds kThrottleSweepPeriod{120};
    static constexpr std::chrono::seconds kThrottleForgetAfter{1800};
    static constexpr size_t kThrottleMaxKeys = 4096;
    static constexpr size_t kThrottleCutBackTo = 3072;
    static constexpr size_t kOtelWakeRecords = 30;
    static constexpr size_t kOtelQueueLimit = 10000;
    // What the queued records may take, as the JSON text they are kept in:
    // with nobody sending (no owner yet, a collector that cannot be
    // reached), the service does not grow past it.
    static constexpr size_t kOtelQueueBytes = 4u << 20;

    explicit Impl(const LocalLogOptions& options);
    ~Impl();

    // Log lines and files.
    void setupLogDirectory(const LocalLogOptions& options);
    void setupLogFile();  // needs file_mutex or construction
    // Keeps the `keep` newest log files of the product that no running
    // process writes; those in use stay too, uncounted.
    void cleanupOldLogs(size_t keep);
    static bool logFileAtRest(const std::filesystem::path& path, std::filesystem::file_time_type* written,
                              bool remove);
    void closeLogFile();
    void writeLog(LogLevel level, const std::string& message, const char* file, int line);
    void writeToFileLocked(const std::string& text);  // needs file_mutex; one whole write
    void writeRawLine(const std::string& text);        // takes file_mutex
    static std::string getCurrentTimestamp();

    // Structured and throttled events.
    static std::string buildStructuredJson(const std::string& event, Fields fields, uint64_t suppressed);
    static std::string escapeJson(const std::string& text);
    bool shouldEmitThrottled(const std::string& key, uint64_t intervalMs, uint64_t& suppressed);
    // Test seam: the steady clock of the throttle; also restarts the sweep period.
    void setSteadyClock(std::function<SteadyTime()> clock);

    // Export.
    nlohmann::json buildOtelRecord(LogLevel level, const std::string& message, const std::string& fileName,
                                   int line, uint32_t threadId, const std::string& threadName);
    void queueOtelRecordLocked(std::string record);  // its JSON text; needs file_mutex
    static std::string sanitizeUtf8(const std::string& text);
    // Throws std::invalid_argument / std::out_of_range for a port that is not a number.
    static Endpoint parseEndpoint(const std::string& url);
    void otelThreadMain();
    void sendLogsToOtel(std::deque<std::string>& batch, uint64_t dropped);
    void stopOtelThread();

    // Lines and files.
    std::atomic<int32_t> threshold{static_cast<int32_t>(LogLevel::INFO)};
    mutable std::mutex file_mutex;
    int log_fd = -1;
    std::string log_file_path;
    std::string current_directory;
    std::string file_prefix;

    // Throttle.
    std::mutex throttle_mutex;
    std::unordered_map<std::string, ThrottleState> throttle_states;
    SteadyTime next_prune{};
    std::function<SteadyTime()> steady_now = [] { return std::chrono::steady_clock::now(); };

    // Export queue and exporter.
    std::mutex otel_mutex;
    std::condition_variable otel_cv;
    std::deque<std::string> otel_queue;  // each record's JSON text
    size_t otel_queue_limit = kOtelQueueLimit;
    size_t otel_queue_byte_limit = kOtelQueueBytes;
    size_t otel_queue_bytes = 0;  // the records' text
    uint64_t otel_dropped = 0;
    std::mutex lifecycle_mutex;
    std::thread otel_thread;
    std::atomic<bool> otel_running{false};
    bool telemetry_stopped = false;
    std::chrono::milliseconds owner_wait{std::chrono::seconds(120)};
    std::atomic<uint64_t> otel_cycles{0};  // exporter loop turns, for tests

    // Configuration.
    mutable std::mutex config_mutex;
    std::string otel_endpoint;
    std::string service_name = "corvanta";
    std::string service_version = "1.0.0";
    std::string release_channel = "stable";
    std::string installer_version;
    std::string owner_user_name;
    std::string owner_id;
    std::atomic<bool> owner_set{false};
    std::atomic<int64_t> push_interval_seconds{60};
    Endpoint endpoint;
    uint64_t endpoint_generation = 0;

    // Sender.
    std::mutex send_mutex;
    std::shared_ptr<httplib::Client> http_client;
    uint64_t http_client_generation = 0;  // endpoint_generation it was made for

    std::mutex auth_mutex;
    std::function<std::string()> token_provider;
    std::string authorized_host;
};

}  // namespace util
