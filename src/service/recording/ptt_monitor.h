#pragma once
// Push-to-talk: polls the configured key or mouse button every 8 ms on the
// thread "PttMonitor" and reports each change through hooks, with when it
// happened on the steady clock as the poll can tell: a press by the end of
// the poll that found the key down, a release by the start of the last
// poll that found it still down, so that nothing said before a press or
// after a release counts as said with the key down. Polling reads the
// server's state, so it works whichever window has the focus.
//
// Threads: setConfig, getConfig, start and stop from any thread; hooks run
// on the polling thread and on the callers' threads, so they must be
// thread-safe. `key_mutex` guards `key_name`; the rest is atomic.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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
        // `at_ns`: steady clock.
        std::function<void(bool pressed, int64_t at_ns)> onPressedChanged;
        std::function<void(bool enabled, int64_t at_ns)> onEnabledChanged;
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

// Whether push-to-talk holds the microphone back (it is on and its key is
// up), and each change of that at the time it happened: written by the key
// watcher's hooks, read by the recording's mix, which books every change
// where it happened however late it looks (a mix held up by a slow disk
// must not let speech after a release through).
//
// Threads: any; `mutex_` guards everything and is never held while waiting.
class PttTimeline {
public:
    struct Change {
        int64_t at_ns = 0;  // steady clock
        bool held = false;
    };
    void setEnabled(bool enabled, int64_t at_ns);
    void setPressed(bool pressed, int64_t at_ns);
    // Whether it holds back now; the changes after the `seen`th appended to
    // `out` in order, and `seen` brought up to date.
    bool read(uint64_t& seen, std::vector<Change>& out) const;
    // How many changes there have been.
    uint64_t count() const;

private:
    void changedLocked(int64_t at_ns);
    mutable std::mutex mutex_;
    bool enabled_ = false;
    bool pressed_ = false;
    bool held_ = false;
    std::deque<Change> changes_;  // the newest few hundred
    uint64_t count_ = 0;
};

}  // namespace corvanta::service
