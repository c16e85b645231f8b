#include "platform/x11_keymap.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "platform/x11_connection.h"

namespace platform {

namespace x11_keymap_detail {

struct KeyPair {
    unsigned long keysym;
    int32_t virtual_key;
};

// First entry for a macOS code is its primary keysym (used for the reverse
// lookup). Letters appear in both cases: level 0 is lower case on every
// common layout, but a keymap may say otherwise.
constexpr KeyPair kKeys[] = {
    // Letters
    {XK_a, 0}, {XK_s, 1}, {XK_d, 2}, {XK_f, 3}, {XK_h, 4}, {XK_g, 5}, {XK_z, 6}, {XK_x, 7},
    {XK_c, 8}, {XK_v, 9}, {XK_b, 11}, {XK_q, 12}, {XK_w, 13}, {XK_e, 14}, {XK_r, 15},
    {XK_y, 16}, {XK_t, 17}, {XK_o, 31}, {XK_u, 32}, {XK_i, 34}, {XK_p, 35}, {XK_l, 37},
    {XK_j, 38}, {XK_k, 40}, {XK_n, 45}, {XK_m, 46},
    {XK_A, 0}, {XK_S, 1}, {XK_D, 2}, {XK_F, 3}, {XK_H, 4}, {XK_G, 5}, {XK_Z, 6}, {XK_X, 7},
    {XK_C, 8}, {XK_V, 9}, {XK_B, 11}, {XK_Q, 12}, {XK_W, 13}, {XK_E, 14}, {XK_R, 15},
    {XK_Y, 16}, {XK_T, 17}, {XK_O, 31}, {XK_U, 32}, {XK_I, 34}, {XK_P, 35}, {XK_L, 37},
    {XK_J, 38}, {XK_K, 40}, {XK_N, 45}, {XK_M, 46},
    // Digit row
    {XK_1, 18}, {XK_2, 19}, {XK_3, 20}, {XK_4, 21}, {XK_6, 22}, {XK_5, 23}, {XK_9, 25},
    {XK_7, 26}, {XK_8, 28}, {XK_0, 29},
    // Punctuation (ANSI positions)
    {XK_equal, 24}, {XK_minus, 27}, {XK_bracketright, 30}, {XK_bracketleft, 33},
    {XK_apostrophe, 39}, {XK_semicolon, 41}, {XK_backslash, 42}, {XK_comma, 43},
    {XK_slash, 44}, {XK_period, 47}, {XK_grave, 50},
    // The extra key of ISO keyboards (left of Z) is the section key's place.
    {XK_less, 10},
    // Editing and whitespace
    {XK_Return, 36}, {XK_Tab, 48}, {XK_ISO_Left_Tab, 48}, {XK_space, 49},
    {XK_BackSpace, 51}, {XK_Escape, 53}, {XK_Delete, 117}, {XK_Insert, 114},
    {XK_Help, 114}, {XK_Home, 115}, {XK_Prior, 116}, {XK_End, 119}, {XK_Next, 121},
    // Modifiers: Alt is Option, Super is Command.
    {XK_Super_R, 54}, {XK_Super_L, 55}, {XK_Shift_L, 56}, {XK_Caps_Lock, 57},
    {XK_Alt_L, 58}, {XK_Control_L, 59}, {XK_Shift_R, 60}, {XK_Alt_R, 61},
    {XK_ISO_Level3_Shift, 61}, {XK_Control_R, 62},
    // Function keys
    {XK_F1, 122}, {XK_F2, 120}, {XK_F3, 99}, {XK_F4, 118}, {XK_F5, 96}, {XK_F6, 97},
    {XK_F7, 98}, {XK_F8, 100}, {XK_F9, 101}, {XK_F10, 109}, {XK_F11, 103}, {XK_F12, 111},
    {XK_F13, 105}, {XK_F14, 107}, {XK_F15, 113}, {XK_F16, 106}, {XK_F17, 64}, {XK_F18, 79},
    {XK_F19, 80}, {XK_F20, 90},
    // PC keys that Apple keyboards place on F13 to F15
    {XK_Print, 105}, {XK_Scroll_Lock, 107}, {XK_Pause, 113},
    // Arrows
    {XK_Left, 123}, {XK_Right, 124}, {XK_Down, 125}, {XK_Up, 126},
    // Keypad: digits first, then the NumLock-off keysyms of the same keys
    {XK_KP_0, 82}, {XK_KP_1, 83}, {XK_KP_2, 84}, {XK_KP_3, 85}, {XK_KP_4, 86}, {XK_KP_5, 87},
    {XK_KP_6, 88}, {XK_KP_7, 89}, {XK_KP_8, 91}, {XK_KP_9, 92}, {XK_KP_Decimal, 65},
    {XK_KP_Multiply, 67}, {XK_KP_Add, 69}, {XK_Num_Lock, 71}, {XK_KP_Divide, 75},
    {XK_KP_Enter, 76}, {XK_KP_Subtract, 78}, {XK_KP_Equal, 81},
    {XK_KP_Insert, 82}, {XK_KP_End, 83}, {XK_KP_Down, 84}, {XK_KP_Next, 85}, {XK_KP_Left, 86},
    {XK_KP_Begin, 87}, {XK_KP_Right, 88}, {XK_KP_Home, 89}, {XK_KP_Up, 91}, {XK_KP_Prior, 92},
    {XK_KP_Delete, 65}, {XK_KP_Separator, 65},
    // Volume keys
    {XF86XK_AudioRaiseVolume, 72}, {XF86XK_AudioLowerVolume, 73}, {XF86XK_AudioMute, 74},
};

}  // namespace x11_keymap_detail

int32_t x11_keysym_to_virtual_key(unsigned long keysym) {
    for (const auto& k : x11_keymap_detail::kKeys)
        if (k.keysym == keysym) return k.virtual_key;
    return -1;
}

unsigned long virtual_key_to_x11_keysym(int32_t virtual_key_code) {
    for (const auto& k : x11_keymap_detail::kKeys)
        if (k.virtual_key == virtual_key_code) return k.keysym;
    return NoSymbol;
}

X11KeycodeTable x11_keycode_to_virtual_key_table(X11Connection& conn) {
    X11KeycodeTable table;
    table.fill(-1);
    Display* d = conn.display();
    int min_code = 8, max_code = 255;
    XDisplayKeycodes(d, &min_code, &max_code);
    for (int code = min_code; code <= max_code && code < 256; ++code) {
        KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), 0, 0);
        if (sym != NoSymbol) table[static_cast<size_t>(code)] = x11_keysym_to_virtual_key(sym);
    }
    return table;
}

}  // namespace platform
