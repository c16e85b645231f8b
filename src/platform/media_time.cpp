#include "platform/media_time.h"

namespace platform {

MediaTime convertScale(MediaTime time, int32_t timescale) {
    if (!time.isNumeric() || timescale <= 0 || time.timescale == timescale) return time;
    // 128-bit intermediate: value * timescale overflows 64 bits for long
    // recordings at fine timescales.
    const __int128 scaled = static_cast<__int128>(time.value) * timescale;
    const __int128 divisor = time.timescale;
    __int128 quotient = scaled / divisor;
    const __int128 remainder = scaled % divisor;
    const __int128 twice = remainder < 0 ? -2 * remainder : 2 * remainder;
    if (twice >= divisor) quotient += scaled < 0 ? -1 : 1;
    MediaTime out = time;
    out.value = static_cast<int64_t>(quotient);
    out.timescale = timescale;
    return out;
}

}  // namespace platform
