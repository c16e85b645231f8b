#include "core/overlay_url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace veilpane {
namespace overlay_url_detail {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool allowedUrlChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': return false;
        default: return true;
    }
}

std::vector<std::string_view> splitQuery(std::string_view query) {
    std::vector<std::string_view> items;
    size_t start = 0;
    while (true) {
        size_t amp = query.find('&', start);
        items.push_back(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return items;
}

std::string_view itemName(std::string_view item) { return item.substr(0, item.find('=')); }

std::optional<std::string> itemValue(std::string_view item) {
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return percentDecode(item.substr(eq + 1));
}

std::string originAuthority(const std::string& scheme, std::string_view authority) {
    std::string a = lower(authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1));
    if ((scheme == "http" && a.ends_with(":80")) || (scheme == "https" && a.ends_with(":443"))) {
        a.erase(a.rfind(':'));
    }
    return a;
}

bool hasDotDotSegment(const std::string& decodedPath) {
    size_t start = 0;
    while (start <= decodedPath.size()) {
        size_t slash = decodedPath.find('/', start);
        std::string_view seg(decodedPath.data() + start,
                             (slash == std::string::npos ? decodedPath.size() : slash) - start);
        if (seg == ".." || seg == ".") return true;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return false;
}

std::string withoutFragment(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

}  // namespace overlay_url_detail

using namespace overlay_url_detail;

std::optional<UrlParts> parseUrl(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!allowedUrlChar(c)) return std::nullopt;
        if (c == '%' && (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)) {
            return std::nullopt;
        }
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    for (size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    UrlParts parts;
    parts.scheme = lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        parts.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        parts.authority = std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    parts.path = std::string(rest);
    return parts;
}

bool isFileUrl(std::string_view url) {
    auto parts = parseUrl(url);
    return parts && parts->scheme == "file";
}

bool hasWebExpressionItem(std::string_view url) {
    auto parts = parseUrl(url);
    if (!parts || !parts->query) return false;
    for (auto item : splitQuery(*parts->query)) {
        if (percentDecode(itemName(item)) == "quillfern" && itemValue(item) == std::optional<std::string>("1")) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> withWebExpressionItem(std::string_view url) {
    if (!parseUrl(url)) return std::nullopt;
    std::string_view beforeFragment = url.substr(0, url.find('#'));
    std::string_view fragment = url.find('#') == std::string_view::npos ? std::string_view{} : url.substr(url.find('#'));
    auto q = beforeFragment.find('?');
    std::string out(beforeFragment.substr(0, q));
    std::vector<std::string_view> kept;
    if (q != std::string_view::npos && q + 1 < beforeFragment.size()) {
        for (auto item : splitQuery(beforeFragment.substr(q + 1))) {
            if (percentDecode(itemName(item)) != "quillfern") kept.push_back(item);
        }
    }
    kept.push_back("quillfern=1");
    std::string query;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) query += '&';
        query += kept[i];
    }
    out += '?';
    out += query;
    out += fragment;
    return out;
}

NavigationScope::NavigationScope(std::string_view overlayUrl) {
    auto parts = parseUrl(overlayUrl);
    if (!parts) return;
    scheme_ = parts->scheme;
    if (parts->scheme == "file") {
        kind_ = Kind::folder;
        authority_ = lower(parts->authority.value_or(""));
        std::string path = percentDecode(parts->path);
        folder_ = path.substr(0, path.rfind('/') + 1);
        if (folder_.empty() || hasDotDotSegment(folder_)) kind_ = Kind::exact;
    } else if (parts->authority && !parts->authority->empty()) {
        kind_ = Kind::origin;
        authority_ = originAuthority(scheme_, *parts->authority);
    } else {
        kind_ = Kind::exact;
    }
    exact_ = withoutFragment(overlayUrl);
}

bool NavigationScope::allows(std::string_view url) const {
    if (kind_ == Kind::placeholder) return url == "about:blank";
    if (kind_ == Kind::exact) return withoutFragment(url) == exact_;
    auto parts = parseUrl(url);
    if (!parts || parts->scheme != scheme_) return false;
    if (kind_ == Kind::origin) return parts->authority && originAuthority(scheme_, *parts->authority) == authority_;
    // A file in the page's folder or below it.
    if (lower(parts->authority.value_or("")) != authority_) return false;
    std::string path = percentDecode(parts->path);
    return path.starts_with(folder_) && !hasDotDotSegment(path);
}

}  // namespace veilpane
