#pragma once
// The one table between X keysyms and macOS virtual key codes.
//
// Input-event files carry macOS key codes whatever machine wrote them, and
// push-to-talk names its keys by them; this is where an X key becomes one
// and back. Keys are identified by their unshifted keysym (level 0 of the
// first group), so the code follows the key's place, not the character that
// a modifier would make of it. Pure functions, safe on any thread.

#include <array>
#include <cstdint>

namespace platform {

class X11Connection;

// The macOS virtual key code of an unshifted keysym; -1 for keys that have
// no macOS counterpart (Menu, Print, media keys other than volume...).
int32_t x11_keysym_to_virtual_key(unsigned long keysym);

// The keysym that produces a macOS key code (its primary one where several
// map to it, e.g. the keypad digit rather than its NumLock-off navigation
// keysym); 0 (NoSymbol) for codes without one.
unsigned long virtual_key_to_x11_keysym(int32_t virtual_key_code);

// macOS key code of every X keycode (0-255) under the display's current
// keyboard mapping; -1 where none. Built once per connection by the users
// that translate many keys (event source, key state).
using X11KeycodeTable = std::array<int32_t, 256>;
X11KeycodeTable x11_keycode_to_virtual_key_table(X11Connection& conn);

}  // namespace platform
