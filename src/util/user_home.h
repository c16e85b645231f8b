#pragma once
// The user's home folder, where the recordings, the state database and the
// local recorder's logs live. HOME decides when it is set; without it the
// password database does. There is no fallback to a shared folder such as
// /tmp: another local user could read, replace or fill what lands there.
//
// Threads: any; reads the environment and the password database only.

#include <filesystem>
#include <string>

namespace util {

// HOME when set and not empty, else the home folder of `uid` in the password
// database. False with one line in `err` when neither names an absolute folder.
bool userHomeDirectory(const char* homeEnv, unsigned uid, std::filesystem::path& home, std::string& err);
// The same for this process: HOME and the real user id.
bool userHomeDirectory(std::filesystem::path& home, std::string& err);

}  // namespace util
