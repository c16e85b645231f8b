#pragma once
// The process-wide logger: one line per call in the current log file, and one
// OTLP log record per line for the remote export.
//
// The logger cannot tell a secret from any other text. Callers must never pass
// the session secret, sign-in tokens or presigned URLs (or text holding them)
// in a message or a structured field: every line is written to disk and
// exported as it stands.
//
// Threads: any thread may log at any time. Locks: the file lock before the
// export queue's lock and before the thread registry's lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace util {

enum class LogLevel : int32_t {
    DEBUG = 0,
    INFO = 1,
    WARN = 2,
    ERROR = 3,
    FATAL = 4,
};

enum class LocalLogProduct : int32_t {
    CoreService = 0,
    BrassmoorRecorder = 1,
};

struct LocalLogOptions {
    LocalLogProduct product = LocalLogProduct::CoreService;
    std::string log_directory;  // empty: the product's default directory
};

LogLevel stringToLogLevel(const std::string& text);

// The printed name of a level ("UNKN" for values outside the enumeration).
const char* logLevelName(LogLevel level);

std::filesystem::path localLogDirectory(LocalLogProduct product, bool useLocalAppData,
                                        const char* localAppData, const char* home,
                                        const std::filesystem::path& tempDirectory);

namespace otel_auth {
std::string authorizedHttpsHost(const std::string& url);
}  // namespace otel_auth

class Logger {
public:
    // The first call constructs the logger from its options; later calls ignore them.
    static Logger& getInstance(const LocalLogOptions& options = LocalLogOptions{});

    explicit Logger(const LocalLogOptions& options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void log(LogLevel level, const std::string& message, const char* file, int line);

    void logStructured(LogLevel level, const std::string& event,
                       std::initializer_list<std::pair<std::string, std::string>> fields,
                       const char* file, int line);
    void logStructuredThrottled(LogLevel level, const std::string& event,
                                const std::string& throttleKey,
                                unsigned long long intervalMs,
                                std::initializer_list<std::pair<std::string, std::string>> fields,
                                const char* file, int line);

    void setLogLevel(LogLevel level);
    void setLogLevel(const std::string& level);
    LogLevel getLogLevel() const;

    // Throws std::filesystem::filesystem_error when the directory cannot be created.
    void setLogDirectory(const std::string& directory);
    std::string getLogDirectory() const;
    // Full path of the current log file (empty before one was opened).
    std::string getLogFilePath() const;

    void setThreadName(const std::string& name);
    std::string getCurrentThreadName();
    uint32_t getCurrentThreadId();

    // OTLP/HTTP JSON export.
    void setOtelEndpoint(const std::string& url);
    void setServiceInfo(const std::string& name, const std::string& version);
    void setOtelAuthorization(std::function<std::string()> provider, const std::string& url);
    void setReleaseMetadata(const std::string& channel, const std::string& installerVersion);
    void setPushInterval(int seconds);
    void setOwnerCredentials(const std::string& userName, const std::string& ownerId);
    void shutdownTelemetry();

    class Impl;
    // The private part, for the logger's own sources and its tests.
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace util

// Call-site helpers: the message is built by the caller, file and line are ours.
#define CORVANTA_LOG(level, message) \
    ::util::Logger::getInstance().log((level), (message), __FILE__, __LINE__)
#define LOG_DEBUG(message) CORVANTA_LOG(::util::LogLevel::DEBUG, message)
#define LOG_INFO(message) CORVANTA_LOG(::util::LogLevel::INFO, message)
#define LOG_WARN(message) CORVANTA_LOG(::util::LogLevel::WARN, message)
#define LOG_ERROR(message) CORVANTA_LOG(::util::LogLevel::ERROR, message)
#define LOG_FATAL(message) CORVANTA_LOG(::util::LogLevel::FATAL, message)
#define LOG_EVENT(level, event, ...) \
    ::util::Logger::getInstance().logStructured((level), (event), __VA_ARGS__, __FILE__, __LINE__)
#define LOG_EVENT_THROTTLED(level, event, key, interval_ms, ...)                           \
    ::util::Logger::getInstance().logStructuredThrottled((level), (event), (key), (interval_ms), \
                                                         __VA_ARGS__, __FILE__, __LINE__)
