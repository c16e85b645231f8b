#include "platform/proc_arguments.h"

#include <cstring>

#include "platform/proc_processes.h"

namespace platform {

namespace proc_arguments_detail {

std::string build_argument_area(const std::vector<std::string>& args, const std::string& exe_path) {
    const int32_t count = static_cast<int32_t>(args.size());
    std::string area(sizeof(count), '\0');
    std::memcpy(area.data(), &count, sizeof(count));
    area += exe_path;
    area.push_back('\0');
    while (area.size() % 8 != 0) area.push_back('\0');
    for (const auto& arg : args) {
        area += arg;
        area.push_back('\0');
    }
    return area;
}

}  // namespace proc_arguments_detail

std::string proc_argument_area(int32_t pid) {
    const std::vector<std::string> args = proc_command_line(pid);
    if (args.empty()) return {};
    return proc_arguments_detail::build_argument_area(args, proc_executable_path(pid));
}

}  // namespace platform
