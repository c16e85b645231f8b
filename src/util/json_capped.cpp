#include "util/json_capped.h"

namespace util {

std::string jsonGetStringCapped(const nlohmann::json& value, const char* key, size_t cap,
                                const std::string& fallback) {
    try {
        if (key == nullptr || !value.is_object()) return fallback;
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return fallback;
        const auto& text = it->get_ref<const std::string&>();
        if (text.size() > cap) return fallback;
        return text;
    } catch (...) {
        return fallback;
    }
}

}  // namespace util
