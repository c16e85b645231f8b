#include "platform/x11_keymap.h"

#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace {

TEST(X11Keymap, KeysymsMapToVirtualKeyCodes) {
    struct Case {
        unsigned long keysym;
        int32_t virtual_key;
    } cases[] = {
        {XK_a, 0},         {XK_A, 0},          {XK_z, 6},         {XK_0, 29},
        {XK_5, 23},        {XK_equal, 24},     {XK_grave, 50},    {XK_Return, 36},
        {XK_space, 49},    {XK_BackSpace, 51}, {XK_Delete, 117},  {XK_Escape, 53},
        {XK_Alt_L, 58},    {XK_Alt_R, 61},     {XK_ISO_Level3_Shift, 61},
        {XK_Super_L, 55},  {XK_Shift_R, 60},   {XK_Control_L, 59}, {XK_Caps_Lock, 57},
        {XK_F1, 122},      {XK_F12, 111},      {XK_Left, 123},    {XK_Up, 126},
        {XK_KP_7, 89},     {XK_KP_Home, 89},   {XK_KP_8, 91},     {XK_KP_Insert, 82},
        {XK_Insert, 114},  {XK_Prior, 116},    {XK_Next, 121},
        {XF86XK_AudioMute, 74},
        {XK_Menu, -1},     {XK_Hangul, -1},    {0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keysym);
        EXPECT_EQ(platform::x11_keysym_to_virtual_key(c.keysym), c.virtual_key);
    }
}

TEST(X11Keymap, EveryVirtualKeyCodeRoundTrips) {
    int mapped = 0;
    for (int32_t virtual_key = -1; virtual_key < 256; ++virtual_key) {
        unsigned long sym = platform::virtual_key_to_x11_keysym(virtual_key);
        if (sym == 0) continue;
        ++mapped;
        EXPECT_EQ(platform::x11_keysym_to_virtual_key(sym), virtual_key) << virtual_key;
    }
    // The keypad digit, not its navigation keysym, stands for the keypad code.
    EXPECT_EQ(platform::virtual_key_to_x11_keysym(89), static_cast<unsigned long>(XK_KP_7));
    EXPECT_EQ(platform::virtual_key_to_x11_keysym(0), static_cast<unsigned long>(XK_a));
    EXPECT_EQ(platform::virtual_key_to_x11_keysym(500), 0ul);
    EXPECT_GT(mapped, 100);
}

}  // namespace
