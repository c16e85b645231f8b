#pragma once
// What the machine is, for recording metadata: operating system, processor
// and model, read from uname, /proc and /sys. Nothing that identifies the
// user (no user or host name, no serial number, no machine id).
//
// Stateless; every call reads afresh. Safe on any thread. A value that
// cannot be read is the empty string.

#include <string>

namespace platform {

// The kernel's name in lower case ("linux").
std::string machine_platform();
// The hardware architecture as uname reports it ("x86_64", "aarch64").
std::string machine_cpu_architecture();
// The first "model name" of /proc/cpuinfo ("AMD Ryzen 7 5800X 8-Core Processor").
std::string machine_cpu_brand();
// The firmware's product name, else its board name (/sys/class/dmi/id).
std::string machine_model();
// The firmware's system vendor, else the board vendor (/sys/class/dmi/id).
std::string machine_vendor();
// The library that encodes H.264 here ("x264").
std::string machine_video_encoder();

namespace machine_info_detail {

// The value of the first "model name" line of cpuinfo text; "" without one.
std::string cpu_brand_from_cpuinfo(const std::string& cpuinfo);
// The first line of a small text file without surrounding white space; ""
// when unreadable.
std::string read_first_line(const std::string& path);
// The first non-empty of the files' first lines.
std::string first_readable(const std::string& preferred, const std::string& fallback);

}  // namespace machine_info_detail

}  // namespace platform
