#include "core/json_fields.h"

#include <cmath>

namespace veilpane {

const Json* readAny(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> readString(const Json& object, const char* key) {
    const Json* v = readAny(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> numberValue(const Json& value) {
    if (value.is_number_integer()) {
        return value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                          : static_cast<double>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) return value.get<double>();
    return std::nullopt;
}

std::optional<std::int64_t> integerValue(const Json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 itself is out of range; -2^63 is in it.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<bool> readBool(const Json& object, const char* key) {
    const Json* v = readAny(object, key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    auto n = numberValue(*v);
    if (n && *n == 1) return true;
    if (n && *n == 0) return false;
    return std::nullopt;
}

std::optional<std::int64_t> readInteger(const Json& object, const char* key) {
    const Json* v = readAny(object, key);
    return v ? integerValue(*v) : std::nullopt;
}

std::optional<double> readNumber(const Json& object, const char* key) {
    const Json* v = readAny(object, key);
    return v ? numberValue(*v) : std::nullopt;
}

const Json* readObject(const Json& object, const char* key) {
    const Json* v = readAny(object, key);
    return v && v->is_object() ? v : nullptr;
}

}  // namespace veilpane
