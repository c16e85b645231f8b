// Structured and throttled log events.
#include <algorithm>
#include <vector>

#include "util/logger.h"
#include "util/logger_impl.h"

namespace util {

// Values come from anywhere (request paths, file names, peers' answers): each
// becomes a JSON string that strict readers accept, whatever bytes it held.
std::string Logger::Impl::escapeJson(const std::string& text) {
    static const char* const kHex = "0123456789abcdef";
    const std::string valid = sanitizeUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
                    out += kHex[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// Keys are the caller's identifiers and are written as given.
std::string Logger::Impl::buildStructuredJson(const std::string& event, Fields fields, uint64_t suppressed) {
    std::string out = "{\"event\":\"" + escapeJson(event) + "\"";
    for (const auto& [key, value] : fields) {
        out += ",\"" + key + "\":\"" + escapeJson(value) + "\"";
    }
    if (suppressed != 0) out += ",\"suppressed_count\":\"" + std::to_string(suppressed) + "\"";
    out += "}";
    return out;
}

void Logger::Impl::setSteadyClock(std::function<SteadyTime()> clock) {
    std::lock_guard<std::mutex> lock(throttle_mutex);
    steady_now = std::move(clock);
    next_prune = steady_now() + kThrottleSweepPeriod;
}

bool Logger::Impl::shouldEmitThrottled(const std::string& key, uint64_t intervalMs, uint64_t& suppressed) {
    std::lock_guard<std::mutex> lock(throttle_mutex);
    const SteadyTime now = steady_now();

    if (now >= next_prune || throttle_states.size() >= kThrottleMaxKeys) {
        next_prune = now + kThrottleSweepPeriod;
        for (auto it = throttle_states.begin(); it != throttle_states.end();) {
            if (now - it->second.last_seen >= kThrottleForgetAfter) {
                it = throttle_states.erase(it);
            } else {
                ++it;
            }
        }
        if (throttle_states.size() > kThrottleMaxKeys) {
            std::vector<std::pair<SteadyTime, std::string>> bySeen;
            bySeen.reserve(throttle_states.size());
            for (const auto& [k, state] : throttle_states) bySeen.emplace_back(state.last_seen, k);
            size_t drop = bySeen.size() - kThrottleCutBackTo;
            std::nth_element(bySeen.begin(), bySeen.begin() + static_cast<std::ptrdiff_t>(drop), bySeen.end());
            for (size_t i = 0; i < drop; ++i) throttle_states.erase(bySeen[i].second);
        }
    }

    ThrottleState& state = throttle_states[key];
    state.last_seen = now;
    if (!state.initialized) {
        state.initialized = true;
        state.last_emit = now;
        suppressed = 0;
        return true;
    }
    // Compared in whole milliseconds so that no interval can overflow.
    const auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - state.last_emit).count();
    const bool withinInterval = elapsedNs < 0 || static_cast<uint64_t>(elapsedNs) / 1000000ULL < intervalMs;
    if (intervalMs != 0 && withinInterval) {
        ++state.suppressed;
        return false;
    }
    suppressed = state.suppressed;
    state.suppressed = 0;
    state.last_emit = now;
    return true;
}

void Logger::logStructured(LogLevel level, const std::string& event,
                           std::initializer_list<std::pair<std::string, std::string>> fields,
                           const char* file, int line) {
    impl_->writeLog(level, Impl::buildStructuredJson(event, fields, 0), file, line);
}

void Logger::logStructuredThrottled(LogLevel level, const std::string& event,
                                    const std::string& throttleKey, unsigned long long intervalMs,
                                    std::initializer_list<std::pair<std::string, std::string>> fields,
                                    const char* file, int line) {
    uint64_t suppressed = 0;
    if (!impl_->shouldEmitThrottled(throttleKey, intervalMs, suppressed)) return;
    impl_->writeLog(level, Impl::buildStructuredJson(event, fields, suppressed), file, line);
}

}  // namespace util
