#pragma once
// The state of keys, modifiers and mouse buttons right now, for polling
// (push-to-talk, the Option-held check). Reads the server's state, so it
// works whichever window has the focus.
//
// Threads: an X11KeyState belongs to the thread that opened it. The free
// function opens a connection per call and is safe on any thread.

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// macOS modifier flag bits (CGEventFlags), so callers compare the same
// masks on every platform. Alt is Option, Super is Command.
inline constexpr uint64_t kModifierFlagCapsLock = 0x10000;
inline constexpr uint64_t kModifierFlagShift = 0x20000;
inline constexpr uint64_t kModifierFlagControl = 0x40000;
inline constexpr uint64_t kModifierFlagOption = 0x80000;
inline constexpr uint64_t kModifierFlagCommand = 0x100000;

class X11KeyState {
public:
    // Nullptr with err when no display can be opened.
    static std::unique_ptr<X11KeyState> open(std::string& err);
    ~X11KeyState();
    X11KeyState(const X11KeyState&) = delete;
    X11KeyState& operator=(const X11KeyState&) = delete;

    // Whether a key with this macOS virtual key code is held.
    bool keyDown(int32_t virtual_key_code);
    // Held mouse buttons in the macOS layout: bit 0 left, 1 right, 2 middle,
    // 3 back (X button 8), 4 forward (X button 9).
    uint32_t pressedMouseButtons();
    // The kModifierFlag* bits of the modifiers in effect.
    uint64_t modifierFlags();
    // The X server went away: every key reads as released from then on;
    // open a new one to read keys again.
    bool lost() const;

private:
    struct Impl;
    explicit X11KeyState(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The kModifierFlag* bits of the modifiers in effect; 0 without a display.
uint64_t x11_modifier_flags();

}  // namespace platform
