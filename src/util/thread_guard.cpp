#include "util/thread_guard.h"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <utility>

#include "util/logger.h"
#include "util/thread_registry.h"

namespace util {

namespace thread_guard_detail {

thread_local FaultSink t_sink;

// One line per thread and kind of work every ten seconds: a timer whose
// every tick throws must not fill the disk.
constexpr unsigned long long kLogIntervalMs = 10000;

void report(const char* kind, const std::string& what,
            const std::function<void(const std::string& what)>& log) noexcept {
    std::string thread = "?";
    try {
        Logger& logger = Logger::getInstance();
        thread = logger.getCurrentThreadName();
        if (log) {
            log(what);
        } else {
            logger.logStructuredThrottled(
                LogLevel::ERROR, "thread.exception", "thread.exception:" + thread + ":" + kind, kLogIntervalMs,
                {{"thread", thread}, {"work", kind}, {"error", what}, {"outcome", "work ended"}}, __FILE__, __LINE__);
        }
    } catch (...) {
        // Not even the log could take it; the sink below still hears of it.
    }
    const FaultSink sink = t_sink;
    if (!sink || !*sink) return;
    try {
        (*sink)(thread, what);
    } catch (...) {
        // The owner could not take it either; the thread goes on regardless.
    }
}

}  // namespace thread_guard_detail

using namespace thread_guard_detail;

FaultSink currentFaultSink() { return t_sink; }

FaultScope::FaultScope(FaultSink sink) : previous_(std::move(t_sink)) { t_sink = std::move(sink); }

FaultScope::~FaultScope() { t_sink = std::move(previous_); }

bool runGuarded(const std::function<void()>& work, const char* kind,
                const std::function<void(const std::string& what)>& log) {
    try {
        if (work) work();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;  // a thread being cancelled must go on unwinding
    } catch (const std::exception& e) {
        report(kind, e.what(), log);
    } catch (...) {
        report(kind, "an exception of unknown type", log);
    }
    return false;
}

void nameCurrentThread(const std::string& name) {
    // Not through the logger, which may be gone when a thread starts at exit.
    ThreadRegistry::getInstance().setName(currentThreadId(), name);
    // Reverse-domain queue names share their prefix; the tail tells them apart.
    std::string short_name = name;
    const std::string prefix = "com.corvanta.";
    if (short_name.rfind(prefix, 0) == 0) short_name.erase(0, prefix.size());
    if (short_name.size() > 15) short_name.resize(15);
    pthread_setname_np(pthread_self(), short_name.c_str());
}

std::thread startThread(std::string name, std::function<void()> work) {
    return std::thread([name = std::move(name), work = std::move(work), sink = currentFaultSink()]() mutable {
        FaultScope scope(std::move(sink));
        try {
            nameCurrentThread(name);
        } catch (...) {
            // Unnamed, it still runs.
        }
        runGuarded(work, "thread");
    });
}

}  // namespace util
