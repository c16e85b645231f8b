#pragma once
// What the desktop grants this process, as far as X has a say: there is no
// permission prompt on X, so each probe answers whether the facility works.
// Opens a connection per call; safe on any thread. No display: false.

namespace platform {

// A display can be opened and its root window read back.
bool x11_screen_capture_permitted();

// The RECORD extension is there and a recording context can be created
// (what the input event source needs).
bool x11_input_monitoring_permitted();

}  // namespace platform
