#pragma once
// The per-user directories for files that must not be shared with other
// users of the machine (the logs, the single-instance lock, the microphone
// test clip). Never a name in the shared temporary directory: anyone can
// make a predictable name there first, and a folder, file or link planted
// at it would block, redirect or read ours. These lie where only this user
// can create anything:
//   the state directory   <home>/.local/state/corvanta, in the user's home
//                         (HOME, else the password database's): the same
//                         for every process of the user whatever
//                         XDG_RUNTIME_DIR and TMPDIR say;
//   the runtime directory XDG_RUNTIME_DIR when set (the system makes it for
//                         the session), else the state directory.
//
// Threads: any; reads the environment and the password database.

#include <filesystem>
#include <string>

namespace util {

// Where the state directory lies under a home.
inline constexpr const char* kUserStateFolder = ".local/state/corvanta";

// <home>/.local/state/corvanta. Nothing is created.
std::filesystem::path userStateDirectoryPath(const std::filesystem::path& home);
// This process's; empty when there is no home.
std::filesystem::path userStateDirectoryPath();

// XDG_RUNTIME_DIR when set and not empty; else the state directory of
// `home` (empty when `home` is). Nothing is created.
std::filesystem::path userRuntimeDirectoryPath(const char* xdgRuntimeDir, const std::filesystem::path& home);
// This process's; empty when neither is there.
std::filesystem::path userRuntimeDirectoryPath();

// Creates the directory (mode 0700) when it is missing, and with
// `makeParents` the missing folders above it too (0700), then checks that
// it is a real directory owned by this user. False with one line in `err`
// otherwise.
bool ensureUserRuntimeDirectory(const std::filesystem::path& dir, std::string& err, bool makeParents = false);

// This process's state or runtime directory, made as above (the state
// directory with the folders above it; XDG_RUNTIME_DIR must exist, as the
// system made it) and checked. False with one line in `err` otherwise.
bool userStateDirectory(std::filesystem::path& dir, std::string& err);
bool userRuntimeDirectory(std::filesystem::path& dir, std::string& err);

}  // namespace util
