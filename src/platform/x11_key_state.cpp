#include "platform/x11_key_state.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <mutex>

#include "platform/x11_connection.h"
#include "platform/x11_keymap.h"

namespace platform {

namespace x11_key_state_detail {

// libXi keeps one list of the displays it has set up, for the whole process,
// and neither creates it nor changes it safely from two threads at once (a
// display's first XInput call adds it, closing the display removes it, any
// call looks it up). Key states are opened, polled and closed on several
// threads (push-to-talk's poller, the API's workers), so every XInput call
// and every close of a connection that made one goes through this lock.
std::mutex& xinputMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace x11_key_state_detail

struct X11KeyState::Impl {
    std::unique_ptr<X11Connection> conn;
    X11KeycodeTable keycodes{};
    unsigned int option_mask = Mod1Mask;
    unsigned int command_mask = Mod4Mask;
    bool have_xi2 = false;
    int pointer_device = 0;

    ~Impl() {
        std::lock_guard<std::mutex> lock(x11_key_state_detail::xinputMutex());
        conn.reset();
    }
};

namespace x11_key_state_detail {

// The modifier (Mod1..Mod5) that a key bound to `sym` sets; 0 when none.
unsigned int modifierMaskOf(Display* d, XModifierKeymap* map, KeySym sym) {
    KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0 || map == nullptr) return 0;
    for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[mod * map->max_keypermod + i] == code) return 1u << mod;
        }
    }
    return 0;
}

}  // namespace x11_key_state_detail

X11KeyState::X11KeyState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11KeyState::~X11KeyState() = default;

std::unique_ptr<X11KeyState> X11KeyState::open(std::string& err) {
    using namespace x11_key_state_detail;
    auto impl = std::make_unique<Impl>();
    impl->conn = X11Connection::open(err);
    if (!impl->conn) return nullptr;
    Display* d = impl->conn->display();
    X11Bound bound(*impl->conn, "the key state's set-up");
    impl->keycodes = x11_keycode_to_virtual_key_table(*impl->conn);

    XModifierKeymap* map = XGetModifierMapping(d);
    if (unsigned int m = modifierMaskOf(d, map, XK_Alt_L)) impl->option_mask = m;
    else if (unsigned int m2 = modifierMaskOf(d, map, XK_Alt_R)) impl->option_mask = m2;
    if (unsigned int m = modifierMaskOf(d, map, XK_Super_L)) impl->command_mask = m;
    else if (unsigned int m2 = modifierMaskOf(d, map, XK_Super_R)) impl->command_mask = m2;
    if (map) XFreeModifiermap(map);

    // XInput 2 reports every button; the core protocol stops at button 5,
    // which leaves out the two side buttons.
    int opcode = 0, event = 0, error = 0;
    std::lock_guard<std::mutex> lock(xinputMutex());
    if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
        int major = 2, minor = 0;
        if (XIQueryVersion(d, &major, &minor) == Success) {
            int device = 0;
            if (XIGetClientPointer(d, None, &device)) {
                impl->have_xi2 = true;
                impl->pointer_device = device;
            }
        }
    }
    if (impl->conn->lost()) {
        err = impl->conn->lostText();
        return nullptr;
    }
    return std::unique_ptr<X11KeyState>(new X11KeyState(std::move(impl)));
}

bool X11KeyState::keyDown(int32_t virtual_key_code) {
    if (virtual_key_code < 0 || impl_->conn->lost()) return false;
    char keys[32] = {0};
    {
        X11Bound bound(*impl_->conn, "the keys held");
        XQueryKeymap(impl_->conn->display(), keys);
    }
    // Without an answer Xlib fills `keys` from a reply that never came.
    if (impl_->conn->lost()) return false;
    for (size_t code = 0; code < impl_->keycodes.size(); ++code) {
        if (impl_->keycodes[code] != virtual_key_code) continue;
        if (keys[code / 8] & (1 << (code % 8))) return true;
    }
    return false;
}

uint32_t X11KeyState::pressedMouseButtons() {
    if (impl_->conn->lost()) return 0;
    Display* d = impl_->conn->display();
    X11Bound bound(*impl_->conn, "the buttons held");
    Window root = static_cast<Window>(impl_->conn->root());
    uint32_t held = 0;
    if (impl_->have_xi2) {
        std::lock_guard<std::mutex> lock(x11_key_state_detail::xinputMutex());
        X11ErrorTrap trap(d);
        Window root_ret = None, child = None;
        double rx = 0, ry = 0, wx = 0, wy = 0;
        XIButtonState buttons{};
        XIModifierState mods{};
        XIGroupState group{};
        if (XIQueryPointer(d, impl_->pointer_device, root, &root_ret, &child, &rx, &ry, &wx, &wy,
                           &buttons, &mods, &group)) {
            auto set = [&](int button) {
                return button < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, button);
            };
            if (set(1)) held |= 1u << 0;
            if (set(3)) held |= 1u << 1;
            if (set(2)) held |= 1u << 2;
            if (set(8)) held |= 1u << 3;
            if (set(9)) held |= 1u << 4;
            std::free(buttons.mask);
            if (!trap.failed()) return held;
        }
        held = 0;
    }
    Window root_ret = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
    if (mask & Button1Mask) held |= 1u << 0;
    if (mask & Button3Mask) held |= 1u << 1;
    if (mask & Button2Mask) held |= 1u << 2;
    return held;
}

uint64_t X11KeyState::modifierFlags() {
    if (impl_->conn->lost()) return 0;
    Display* d = impl_->conn->display();
    X11Bound bound(*impl_->conn, "the modifiers held");
    Window root = static_cast<Window>(impl_->conn->root());
    Window root_ret = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // False only when the pointer is on another screen; the mask is still valid.
    XQueryPointer(d, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    uint64_t flags = 0;
    if (mask & LockMask) flags |= kModifierFlagCapsLock;
    if (mask & ShiftMask) flags |= kModifierFlagShift;
    if (mask & ControlMask) flags |= kModifierFlagControl;
    if (mask & impl_->option_mask) flags |= kModifierFlagOption;
    if (mask & impl_->command_mask) flags |= kModifierFlagCommand;
    return flags;
}

bool X11KeyState::lost() const { return impl_->conn->lost(); }

uint64_t x11_modifier_flags() {
    std::string err;
    auto state = X11KeyState::open(err);
    return state ? state->modifierFlags() : 0;
}

}  // namespace platform
