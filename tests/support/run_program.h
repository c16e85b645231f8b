#pragma once
// Runs a program with arguments (no shell), capturing its exit code,
// standard output and standard error; and reads what ffprobe says of a file.

#include <map>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace corvanta_test {

struct Run {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Waits for the program to end. Its output goes through files in `dir`.
// `unset_env` names variables the child does not inherit (for example
// "DISPLAY", to run it as on a machine without a display).
Run run_program(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
                const std::vector<std::string>& unset_env = {});

// ffprobe's "key=value" lines for the given stream entries, one map per
// stream; the format's entries (when asked for) in `format`.
struct Probe {
    std::vector<std::map<std::string, std::string>> streams;
    std::map<std::string, std::string> format;
};

Probe probe_file(const std::string& path, const std::string& entries, const TempDir& dir);

// ffmpeg decodes every stream of the file and reports errors only: exit code
// 0 and nothing on standard error when all of it decoded cleanly.
Run decode_file(const std::string& path, const TempDir& dir);

}  // namespace corvanta_test
