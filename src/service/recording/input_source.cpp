#include "service/recording/input_source.h"

#include <atomic>
#include <chrono>

#include "app/input/input_event_recorder.h"
#include "platform/x11_event_source.h"
#include "service/recording/process_queries.h"
#include "util/logger.h"

namespace corvanta::service {

namespace input_source_detail {

namespace {

struct KeyLabel {
    int virtual_key;
    int label;
};

constexpr KeyLabel kLabels[] = {
    // Letters
    {0, 65}, {11, 66}, {8, 67}, {2, 68}, {14, 69}, {3, 70}, {5, 71}, {4, 72}, {34, 73}, {38, 74}, {40, 75},
    {37, 76}, {46, 77}, {45, 78}, {31, 79}, {35, 80}, {12, 81}, {15, 82}, {1, 83}, {17, 84}, {32, 85},
    {9, 86}, {13, 87}, {7, 88}, {16, 89}, {6, 90},
    // Digit row
    {29, 48}, {18, 49}, {19, 50}, {20, 51}, {21, 52}, {23, 53}, {22, 54}, {26, 55}, {28, 56}, {25, 57},
    // Editing keys
    {36, 13}, {48, 9}, {49, 32}, {51, 8}, {53, 27},
    // Modifiers
    {55, 91}, {54, 92}, {56, 160}, {60, 161}, {59, 162}, {62, 163}, {58, 164}, {61, 165}, {57, 20},
    // Function keys
    {122, 112}, {120, 113}, {99, 114}, {118, 115}, {96, 116}, {97, 117}, {98, 118}, {100, 119}, {101, 120},
    {109, 121}, {103, 122}, {111, 123},
    // Arrows
    {123, 37}, {126, 38}, {124, 39}, {125, 40},
};

// Modifier keys (Command, Shift, Caps Lock, Option, Control, Fn): a change of
// the modifiers alone is not a key event on the reference platform, so the
// files carry none for them.
bool isModifierKey(int virtual_key) { return virtual_key >= 54 && virtual_key <= 63; }

}  // namespace

std::string canonical_kb_label(int virtualKeyCode) {
    for (const auto& k : kLabels)
        if (k.virtual_key == virtualKeyCode) return "KB_" + std::to_string(k.label);
    return "KB_MAC_" + std::to_string(virtualKeyCode);
}

}  // namespace input_source_detail

struct InputSource::State {
    app::input::InputEventRecorder* recorder = nullptr;
    FrameClock frame_clock;
    int target_pid = 0;
    platform::X11EventSource source;
    std::atomic<bool> running{false};

    // The frontmost process, asked at most every 100 ms: motion arrives far
    // more often than the focus can change, and each question goes to the X server.
    int32_t front_pid = 0;
    std::chrono::steady_clock::time_point front_checked{};

    bool targetInFront();
    void onEvent(const platform::RawInputEvent& event);
};

bool InputSource::State::targetInFront() {
    const auto now = std::chrono::steady_clock::now();
    if (front_checked == std::chrono::steady_clock::time_point{} || now - front_checked >= std::chrono::milliseconds(100)) {
        front_pid = frontmost_app_pid();
        front_checked = now;
    }
    return front_pid == target_pid;
}

void InputSource::State::onEvent(const platform::RawInputEvent& event) {
    using platform::RawInputKind;
    app::input::InputEventRecorder* rec = recorder;
    if (rec == nullptr) return;
    if (target_pid != 0 && !targetInFront()) return;
    const uint64_t frame = frame_clock ? frame_clock() : 0;

    switch (event.kind) {
        case RawInputKind::ButtonDown:
        case RawInputKind::ButtonUp: {
            const char* name = event.button == 1 ? "MOUSE_LEFT" : event.button == 3 ? "MOUSE_RIGHT" : "MOUSE_MIDDLE";
            if (event.kind == RawInputKind::ButtonDown)
                rec->recordButtonPress(0, name, false, frame, -1);
            else
                rec->recordButtonRelease(0, name, false, frame, -1);
            break;
        }
        case RawInputKind::Motion:
            if (event.dx != 0 || event.dy != 0) rec->recordMouseMove(event.dx, event.dy, frame);
            break;
        case RawInputKind::KeyDown:
        case RawInputKind::KeyUp: {
            const int code = event.virtual_key_code;
            // Keys without a macOS code have no place in the file's vocabulary.
            if (code < 0 || input_source_detail::isModifierKey(code)) break;
            if (event.kind == RawInputKind::KeyDown) {
                if (event.autorepeat) break;
                rec->recordButtonPress(0, input_source_detail::canonical_kb_label(code), false, frame, code);
            } else {
                rec->recordButtonRelease(0, input_source_detail::canonical_kb_label(code), false, frame, code);
            }
            break;
        }
        case RawInputKind::Wheel:
            if (event.wheel_y != 0) rec->recordScroll(event.wheel_y, frame);
            break;
    }
}

InputSource::InputSource() : state_(std::make_unique<State>()) {}

InputSource::~InputSource() { stop(); }

bool InputSource::start(app::input::InputEventRecorder* recorder, FrameClock frameClock, std::string& error,
                        int targetPid) {
    State& s = *state_;
    if (s.running) {
        error = "input source already running";
        return false;
    }
    s.recorder = recorder;
    s.frame_clock = std::move(frameClock);
    s.target_pid = targetPid;
    s.front_checked = {};
    std::string reason;
    if (!s.source.start([&s](const platform::RawInputEvent& e) { s.onEvent(e); }, reason)) {
        LOG_WARN("mac-input: cannot observe input: " + reason);
        error = "cannot observe keyboard and mouse (" + reason +
                ") \u2014 input is read through the RECORD extension of the X display: check that DISPLAY names "
                "it and that xdpyinfo lists RECORD among its extensions (recording video without input)";
        s.recorder = nullptr;
        return false;
    }
    s.running = true;
    LOG_INFO("InputSource (X RECORD) started (keyboard/mouse/scroll)");
    return true;
}

void InputSource::stop() {
    if (!state_ || !state_->running.exchange(false)) return;
    state_->source.stop();
    state_->recorder = nullptr;
    state_->frame_clock = nullptr;
    LOG_INFO("InputSource (X RECORD) stopped");
}

}  // namespace corvanta::service
