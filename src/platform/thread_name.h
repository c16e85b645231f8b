#pragma once
// Names the calling thread for the log and for the operating system's tools
// (top -H, gdb), which see at most 15 characters.

#include <string>

namespace platform {

void name_current_thread(const std::string& name);

}  // namespace platform
