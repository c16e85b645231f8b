#pragma once
// The per-user directory for files that must not be shared with other users
// of the machine (the log fallback and the single-instance lock): the
// temporary directory is shared on Linux, so a planted file or link there
// could redirect or block ours.
//
// Threads: any; reads the environment only.

#include <filesystem>
#include <string>

namespace util {

// The system temporary directory: TMPDIR when set and not empty, else "/tmp/".
std::string temporaryDirectory();

// XDG_RUNTIME_DIR when set and not empty; else "corvanta-<uid>" in the
// temporary directory. Nothing is created.
std::filesystem::path userRuntimeDirectoryPath(const char* xdgRuntimeDir, const std::string& tempDirectory,
                                               unsigned uid);
std::filesystem::path userRuntimeDirectoryPath();

// Creates the directory (mode 0700, the parent must exist) when it is
// missing and checks that it is a real directory owned by this user. False
// with one line in `err` otherwise.
bool ensureUserRuntimeDirectory(const std::filesystem::path& dir, std::string& err);

}  // namespace util
