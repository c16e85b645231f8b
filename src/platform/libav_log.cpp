#include "platform/libav_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "util/logger.h"

namespace platform {

namespace libav_log_detail {

void forward(void* /*avcl*/, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) return;
    log_library_message("libav: ", level <= AV_LOG_ERROR, format, args);
}

}  // namespace libav_log_detail

void routeLibavLogs() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(libav_log_detail::forward); });
}

void log_library_message(const char* prefix, bool error, const char* format, va_list args) {
    char line[1024];
    std::vsnprintf(line, sizeof(line), format, args);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    text.insert(0, prefix);
    if (error) {
        LOG_ERROR(text);
    } else {
        LOG_WARN(text);
    }
}

}  // namespace platform
