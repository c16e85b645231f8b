#pragma once
// Push-to-talk: polls the configured key or mouse button every 8 ms on the
// thread "PttMonitor" and reports each change through hooks. Polling reads
// the server's state, so it works whichever window has the focus.
//
// Threads: setConfig, getConfig, start and stop from any thread; hooks run
// on the polling thread and on the callers' threads, so they must be
// thread-safe. `key_mutex` guards `key_name`; the rest is atomic.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace corvanta::service {

struct PttKey {
    int32_t type = 0;  // 0 none, 1 keyboard key, 2 mouse button
    int32_t code = 0;  // macOS virtual key code, or mouse button 0-4
};

// Case-sensitive: single capitals and digits, "F1".."F12", "Numpad0".."Numpad9",
// and the named keys and mouse buttons ("Space", "LAlt", "Mouse_X2"...).
PttKey pttKeyFromName(const std::string& name);

class PttMonitor {
public:
    struct Hooks {
        std::function<void(bool)> onPressedChanged;
        std::function<void(bool)> onEnabledChanged;
        std::function<bool()> gate;  // false: do not watch now; empty counts as true
    };
    struct Config {
        bool enabled = false;
        std::string key;  // empty when no valid key is set
    };

    explicit PttMonitor(Hooks hooks);
    ~PttMonitor();
    PttMonitor(const PttMonitor&) = delete;
    PttMonitor& operator=(const PttMonitor&) = delete;

    void setConfig(bool enabled, const std::string& keyName);
    Config getConfig() const;
    void start();
    void stop();
    void loop();

private:
    Hooks hooks;
    std::atomic<bool> enabled{false};
    std::atomic<int32_t> active_key{0};  // 0x100 + key code, 0x200 + button, 0 none
    std::atomic<bool> running{false};
    mutable std::mutex key_mutex;
    std::string key_name;
};

}  // namespace corvanta::service
