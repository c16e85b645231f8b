#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "service/host/http_service.h"
#include "util/string_util.h"
#include "util/user_home.h"

namespace corvanta::service::http_service_detail {

namespace {

// Empty when this user has no home to be found: never a shared folder.
std::filesystem::path homeFolder() {
    std::filesystem::path home;
    std::string ignored;
    return util::userHomeDirectory(home, ignored) ? home : std::filesystem::path();
}

}  // namespace

std::filesystem::path default_recordings_dir() {
    const std::filesystem::path home = homeFolder();
    return home.empty() ? home : home / "Movies" / "CorvantaCaptures";
}

std::filesystem::path app_support_dir() {
    const std::filesystem::path home = homeFolder();
    return home.empty() ? home : home / "Library" / "Application Support" / "Corvanta";
}

std::string make_session_uuid() {
    static std::atomic<uint64_t> counter{0};
    const uint64_t t = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    const uint64_t c = counter.fetch_add(0x9E3779B97F4A7C15ull);
    const uint64_t m = (t >> 17) ^ (t << 9) ^ c;
    char buffer[37];
    std::snprintf(buffer, sizeof(buffer), "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(t & 0xFFFFFFFFu),
                  static_cast<unsigned>((t >> 32) & 0xFFFFu), static_cast<unsigned>((m >> 4) & 0xFFFu),
                  static_cast<unsigned>(0x8000u | (m & 0x3FFFu)), static_cast<unsigned long long>(m >> 16));
    return buffer;
}

std::string timestamp_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[40];
    const size_t n = std::strftime(buffer, sizeof(buffer), "corvanta-%Y%m%d-%H%M%S.mp4", &local);
    return std::string(buffer, n);
}

std::wstring to_wide(const std::string& utf8) { return util::StringUtil::utf8ToWstring(utf8); }

std::string from_wide(const std::wstring& wide) { return util::StringUtil::wstringToUtf8(wide); }

}  // namespace corvanta::service::http_service_detail
