#include "service/recording/ptt_monitor.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "platform/x11_key_state.h"
#include "util/logger.h"
#include "util/thread_manager.h"

namespace corvanta::service {

namespace ptt_monitor_detail {

constexpr int32_t kKeyboard = 1;
constexpr int32_t kMouse = 2;
constexpr const char* kThreadName = "PttMonitor";

int32_t pack(const PttKey& key) {
    if (key.type == kKeyboard) return 0x100 + (key.code & 0xFF);
    if (key.type == kMouse) return 0x200 + (key.code & 0xFF);
    return 0;
}

}  // namespace ptt_monitor_detail

PttKey pttKeyFromName(const std::string& name) {
    using namespace ptt_monitor_detail;
    static const std::map<char, int32_t> kLetters = {
        {'A', 0},  {'B', 11}, {'C', 8},  {'D', 2},  {'E', 14}, {'F', 3},  {'G', 5},  {'H', 4},  {'I', 34},
        {'J', 38}, {'K', 40}, {'L', 37}, {'M', 46}, {'N', 45}, {'O', 31}, {'P', 35}, {'Q', 12}, {'R', 15},
        {'S', 1},  {'T', 17}, {'U', 32}, {'V', 9},  {'W', 13}, {'X', 7},  {'Y', 16}, {'Z', 6},  {'0', 29},
        {'1', 18}, {'2', 19}, {'3', 20}, {'4', 21}, {'5', 23}, {'6', 22}, {'7', 26}, {'8', 28}, {'9', 25},
    };
    static constexpr int32_t kF[12] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
    static constexpr int32_t kKp[10] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
    static const std::map<std::string, PttKey> kNamed = {
        {"Space", {kKeyboard, 49}},     {"Tab", {kKeyboard, 48}},      {"Escape", {kKeyboard, 53}},
        {"Enter", {kKeyboard, 36}},     {"Backspace", {kKeyboard, 51}}, {"Delete", {kKeyboard, 117}},
        {"Insert", {kKeyboard, 114}},   {"Home", {kKeyboard, 115}},    {"End", {kKeyboard, 119}},
        {"PageUp", {kKeyboard, 116}},   {"PageDown", {kKeyboard, 121}}, {"Up", {kKeyboard, 126}},
        {"Down", {kKeyboard, 125}},     {"Left", {kKeyboard, 123}},    {"Right", {kKeyboard, 124}},
        {"CapsLock", {kKeyboard, 57}},  {"LShift", {kKeyboard, 56}},   {"RShift", {kKeyboard, 60}},
        {"LCtrl", {kKeyboard, 59}},     {"RCtrl", {kKeyboard, 62}},    {"LAlt", {kKeyboard, 58}},
        {"RAlt", {kKeyboard, 61}},      {"Mouse_LMB", {kMouse, 0}},    {"Mouse_RMB", {kMouse, 1}},
        {"Mouse_MMB", {kMouse, 2}},     {"Mouse_X1", {kMouse, 3}},     {"Mouse_X2", {kMouse, 4}},
    };

    if (name.empty()) return {};
    if (name.size() == 1) {
        auto it = kLetters.find(name[0]);
        return it == kLetters.end() ? PttKey{} : PttKey{kKeyboard, it->second};
    }
    if ((name.size() == 2 || name.size() == 3) && name[0] == 'F') {
        // As the standard string-to-int conversion reads it: leading blanks and
        // a sign accepted, reading stops at the first non-digit.
        const char* digits = name.c_str() + 1;
        char* end = nullptr;
        long n = std::strtol(digits, &end, 10);
        if (end == digits || n < 1 || n > 12) return {};
        return {kKeyboard, kF[n - 1]};
    }
    if (name.size() == 7 && name.rfind("Numpad", 0) == 0) {
        const char c = name[6];
        if (c < '0' || c > '9') return {};
        return {kKeyboard, kKp[c - '0']};
    }
    auto it = kNamed.find(name);
    return it == kNamed.end() ? PttKey{} : it->second;
}

PttMonitor::PttMonitor(Hooks h) : hooks(std::move(h)) {}

PttMonitor::~PttMonitor() { stop(); }

void PttMonitor::setConfig(bool wantEnabled, const std::string& keyName) {
    using namespace ptt_monitor_detail;
    const PttKey key = pttKeyFromName(keyName);
    const int32_t packed = pack(key);
    active_key = packed;
    const bool effective = wantEnabled && packed != 0;
    enabled = effective;
    {
        std::lock_guard<std::mutex> lock(key_mutex);
        key_name = packed != 0 ? keyName : std::string();
    }
    if (hooks.onEnabledChanged) hooks.onEnabledChanged(effective);
    if (!effective) {
        if (hooks.onPressedChanged) hooks.onPressedChanged(false);
    } else if (key.type == kKeyboard) {
        // Holds are read from the X server's key state (not through RECORD),
        // so that is what must be reachable.
        std::string err;
        if (!platform::X11KeyState::open(err)) {
            LOG_WARN("ptt: keyboard hold-detection cannot read the key state of the X display (" + err +
                     "); set DISPLAY to your desktop session's display. Push-to-talk may not register key holds "
                     "until it can");
        }
    }
    LOG_EVENT(util::LogLevel::INFO, "ptt.config",
              {{"enabled", effective ? "true" : "false"},
               {"key", keyName.empty() ? "none" : keyName},
               {"native", std::to_string(packed)}});
}

PttMonitor::Config PttMonitor::getConfig() const {
    Config config;
    config.enabled = enabled;
    std::lock_guard<std::mutex> lock(key_mutex);
    config.key = key_name;
    return config;
}

void PttMonitor::start() {
    bool expected = false;
    if (!running.compare_exchange_strong(expected, true)) return;
    util::ThreadManager::getInstance().startThread(ptt_monitor_detail::kThreadName, [this] { loop(); }, 0);
}

void PttMonitor::stop() {
    if (!running.exchange(false)) return;
    util::ThreadManager::getInstance().stopThread(ptt_monitor_detail::kThreadName);
    if (hooks.onPressedChanged) hooks.onPressedChanged(false);
}

void PttMonitor::loop() {
    using namespace ptt_monitor_detail;
    // The key state is read on a connection of this thread; without a
    // display (none yet, or its server went away) every key reads as
    // released, and the connection is retried about once a second.
    std::unique_ptr<platform::X11KeyState> state;
    int polls_until_retry = 0;
    bool pressed = false;
    while (running) {
        const bool watch = !hooks.gate || hooks.gate();
        bool now = false;
        if (enabled && watch) {
            if (state && state->lost()) {
                // The X server went away; a new one may come on the same display.
                state.reset();
                polls_until_retry = 125;
            }
            if (!state && polls_until_retry-- <= 0) {
                std::string err;
                state = platform::X11KeyState::open(err);
                polls_until_retry = 125;
            }
            const int32_t key = active_key;
            if (state && (key & 0x200)) {
                now = (state->pressedMouseButtons() >> (key & 0xFF)) & 1u;
            } else if (state && (key & 0x100)) {
                now = state->keyDown(key & 0xFF);
            }
        }
        if (now != pressed) {
            pressed = now;
            if (hooks.onPressedChanged) hooks.onPressedChanged(pressed);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    if (hooks.onPressedChanged) hooks.onPressedChanged(false);
}

}  // namespace corvanta::service
