#pragma once
// The Trash, as the desktop keeps it (the freedesktop.org trash layout): the
// home's (XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) and, for each
// other file system, the one at its top: ".Trash/UID" or ".Trash-UID" of
// this user. A file in the Trash is one its user deleted: no recording there
// is followed, registered or uploaded, and no Trash is ever a recordings
// folder. A folder of that name anywhere else is a folder like any other.
//
// Stateless; safe on any thread. Reads the environment (HOME, XDG_DATA_HOME).

#include <filesystem>
#include <string>
#include <vector>

namespace corvanta::service::http_service_detail {

// The home's Trash folder; empty when there is no home to be found.
std::filesystem::path homeTrash();

// Whether `path` lies in a Trash folder (or is one): under the home's
// Trash, or under ".Trash-UID" or ".Trash/UID" at the top of the file system
// it lies on, as spelled or once its links are resolved.
bool inTrash(const std::filesystem::path& path);

// The Trash folders a file at any of `near` (existing or not) goes to when
// the user deletes it: the home's and the top-level ones of their file
// systems; those that exist, each once.
std::vector<std::filesystem::path> trashesFor(const std::vector<std::filesystem::path>& near);

}  // namespace corvanta::service::http_service_detail
