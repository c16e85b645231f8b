#pragma once

#include <string_view>

namespace veilpane {

// Shown when OVERLAY_URL is absent or no URL.
extern const std::string_view kPlaceholderHTML;

}  // namespace veilpane
