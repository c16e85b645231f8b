// Interim logger: writes plain lines to a file under the temporary directory.
// Replaced by the full logger (file naming, pruning, thread names, throttling,
// export) as the foundation work lands; the public interface stays.
#include "util/logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace util {

class Logger::Impl {
public:
    std::atomic<int32_t> threshold{static_cast<int32_t>(LogLevel::INFO)};
    mutable std::mutex file_mutex;
    std::ofstream log_file;
    std::string log_file_path;
    std::string current_directory;
};

LogLevel stringToLogLevel(const std::string& text) {
    std::string up;
    for (char c : text) up += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    if (up == "DEBUG") return LogLevel::DEBUG;
    if (up == "WARN" || up == "WARNING") return LogLevel::WARN;
    if (up == "ERROR") return LogLevel::ERROR;
    if (up == "FATAL") return LogLevel::FATAL;
    return LogLevel::INFO;
}

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARN: return "WARN";
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::FATAL: return "FATAL";
    }
    return "UNKN";
}

std::filesystem::path localLogDirectory(LocalLogProduct, bool, const char*, const char*,
                                        const std::filesystem::path& tempDirectory) {
    return tempDirectory / "CorVanta" / "logs";
}

namespace otel_auth {
std::string authorizedHttpsHost(const std::string&) { return {}; }
}  // namespace otel_auth

Logger& Logger::getInstance(const LocalLogOptions& options) {
    static Logger instance(options);
    return instance;
}

Logger::Logger(const LocalLogOptions& options) : impl_(std::make_unique<Impl>()) {
    std::error_code ec;
    std::filesystem::path dir = options.log_directory.empty()
                                    ? std::filesystem::temp_directory_path(ec) / "CorVanta" / "logs"
                                    : std::filesystem::path(options.log_directory);
    std::filesystem::create_directories(dir, ec);
    impl_->current_directory = dir.string();
    impl_->log_file_path = (dir / "corvanta_interim.log").string();
    impl_->log_file.open(impl_->log_file_path, std::ios::app);
}

Logger::~Logger() = default;

void Logger::log(LogLevel level, const std::string& message, const char* file, int line) {
    if (static_cast<int32_t>(level) < impl_->threshold.load()) return;
    std::string name = file ? std::filesystem::path(file).filename().string() : "";
    std::string text = std::string("[") + logLevelName(level) + "][T:" +
                       std::to_string(getCurrentThreadId()) + "][" + name + ":" +
                       std::to_string(line) + "] " + message + "\n";
    std::lock_guard<std::mutex> lock(impl_->file_mutex);
    if (impl_->log_file.is_open()) impl_->log_file << text << std::flush;
}

void Logger::logStructured(LogLevel level, const std::string& event,
                           std::initializer_list<std::pair<std::string, std::string>> fields,
                           const char* file, int line) {
    std::string text = "{\"event\":\"" + event + "\"";
    for (const auto& [k, v] : fields) text += ",\"" + k + "\":\"" + v + "\"";
    log(level, text + "}", file, line);
}

void Logger::logStructuredThrottled(LogLevel level, const std::string& event, const std::string&,
                                    unsigned long long,
                                    std::initializer_list<std::pair<std::string, std::string>> fields,
                                    const char* file, int line) {
    logStructured(level, event, fields, file, line);
}

void Logger::setLogLevel(LogLevel level) { impl_->threshold = static_cast<int32_t>(level); }
void Logger::setLogLevel(const std::string& level) { setLogLevel(stringToLogLevel(level)); }
LogLevel Logger::getLogLevel() const { return static_cast<LogLevel>(impl_->threshold.load()); }

void Logger::setLogDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(impl_->file_mutex);
    impl_->log_file.close();
    std::filesystem::create_directories(directory);
    impl_->current_directory = directory;
    impl_->log_file_path = (std::filesystem::path(directory) / "corvanta_interim.log").string();
    impl_->log_file.open(impl_->log_file_path, std::ios::app);
}

std::string Logger::getLogDirectory() const {
    std::lock_guard<std::mutex> lock(impl_->file_mutex);
    return impl_->current_directory;
}

std::string Logger::getLogFilePath() const {
    std::lock_guard<std::mutex> lock(impl_->file_mutex);
    return impl_->log_file_path;
}

void Logger::setThreadName(const std::string&) {}
std::string Logger::getCurrentThreadName() { return "Worker"; }
uint32_t Logger::getCurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

void Logger::setOtelEndpoint(const std::string&) {}
void Logger::setServiceInfo(const std::string&, const std::string&) {}
void Logger::setOtelAuthorization(std::function<std::string()>, const std::string&) {}
void Logger::setReleaseMetadata(const std::string&, const std::string&) {}
void Logger::setPushInterval(int) {}
void Logger::setOwnerCredentials(const std::string&, const std::string&) {}
void Logger::shutdownTelemetry() {}

}  // namespace util
