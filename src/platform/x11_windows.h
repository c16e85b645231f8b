#pragma once
// On-screen top-level windows and screens of the X display, the stand-in
// for the window server's window list and shareable content.
//
// Each call opens its own connection and queries afresh; nothing is cached.
// Safe on any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct X11Window {
    uint64_t id = 0;         // the client window (the one the application made)
    int32_t pid = 0;         // _NET_WM_PID, else the X-Resource client pid, else 0
    std::string title;       // _NET_WM_NAME (UTF-8), else WM_NAME
    std::string app_name;    // WM_CLASS class, else its instance name
    int32_t x = 0, y = 0;    // position in root (global) coordinates
    int32_t width = 0, height = 0;
    // 0 for ordinary windows; 3 "keep above"; 20 docks and panels;
    // 101 override-redirect popups (menus, tooltips).
    int32_t layer = 0;
};

struct X11Screen {
    uint64_t id = 0;  // RandR output id; 0 for the whole root when RandR has no monitors
    std::string name;
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};

// Viewable top-level windows, front to back, desktop windows excluded.
// False with err when no display can be opened.
bool x11_list_windows(std::vector<X11Window>& out, std::string& err);

// The window `id` as x11_list_windows would describe it; false, with `out`
// untouched, when the list would not hold it (gone, not viewable, a desktop
// window, or not a top-level client).
bool x11_describe_window(uint64_t id, X11Window& out);

// Bounds of a window now (root coordinates), whether or not it is mapped
// (a minimised window keeps them); false, with the four untouched, when it
// no longer exists.
bool x11_window_bounds(uint64_t id, int32_t& x, int32_t& y, int32_t& width, int32_t& height);

// Monitors, primary first; the root window as one screen when RandR lists none.
bool x11_list_screens(std::vector<X11Screen>& out, std::string& err);

// The window that has the user's attention: _NET_ACTIVE_WINDOW when a window
// manager sets it, else the window with input focus (its top-level client),
// else the topmost viewable window. 0 when there is none.
uint64_t x11_active_window();

// The owning process of a window (as in X11Window::pid); 0 when unknown.
int32_t x11_window_pid(uint64_t id);

}  // namespace platform
