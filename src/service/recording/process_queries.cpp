#include "service/recording/process_queries.h"

#include <algorithm>

#include "platform/proc_processes.h"
#include "platform/x11_connection.h"
#include "platform/x11_key_state.h"
#include "platform/x11_permissions.h"
#include "platform/x11_windows.h"
#include "util/string_util.h"

namespace corvanta::service {

namespace process_queries_detail {

namespace {

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

std::string normalize_name(const std::string& s) {
    std::string out = util::StringUtil::toLowerCase(s);
    if (out.size() >= 5 && endsWith(out, ".exe")) out.resize(out.size() - 4);
    if (out.size() >= 5 && endsWith(out, ".app")) out.resize(out.size() - 4);
    return out;
}

std::string bundle_key(const std::string& path) {
    const std::string lower = util::StringUtil::toLowerCase(path);
    std::string bundle;
    size_t pos = lower.find(".app/");
    if (pos != std::string::npos) {
        size_t end = pos + 4;  // just past ".app"
        size_t slash = lower.rfind('/', pos);
        size_t begin = slash == std::string::npos ? 0 : slash + 1;
        bundle = lower.substr(begin, end - begin);
    } else if (endsWith(lower, ".app")) {
        size_t slash = lower.rfind('/');
        bundle = slash == std::string::npos ? lower : lower.substr(slash + 1);
    }
    return bundle.empty() ? std::string() : normalize_name(bundle);
}

}  // namespace process_queries_detail

std::vector<RunningProcess> list_running_processes() {
    std::vector<RunningProcess> out;
    for (auto& p : platform::proc_list_processes()) {
        RunningProcess r;
        r.pid = p.pid;
        if (!p.exe_path.empty()) {
            r.path = std::move(p.exe_path);
            size_t slash = r.path.rfind('/');
            r.name = slash == std::string::npos ? r.path : r.path.substr(slash + 1);
        } else {
            r.name = std::move(p.comm);
        }
        if (!r.name.empty()) out.push_back(std::move(r));
    }
    return out;
}

std::vector<RunningProcess> find_processes_by_name(const std::vector<std::string>& wanted) {
    return ProcessNameMatcher(list_running_processes()).matching(wanted);
}

ProcessNameMatcher::ProcessNameMatcher(std::vector<RunningProcess> processes) : processes_(std::move(processes)) {
    using namespace process_queries_detail;
    name_keys_.reserve(processes_.size());
    bundle_keys_.reserve(processes_.size());
    for (const auto& p : processes_) {
        name_keys_.push_back(normalize_name(p.name));
        bundle_keys_.push_back(bundle_key(p.path));
    }
}

std::vector<RunningProcess> ProcessNameMatcher::matching(const std::vector<std::string>& wanted) const {
    std::vector<std::string> keys;
    keys.reserve(wanted.size());
    for (const auto& w : wanted) keys.push_back(process_queries_detail::normalize_name(w));
    auto wantedKey = [&](const std::string& key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    std::vector<RunningProcess> out;
    for (size_t i = 0; i < processes_.size(); ++i) {
        if (wantedKey(name_keys_[i]) || (!bundle_keys_[i].empty() && wantedKey(bundle_keys_[i])))
            out.push_back(processes_[i]);
    }
    return out;
}

std::vector<WindowInfo> list_windows() {
    std::vector<WindowInfo> out;
    std::string err;
    list_windows(out, err);
    return out;
}

bool list_windows(std::vector<WindowInfo>& out, std::string& err) {
    std::vector<platform::X11Window> windows;
    out.clear();
    if (!platform::x11_list_windows(windows, err)) return false;
    out.reserve(windows.size());
    for (auto& w : windows) {
        WindowInfo info;
        info.window_id = w.id;
        info.pid = w.pid;
        info.title = std::move(w.title);
        info.owner_app = std::move(w.app_name);
        info.x = w.x;
        info.y = w.y;
        info.width = w.width;
        info.height = w.height;
        info.layer = w.layer;
        out.push_back(std::move(info));
    }
    return true;
}

WindowLookup find_window_for_pid(int32_t pid, WindowInfo& out) {
    const WindowInfo* best = nullptr;
    int64_t best_area = 0;
    const platform::X11AnswerCheck answer;
    const auto windows = list_windows();
    if (answer.unanswered()) return WindowLookup::Unanswered;
    for (const auto& w : windows) {
        if (w.pid != pid || w.layer >= 20) continue;
        const int64_t area = static_cast<int64_t>(w.width) * static_cast<int64_t>(w.height);
        if (area > best_area) {
            best_area = area;
            best = &w;
        }
    }
    if (best == nullptr) return WindowLookup::NoWindow;
    out = *best;
    return WindowLookup::Found;
}

bool window_bounds_for_id(uint64_t window_id, int32_t& x, int32_t& y, int32_t& width, int32_t& height) {
    return platform::x11_window_bounds(window_id, x, y, width, height);
}

// The active window (as the window manager or the input focus tells it) is
// the frontmost application's; it still has to look like an application
// window (an owner, not a dock or popup, not a sliver). Without one, the
// front-to-back list decides with the stricter rule for ordinary windows.
// Asked from the input thread: the active window alone is described, and the
// whole list is read only when it does not qualify.
int32_t frontmost_app_pid() {
    auto bigEnough = [](const auto& w) { return w.width >= 50 && w.height >= 50; };
    const platform::X11AnswerCheck answer;
    if (const uint64_t active = platform::x11_active_window(); active != 0) {
        platform::X11Window w;
        if (platform::x11_describe_window(active, w) && w.pid > 0 && w.layer < 20 && bigEnough(w)) return w.pid;
    }
    if (answer.unanswered()) return -1;
    for (const auto& w : list_windows()) {
        if (w.layer == 0 && w.pid > 0 && w.owner_app != "Window Server" && bigEnough(w)) return w.pid;
    }
    return answer.unanswered() ? -1 : 0;
}

bool option_key_held() {
    constexpr uint64_t kMask = platform::kModifierFlagShift | platform::kModifierFlagControl |
                               platform::kModifierFlagOption | platform::kModifierFlagCommand;
    return (platform::x11_modifier_flags() & kMask) == platform::kModifierFlagOption;
}

bool screen_recording_granted() { return platform::x11_screen_capture_permitted(); }

bool request_screen_recording() { return platform::x11_screen_capture_permitted(); }

bool accessibility_granted() { return platform::x11_input_monitoring_permitted(); }

}  // namespace corvanta::service
