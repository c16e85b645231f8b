// Levels, log lines and log files of the process-wide logger.
#include "util/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "util/fd_io.h"
#include "util/logger_impl.h"
#include "util/path_sanitize.h"
#include "util/thread_registry.h"
#include "util/user_home.h"
#include "util/user_runtime_dir.h"

namespace util {

namespace logger_detail {

std::string baseName(const char* file) {
    if (file == nullptr) return {};
    std::string path(file);
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string formatLocalTime(std::time_t t, const char* format) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof(buf), format, &tm);
    return std::string(buf, n);
}

}  // namespace logger_detail

using namespace logger_detail;

LogLevel stringToLogLevel(const std::string& text) {
    std::string up(text);
    for (char& c : up) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (up == "DEBUG") return LogLevel::DEBUG;
    if (up == "INFO") return LogLevel::INFO;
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

std::filesystem::path localLogDirectory(LocalLogProduct product, bool useLocalAppData,
                                        const char* localAppData, const char* home,
                                        const std::filesystem::path& tempDirectory) {
    if (product == LocalLogProduct::BrassmoorRecorder) {
        if (useLocalAppData && localAppData != nullptr && *localAppData != '\0') {
            return std::filesystem::path(localAppData) / "Brassmoor" / "logs";
        }
        if (!useLocalAppData && home != nullptr && *home != '\0') {
            return std::filesystem::path(home) / "Library" / "Application Support" / "Brassmoor" / "logs";
        }
        return tempDirectory / "Brassmoor" / "logs";
    }
    if (localAppData != nullptr) return std::filesystem::path(localAppData) / "CorVanta" / "logs";
    return tempDirectory / "CorVanta" / "logs";
}

// ---- Logger::Impl: files and lines ----

Logger::Impl::Impl(const LocalLogOptions& options) {
    file_prefix = options.product == LocalLogProduct::BrassmoorRecorder ? "brassmoor-recorder" : "corvanta";
    next_prune = steady_now() + kThrottleSweepPeriod;
    setupLogDirectory(options);
    // Created here so that the constructing thread is the one shown as "Main".
    ThreadRegistry::getInstance();
}

Logger::Impl::~Impl() {
    stopOtelThread();
    std::lock_guard<std::mutex> lock(file_mutex);
    closeLogFile();
}

void Logger::Impl::setupLogDirectory(const LocalLogOptions& options) {
    std::filesystem::path dir;
    // The shared temporary directory is replaced by this user's own directory.
    const std::filesystem::path userDir = userRuntimeDirectoryPath();
    if (!options.log_directory.empty()) {
        dir = options.log_directory;
    } else {
        // Without HOME the password database names the home; without
        // either, this user's runtime directory stands in.
        std::filesystem::path home;
        std::string homeErr;
        const bool haveHome = userHomeDirectory(home, homeErr);
        dir = localLogDirectory(options.product, false, std::getenv("LOCALAPPDATA"),
                                haveHome ? home.c_str() : nullptr, userDir);
    }
    current_directory = dir.string();
    try {
        // With no folder of the user's at all (no XDG_RUNTIME_DIR, no home)
        // the path would be relative: nothing is written rather than into
        // wherever the process was started.
        const bool inUserDir = userDir.empty() ? dir.is_relative() && std::getenv("LOCALAPPDATA") == nullptr
                                               : pathIsWithin(dir, userDir);
        if (options.log_directory.empty() && inUserDir) {
            std::filesystem::path made;
            std::string err;
            if (!userRuntimeDirectory(made, err)) {
                std::cerr << "Warning: Could not create log directory: " << err << std::endl;
                return;
            }
        }
        std::string err;
        if (!createDirectories(dir, err)) throw std::runtime_error(err);
    } catch (const std::exception& e) {
        // The logger comes up without a file; lines are still exported.
        std::cerr << "Warning: Could not create log directory: " << e.what() << std::endl;
        return;
    }
    cleanupOldLogs(kKeepLogFiles);
    setupLogFile();
}

void Logger::Impl::setupLogFile() {
    std::string name = file_prefix + "_" + formatLocalTime(std::time(nullptr), "%Y.%m.%d_%H-%M-%S") + ".log";
    std::string path = (std::filesystem::path(current_directory) / name).string();
    closeLogFile();
    // Appends (a second start within the same second shares the file); never
    // follows a planted link; readable by this user only.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Held while this process writes the file (shared: a start within the
    // same second writes it too); the pruning of every other start passes
    // a file so held over. It waits only for a pruning's look, which holds
    // the file for a moment.
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    log_fd = fd;
    log_file_path = path;
}

void Logger::Impl::closeLogFile() {
    if (log_fd >= 0) ::close(log_fd);
    log_fd = -1;
    log_file_path.clear();
}

// Whether the log file at `path` is a regular file that no running process
// writes (none holds its lock), with its last write time; with `remove`,
// removed then, while its lock keeps any start from taking it up. A file
// that cannot be opened is left as it is.
bool Logger::Impl::logFileAtRest(const std::filesystem::path& path, std::filesystem::file_time_type* written,
                                 bool remove) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool atRest = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (atRest && written != nullptr) {
        std::error_code ec;
        *written = std::filesystem::last_write_time(path, ec);
        atRest = !ec;
    }
    if (atRest && remove) atRest = ::unlink(path.c_str()) == 0;
    ::close(fd);
    return atRest;
}

