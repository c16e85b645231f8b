#include "core/launch_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/overlay_url.h"

namespace veilpane {
namespace launch_options_detail {

std::optional<double> parseDouble(const std::string& s) {
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    // "nan", "inf" and overflowing numbers make no usable rectangle.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace launch_options_detail

LaunchOptions parseLaunchOptions(const std::vector<std::string>& args,
                                 const std::function<const char*(const char*)>& getenv) {
    LaunchOptions o;
    if (args.size() >= 5) {
        using launch_options_detail::parseDouble;
        auto x = parseDouble(args[1]), y = parseDouble(args[2]), w = parseDouble(args[3]), h = parseDouble(args[4]);
        if (x && y && w && h) o.rect = Rect{*x, *y, *w, *h};
    }
    const char* standalone = getenv("OVERLAY_STANDALONE");
    o.standalone = standalone && std::string(standalone) == "1";
    const char* url = getenv("OVERLAY_URL");
    if (url && parseUrl(url)) {
        o.overlayURL = url;
        o.expressionActive = hasWebExpressionItem(url);
    }
    return o;
}

}  // namespace veilpane
