#pragma once
// Game-store install folders and executable names, as the desktop
// application sends them: Windows-style paths in wide strings (one code point
// per element). The API accepts a folder as a store root only in its
// canonical form (lower case, backslashes, a trailing backslash) and never
// the system's own folders or a user's home folder.
//
// Stateless free functions; safe on any thread.

#include <optional>
#include <string>
#include <vector>

namespace corvanta::service {

// The canonical root (drive-rooted, folded to lower case, slashes turned into
// backslashes, outer spaces and tabs trimmed, ending in a backslash), or no
// value when the folder is not drive-rooted, is a drive root, lies in the
// Windows folder, is a top-level system folder or a home folder directly
// under "users".
std::optional<std::wstring> normalizeStoreRootPath(const std::wstring& input);

// True when `path` starts with `root` (exactly, case-sensitively) and is
// longer; nothing is folded or trimmed.
bool isPathUnderStoreRoot(const std::wstring& path, const std::wstring& root);

// "C:\Games\Foo\FooGame.exe" gives "FooGame".
std::wstring displayNameFromExeName(const std::wstring& exe);

// "fp", then a hyphen and each run of ASCII letters and digits of the stem,
// in lower case: "Half-Life 2.exe" gives "fp-half-life-2"; a stem without
// any gives "fp-unknown-game".
std::string slugFromExeName(const std::wstring& exe);

namespace store_root_matching_detail {

// Slashes to backslashes, ASCII A-Z to a-z; everything else unchanged.
std::wstring toBackslashLower(std::wstring s);
// The non-empty pieces between backslashes.
std::vector<std::wstring> splitSegments(const std::wstring& s);
// The last path component without its last extension; a string that ends in
// a separator is not cut there, and a leading dot is not an extension.
std::wstring stemOf(const std::wstring& s);

}  // namespace store_root_matching_detail

}  // namespace corvanta::service
