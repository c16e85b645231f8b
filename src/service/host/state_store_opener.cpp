#include "service/host/state_store_opener.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "service/store/sqlite_state.h"
#include "util/logger.h"
#include "util/thread_guard.h"

namespace corvanta::service::http_service_detail {

namespace {

constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kLongestPause{4000};

}  // namespace

StateStoreOpener::StateStoreOpener(std::shared_ptr<corvanta::SQLiteState> state, std::filesystem::path file,
                                   std::string whyNoFile)
    : state_(std::move(state)), file_(std::move(file)), error_(std::move(whyNoFile)) {}

StateStoreOpener::~StateStoreOpener() { stop(); }

bool StateStoreOpener::tryOpen() {
    std::string err;
    const bool opened = state_->initialize(file_, err);
    std::lock_guard<std::mutex> lock(mutex_);
    ++tries_;
    error_ = opened ? std::string() : file_.string() + ": " + err;
    return opened;
}

bool StateStoreOpener::openNow() {
    if (state_->isInitialized()) return true;
    if (file_.empty()) {
        CORVANTA_LOG(util::LogLevel::ERROR, "mac-service: SQLite init failed: " + error());
        return false;
    }
    if (tryOpen()) return true;
    CORVANTA_LOG(util::LogLevel::ERROR, "mac-service: SQLite init failed: " + error());
    return false;
}

void StateStoreOpener::keepTrying(std::function<void()> opened) {
    if (file_.empty() || state_->isInitialized() || thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
    }
    CORVANTA_LOG(util::LogLevel::WARN,
                 "mac-service: the state store is not open; trying again in the background, and recordings made "
                 "meanwhile are registered once it opens");
    thread_ = util::startThread("StateStoreOpen", [this, opened = std::move(opened)]() mutable { run(std::move(opened)); });
}

void StateStoreOpener::run(std::function<void()> opened) {
    const auto since = std::chrono::steady_clock::now();
    std::chrono::milliseconds pause = kFirstPause;
    std::string lastError = error();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
        }
        if (tryOpen()) break;
        // A busy database fails the same way every time: said once, and again when the cause changes.
        const std::string now = error();
        if (now != lastError)
            CORVANTA_LOG(util::LogLevel::WARN, "mac-service: the state store is still not open: " + now);
        lastError = now;
        pause = std::min(pause * 2, kLongestPause);
    }
    int tries = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tries = tries_;
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    CORVANTA_LOG(util::LogLevel::INFO, "mac-service: the state store opened after " + std::to_string(tries) +
                                           " tries, " + std::to_string(waited) + " ms after the first failed");
    try {
        if (opened) opened();
    } catch (const std::exception& e) {
        CORVANTA_LOG(util::LogLevel::ERROR, std::string("mac-service: after the state store opened: ") + e.what());
    } catch (...) {
        CORVANTA_LOG(util::LogLevel::ERROR, "mac-service: after the state store opened: unknown exception");
    }
}

void StateStoreOpener::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::string StateStoreOpener::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

}  // namespace corvanta::service::http_service_detail
