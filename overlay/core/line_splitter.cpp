#include "core/line_splitter.h"

#include <algorithm>

#include "core/json_text.h"

namespace veilpane {

void StdinLineSplitter::append(std::string_view chunk, const std::function<void(const nlohmann::json&)>& onCommand) {
    while (!chunk.empty()) {
        auto lf = chunk.find('\n');
        std::string_view part = lf == std::string_view::npos ? chunk : chunk.substr(0, lf);
        chunk = lf == std::string_view::npos ? std::string_view{} : chunk.substr(lf + 1);
        lineBytes_ += part.size();
        if (lf != std::string_view::npos) {
            longestLine_ = std::max(longestLine_, lineBytes_);
            lineBytes_ = 0;
        }

        if (!discarding_) {
            if (buffer_.size() + part.size() > maxLine_) {
                buffer_.clear();
                buffer_.shrink_to_fit();
                discarding_ = true;
            } else {
                buffer_.append(part);
            }
        }
        if (lf == std::string_view::npos) break;

        // A complete line.
        if (discarding_) {
            discarding_ = false;
            continue;
        }
        std::string line;
        line.swap(buffer_);
        if (line.empty()) continue;
        auto value = parseJsonText(line);
        if (value && value->is_object()) onCommand(*value);
    }
}

}  // namespace veilpane
