#pragma once
// The Trash, as the desktop keeps it (the freedesktop.org trash layout): the
// home's (XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) and one at
// the top of each other file system (.Trash/UID or .Trash-UID). A file in
// the Trash is one its user deleted: no recording there is followed,
// registered or uploaded, and no Trash is ever a recordings folder.
//
// Stateless; safe on any thread. Reads the environment (HOME, XDG_DATA_HOME).

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace corvanta::service::http_service_detail {

// The home's Trash folder; empty when there is no home to be found.
std::filesystem::path homeTrash();

// Whether `path` lies in a Trash folder (or is one): under the home's
// Trash, or under a ".Trash-UID" or ".Trash/UID" folder, as spelled or once
// its links are resolved.
bool inTrash(const std::filesystem::path& path);

// Of `missing` (absolute paths of files that are no longer where they
// were), those that were moved into a Trash, themselves or with a folder
// above them, as the Trash's own records say (its "info/NAME.trashinfo"
// files: the home's Trash, and that of the file system each path lay on).
std::set<std::string> trashedAmong(const std::vector<std::string>& missing);

}  // namespace corvanta::service::http_service_detail
