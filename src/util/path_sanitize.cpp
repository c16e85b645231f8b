#include "util/path_sanitize.h"

namespace util {

namespace path_sanitize_detail {

bool isForbiddenChar(wchar_t c) {
    if (static_cast<uint32_t>(c) < 32 || c == 127) return true;
    switch (c) {
        case L'"': case L'*': case L'/': case L':': case L'<':
        case L'>': case L'?': case L'\\': case L'|':
            return true;
        default:
            return false;
    }
}

std::wstring toUpperAscii(std::wstring_view s) {
    std::wstring out(s);
    for (wchar_t& c : out) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return out;
}

bool isReservedName(const std::wstring& name) {
    std::wstring stem = toUpperAscii(std::wstring_view(name).substr(0, name.find(L'.')));
    for (std::wstring_view reserved : kReservedNames) {
        if (stem == reserved) return true;
    }
    return false;
}

}  // namespace path_sanitize_detail

std::wstring sanitizeFilenameComponent(const std::wstring& input) {
    using namespace path_sanitize_detail;
    std::wstring out;
    for (wchar_t c : input) {
        if (out.size() >= kMaxComponentLength) break;
        out += isForbiddenChar(c) ? L'_' : c;
    }
    size_t begin = out.find_first_not_of(L". ");
    if (begin == std::wstring::npos) return L"unnamed";
    size_t end = out.find_last_not_of(L". ");
    out = out.substr(begin, end - begin + 1);
    if (isReservedName(out)) {
        out.insert(out.begin(), L'_');
        if (out.size() > kMaxComponentLength) out.resize(kMaxComponentLength);
    }
    return out;
}

bool pathIsWithin(const std::filesystem::path& path, const std::filesystem::path& base) {
    std::filesystem::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
    if (rel.empty()) return false;
    const std::filesystem::path& first = *rel.begin();
    return first != ".." && first != ".";
}

std::filesystem::path onePath(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path one = std::filesystem::weakly_canonical(path, ec);
    if (ec) one = path.lexically_normal();
    if (!one.has_filename() && one.has_relative_path()) one = one.parent_path();
    return one;
}

}  // namespace util