void Logger::Impl::cleanupOldLogs(size_t keep) {
    try {
        const std::string lead = file_prefix + "_";
        // Files in use (this user's running services, self-tests, refused
        // starts) are neither counted nor removed: a long-running service's
        // log stays whatever ran after it.
        std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> candidates;
        for (const auto& entry : std::filesystem::directory_iterator(current_directory)) {
            const auto& path = entry.path();
            std::string name = path.filename().string();
            if (path.extension() != ".log" || name.rfind(lead, 0) != 0) continue;
            std::filesystem::file_time_type written;
            if (!logFileAtRest(path, &written, false)) continue;
            candidates.emplace_back(written, path);
        }
        if (candidates.size() <= keep) return;
        std::sort(candidates.begin(), candidates.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        // Asked again: a start may have taken one up meanwhile.
        for (size_t i = 0; i < candidates.size() - keep; ++i) logFileAtRest(candidates[i].second, nullptr, true);
    } catch (const std::exception& e) {
        std::cerr << "Error during log cleanup: " << e.what() << std::endl;
    }
}

std::string Logger::Impl::getCurrentTimestamp() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    char frac[8];
    std::snprintf(frac, sizeof(frac), ".%03d", static_cast<int>(ms));
    return formatLocalTime(std::chrono::system_clock::to_time_t(now), "%Y-%m-%d %H:%M:%S") + frac;
}

void Logger::Impl::writeToFileLocked(const std::string& text) {
    if (log_fd < 0) return;
    int error = 0;
    writeAll(log_fd, text.data(), text.size(), error);
}

void Logger::Impl::writeRawLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(file_mutex);
    writeToFileLocked(text);
}

void Logger::Impl::writeLog(LogLevel level, const std::string& message, const char* file, int line) {
    if (static_cast<int32_t>(level) < threshold.load(std::memory_order_relaxed)) return;
    uint32_t tid = currentThreadId();
    std::string threadName = ThreadRegistry::getInstance().getName(tid);
    std::string fileName = baseName(file);
    std::string text;
    text.reserve(64 + message.size());
    text += "[" + getCurrentTimestamp() + "][" + logLevelName(level) + "][T:" + std::to_string(tid) + ":" +
            threadName + "][" + fileName + ":" + std::to_string(line) + "] ";
    text += message;
    text += '\n';
    // Kept as text: a parsed record takes several times the memory.
    std::string record = buildOtelRecord(level, message, fileName, line, tid, threadName)
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    std::lock_guard<std::mutex> lock(file_mutex);
    writeToFileLocked(text);
    queueOtelRecordLocked(std::move(record));
}

// ---- Logger ----

Logger& Logger::getInstance(const LocalLogOptions& options) {
    static Logger instance(options);
    return instance;
}

Logger::Logger(const LocalLogOptions& options) : impl_(std::make_unique<Impl>(options)) {}

Logger::~Logger() = default;

void Logger::log(LogLevel level, const std::string& message, const char* file, int line) {
    impl_->writeLog(level, message, file, line);
}

void Logger::setLogLevel(LogLevel level) { impl_->threshold = static_cast<int32_t>(level); }
void Logger::setLogLevel(const std::string& level) { setLogLevel(stringToLogLevel(level)); }
LogLevel Logger::getLogLevel() const { return static_cast<LogLevel>(impl_->threshold.load()); }

void Logger::setLogDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(impl_->file_mutex);
    impl_->closeLogFile();
    // The log of a recording may say what was recorded: this user's only.
    std::string err;
    if (!createDirectories(directory, err)) {
        throw std::filesystem::filesystem_error(err, directory, std::error_code(errno, std::generic_category()));
    }
    impl_->current_directory = directory;
    impl_->cleanupOldLogs(Impl::kKeepLogFiles);
    impl_->setupLogFile();
}

std::string Logger::getLogDirectory() const {
    std::lock_guard<std::mutex> lock(impl_->file_mutex);
    return impl_->current_directory;
}

std::string Logger::getLogFilePath() const {
    std::lock_guard<std::mutex> lock(impl_->file_mutex);
    return impl_->log_file_path;
}

void Logger::setThreadName(const std::string& name) {
    ThreadRegistry::getInstance().setName(currentThreadId(), name);
}

std::string Logger::getCurrentThreadName() { return ThreadRegistry::getInstance().getName(currentThreadId()); }

uint32_t Logger::getCurrentThreadId() { return currentThreadId(); }

}  // namespace util
