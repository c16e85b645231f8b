#pragma once
// Questions about the running system: processes, on-screen windows, the
// frontmost application, the Option key, and the permission probes.
//
// Stateless free functions; each call queries afresh and nothing is cached.
// Safe on any thread. What asks the X server waits no longer than its answer
// bound (platform/x11_connection.h). Results are snapshots: a process or window may be
// gone by the time the caller uses it.

#include <cstdint>
#include <string>
#include <vector>

namespace corvanta::service {

struct RunningProcess {
    int32_t pid = 0;
    // The executable's file name (last component of `path`), or the kernel's
    // short name when the path cannot be read. Never empty in a listed record.
    std::string name;
    std::string path;  // absolute executable path; empty when unreadable
};

struct WindowInfo {
    uint64_t window_id = 0;
    int32_t pid = 0;
    std::string title;      // UTF-8; empty when the window has none
    std::string owner_app;  // UTF-8; the owning application's name (WM_CLASS)
    int32_t x = 0, y = 0, width = 0, height = 0;  // global coordinates
    int32_t layer = 0;  // 0 ordinary; 3 keep-above; 20 docks; 101 popups
};

// Every process, in ascending process id order.
std::vector<RunningProcess> list_running_processes();

// Processes whose normalised executable name, or the normalised name of the
// application bundle their executable sits in, equals a normalised wanted
// name; in listing order.
std::vector<RunningProcess> find_processes_by_name(const std::vector<std::string>& wanted);

// The name matching of find_processes_by_name over one listing, whose keys
// are worked out once: many names are then matched without listing or
// normalising the processes again. Immutable after construction.
class ProcessNameMatcher {
public:
    explicit ProcessNameMatcher(std::vector<RunningProcess> processes);
    // What find_processes_by_name would answer for this listing.
    std::vector<RunningProcess> matching(const std::vector<std::string>& wanted) const;

private:
    std::vector<RunningProcess> processes_;
    std::vector<std::string> name_keys_;
    std::vector<std::string> bundle_keys_;  // empty where there is no bundle
};

// On-screen windows, front to back; empty without a display.
std::vector<WindowInfo> list_windows();
// The same, telling an empty screen from a display that cannot be read:
// false with one line in `err` for the latter.
bool list_windows(std::vector<WindowInfo>& out, std::string& err);

// What a look for a process's window found. A display that is there but
// does not answer (its server stopped or hung) tells nothing: that is not a
// process without a window.
enum class WindowLookup { Found, NoWindow, Unanswered };

// The process's largest window below layer 20 (the first of equal ones):
// Found; otherwise `out` is untouched, and NoWindow when it has none of
// non-zero size.
WindowLookup find_window_for_pid(int32_t pid, WindowInfo& out);

// The window's bounds now; false, with the four untouched, when it is gone
// or not on screen.
bool window_bounds_for_id(uint64_t window_id, int32_t& x, int32_t& y, int32_t& width, int32_t& height);

// The process that owns the active window; 0 when none qualifies, -1 when
// the X server did not answer (then nobody knows).
int32_t frontmost_app_pid();

// Option (Alt) held with neither Shift, Control nor Command (Super).
bool option_key_held();

// Screen capture: whether the X display can be opened and read. Never prompts.
bool screen_recording_granted();
// There is no prompt to show on X; answers as the probe does.
bool request_screen_recording();
// Keyboard and mouse: whether their events can be observed (X RECORD).
bool accessibility_granted();

namespace process_queries_detail {

// ASCII lower case, then a trailing ".exe" and then a trailing ".app"
// dropped, each only from names of at least 5 bytes.
std::string normalize_name(const std::string& s);

// normalize_name of the application bundle (the outermost "*.app" folder)
// that a path lies in, or of the path's last component when it ends in
// ".app"; empty when there is none.
std::string bundle_key(const std::string& path);

}  // namespace process_queries_detail

}  // namespace corvanta::service
