#include "platform/machine_info.h"

#include <sys/utsname.h>

#include <sstream>

#include "util/fd_io.h"
#include "util/string_util.h"

namespace platform {

namespace machine_info_detail {

using util::StringUtil;

std::string cpu_brand_from_cpuinfo(const std::string& cpuinfo) {
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (StringUtil::trim(line.substr(0, colon)) == "model name") return StringUtil::trim(line.substr(colon + 1));
    }
    return "";
}

// Plain reads: a /sys or /proc entry is never a reason to throw.
std::string read_first_line(const std::string& path) {
    std::string text;
    int error = 0;
    if (!util::readSmallFile(path, text, error, 4096)) return "";
    return StringUtil::trim(text.substr(0, text.find('\n')));
}

std::string first_readable(const std::string& preferred, const std::string& fallback) {
    std::string value = read_first_line(preferred);
    return value.empty() ? read_first_line(fallback) : value;
}

}  // namespace machine_info_detail

using namespace machine_info_detail;

std::string machine_platform() {
    utsname u{};
    if (uname(&u) != 0) return "";
    return util::StringUtil::toLowerCase(u.sysname);
}

std::string machine_cpu_architecture() {
    utsname u{};
    if (uname(&u) != 0) return "";
    return u.machine;
}

std::string machine_cpu_brand() {
    std::string text;
    int error = 0;
    if (!util::readSmallFile("/proc/cpuinfo", text, error)) return "";
    return cpu_brand_from_cpuinfo(text);
}

std::string machine_model() {
    return first_readable("/sys/class/dmi/id/product_name", "/sys/class/dmi/id/board_name");
}

std::string machine_vendor() {
    return first_readable("/sys/class/dmi/id/sys_vendor", "/sys/class/dmi/id/board_vendor");
}

// The backend of the H.264 compression session (platform/x264_session).
std::string machine_video_encoder() { return "x264"; }

}  // namespace platform
