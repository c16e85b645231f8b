#pragma once
// Guards for names and paths that come from outside the process: one safe
// file-name component from any text, a lexical "strictly inside" test, and
// one spelling for a path.
//
// Threads: any; pure functions.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

namespace path_sanitize_detail {

// Device names that file systems refuse as a name's stem (Windows rules).
inline constexpr std::array<std::wstring_view, 22> kReservedNames = {
    L"CON",  L"PRN",  L"AUX",  L"NUL",  L"COM1", L"COM2", L"COM3", L"COM4",
    L"COM5", L"COM6", L"COM7", L"COM8", L"COM9", L"LPT1", L"LPT2", L"LPT3",
    L"LPT4", L"LPT5", L"LPT6", L"LPT7", L"LPT8", L"LPT9",
};

inline constexpr size_t kMaxComponentLength = 100;

bool isForbiddenChar(wchar_t c);
std::wstring toUpperAscii(std::wstring_view s);
bool isReservedName(const std::wstring& name);

}  // namespace path_sanitize_detail

// Never empty ("unnamed" at worst), at most 100 code points, no separators,
// no characters special to file systems, no leading/trailing dots or blanks,
// no device name.
std::wstring sanitizeFilenameComponent(const std::wstring& input);

// True when `path` lies strictly inside `base`, by lexical normalisation only
// (symbolic links are not resolved).
bool pathIsWithin(const std::filesystem::path& path, const std::filesystem::path& base);

// One spelling for one folder or file: symbolic links of its existing part
// resolved, no ".", "..", doubled or trailing separators. Lexical alone when
// the file system cannot be asked.
std::filesystem::path onePath(const std::filesystem::path& path);

}  // namespace util
