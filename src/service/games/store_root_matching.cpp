#include "service/games/store_root_matching.h"

#include <array>

#include "util/string_util.h"

namespace corvanta::service {

namespace store_root_matching_detail {

namespace {

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Folders that hold the system or every user's data: choosing one of them
// (or a home folder) as a store root would let the monitor claim anything.
bool isReservedTopLevel(const std::wstring& segment) {
    static const std::array<std::wstring, 4> names = {L"program files", L"program files (x86)", L"users",
                                                      L"programdata"};
    for (const auto& name : names) {
        if (segment == name) return true;
    }
    return false;
}

}  // namespace

std::wstring toBackslashLower(std::wstring s) {
    for (auto& c : s) {
        if (c == L'/') c = L'\\';
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 0x20);
    }
    return s;
}

std::vector<std::wstring> splitSegments(const std::wstring& s) {
    std::vector<std::wstring> segments;
    std::wstring current;
    for (wchar_t c : s) {
        if (c != L'\\') {
            current.push_back(c);
            continue;
        }
        if (!current.empty()) segments.push_back(std::move(current));
        current.clear();
    }
    if (!current.empty()) segments.push_back(std::move(current));
    return segments;
}

std::wstring stemOf(const std::wstring& s) {
    std::wstring name = s;
    for (size_t i = s.size(); i > 0; --i) {
        if (isSeparator(s[i - 1])) {
            if (i < s.size()) name = s.substr(i);
            break;
        }
    }
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0) name.resize(dot);
    return name;
}

}  // namespace store_root_matching_detail

using namespace store_root_matching_detail;

std::optional<std::wstring> normalizeStoreRootPath(const std::wstring& input) {
    std::wstring s = toBackslashLower(input);

    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && isBlank(s[begin])) ++begin;
    while (end > begin && isBlank(s[end - 1])) --end;
    if (begin == end) return std::nullopt;
    s = s.substr(begin, end - begin);

    if (s.size() < 3 || s[0] < L'a' || s[0] > L'z' || s[1] != L':' || s[2] != L'\\') return std::nullopt;
    if (s.back() != L'\\') s.push_back(L'\\');

    const std::vector<std::wstring> segments = splitSegments(s.substr(3));
    if (segments.empty()) return std::nullopt;
    if (segments[0] == L"windows") return std::nullopt;
    if (segments.size() == 1 && isReservedTopLevel(segments[0])) return std::nullopt;
    if (segments.size() == 2 && segments[0] == L"users") return std::nullopt;
    return s;
}

bool isPathUnderStoreRoot(const std::wstring& path, const std::wstring& root) {
    return !root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0;
}

std::wstring displayNameFromExeName(const std::wstring& exe) {
    std::wstring stem = stemOf(exe);
    return stem.empty() ? exe : stem;
}

std::string slugFromExeName(const std::wstring& exe) {
    const std::string stem = util::StringUtil::wstringToUtf8(stemOf(exe));
    std::string slug = "fp";
    bool pendingDash = true;
    for (unsigned char c : stem) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 0x20);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!keep) {
            pendingDash = true;
            continue;
        }
        if (pendingDash) slug.push_back('-');
        slug.push_back(static_cast<char>(c));
        pendingDash = false;
    }
    if (slug == "fp") slug += "-unknown-game";
    return slug;
}

}  // namespace corvanta::service
