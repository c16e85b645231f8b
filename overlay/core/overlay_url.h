#pragma once
// The overlay page's URL: whether a text is one, the web-expression query
// item, and which URLs the page may navigate to.

#include <optional>
#include <string>
#include <string_view>

namespace veilpane {

// The pieces of an absolute URL, as written (nothing decoded).
struct UrlParts {
    std::string scheme;                    // lower case
    std::optional<std::string> authority;  // after "//", up to the path
    std::string path;
    std::optional<std::string> query;     // after '?', without it
    std::optional<std::string> fragment;  // after '#', without it
};

// Nothing unless the text is an absolute URL: a scheme, then only printable
// ASCII that may stand in a URL, with well-formed percent escapes.
std::optional<UrlParts> parseUrl(std::string_view text);

bool isFileUrl(std::string_view url);

// Whether the query holds an item "quillfern" whose value is exactly "1".
bool hasWebExpressionItem(std::string_view url);

// The URL with every "quillfern" query item removed and "quillfern=1"
// appended; nothing when the text is no URL.
std::optional<std::string> withWebExpressionItem(std::string_view url);

// Where the overlay page may go: for a file URL the folder that holds it,
// for a network URL its origin, for anything else that URL alone. The
// bridge relays messages only while the page is inside it.
class NavigationScope {
public:
    NavigationScope() = default;  // the placeholder page: nothing but about:blank
    explicit NavigationScope(std::string_view overlayUrl);

    bool allows(std::string_view url) const;

private:
    enum class Kind { placeholder, folder, origin, exact } kind_ = Kind::placeholder;
    std::string scheme_;
    std::string authority_;  // host[:port], lower case, default port removed
    std::string folder_;     // decoded path up to and including the last '/'
    std::string exact_;      // without fragment
};

}  // namespace veilpane
